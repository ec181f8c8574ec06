#include "app/desk_signals.hpp"

#include "app/session.hpp"
#include "async/timing.hpp"
#include "log/logging.hpp"
#include "orchestration/orchestrator.hpp"
#include "util/wall_time.hpp"

namespace quavir_agent::app {

DeskSignals::DeskSignals(async::Executor loop, desktop::Tray* tray, Attention& attention,
                         std::function<void()> pair_again)
    : tray_(tray),
      attention_(attention),
      pair_again_(std::move(pair_again)),
      tasks_(std::move(loop)) {}

DeskSignals::~DeskSignals() = default;

void DeskSignals::follow_link(Session& session, std::string address) {
  address_ = std::move(address);
  session.on<events::BleConnected>([this](const events::BleConnected&) -> async::Pending {
    link_up_ = true;
    _show();
    return std::nullopt;
  });
  // The display is reached when it answers a write, not when it takes the link: one that
  // connects and then refuses every write stays out of reach.
  session.link().on_reachable([this] {
    if (closed_) {
      return;
    }
    reached_ = true;
    reach_clock_.cancel();
    attention_.clear(Condition::display_out_of_reach);
  });
  session.on<events::BleDisconnected>([this](const events::BleDisconnected&) -> async::Pending {
    link_up_ = false;
    reached_ = false;
    _start_reach_clock();
    _show();
    return std::nullopt;
  });
}

void DeskSignals::follow_detection(Session& session) {
  session.on<events::DetectionUpdated>(
      [this](const events::DetectionUpdated& detection) -> async::Pending {
        seen_ = detection.snapshot;
        if (link_up_ && state_) {
          _show();
        }
        return std::nullopt;
      });
}

void DeskSignals::start() {
  started_ = true;
  _start_reach_clock();
}

void DeskSignals::follow_states(orchestration::AgentOrchestrator& orchestrator) {
  orchestrator.on_state([this](const domain::DisplayState& state) {
    state_ = state;
    if (link_up_) {
      _show();
    }
  });
}

void DeskSignals::token_rejected(bool rejected) {
  if (rejected == rejected_ || closed_) {
    return;
  }
  rejected_ = rejected;
  if (rejected) {
    _notify_rejected(false);
  } else {
    log::get_logger("app")->info("The service accepts the agent's token again");
    attention_.clear(Condition::token_rejected);
  }
  _show();
}

void DeskSignals::pairing(bool underway) {
  if (closed_) {
    return;  // the run stops: a pairing it cancelled changes nothing the person sees
  }
  pairing_ = underway;
  if (!underway && rejected_) {
    // Pairing again did not link the agent: the notification (whose button was used) is offered
    // again, in place.
    _notify_rejected(true);
  }
  _show();
}

void DeskSignals::unlinked(bool unlinked) {
  if (closed_) {
    return;
  }
  unlinked_ = unlinked;
  _show();
}

void DeskSignals::_notify_rejected(bool again) {
  const std::string summary = "QUAVIR is no longer linked to your account";
  const std::string body =
      "The service no longer accepts this computer\u2019s link, so your calendar and Slack "
      "statuses do not reach the display. Choose \u201cPair again\u201d to link it again" +
      std::string(tray_ ? " (also in the QUAVIR tray menu)." : ".");
  platform::NotificationAction button{"Pair again", pair_again_};
  if (again) {
    attention_.renew(Condition::token_rejected, summary, body, std::move(button));
  } else {
    attention_.raise(Condition::token_rejected, summary, body, std::move(button));
  }
}

async::Awaitable<void> DeskSignals::close() {
  started_ = false;
  closed_ = true;
  attention_.clear_all();
  co_await tasks_.close();
}

void DeskSignals::_start_reach_clock() {
  if (!started_ || reached_ || address_.empty()) {
    return;  // not yet, or no display to reach
  }
  if (!reach_clock_.valid() || reach_clock_.done()) {
    reach_clock_ = tasks_.spawn([](DeskSignals& self) -> async::Awaitable<void> {
      co_await async::sleep(OUT_OF_REACH_S);
      log::get_logger("app")->warn("The display {} has been out of reach for 2 minutes",
                                   self.address_);
      self.attention_.raise(
          Condition::display_out_of_reach, "The QUAVIR display is out of reach",
          "The display " + self.address_ +
              " has not answered for 2 minutes. Check that it is switched on and near this "
              "computer; the agent keeps trying and tells you nothing more until it is back.");
    }(*this));
  }
}

namespace {

std::string names_of(const std::vector<std::string>& applications) {
  std::string names;
  for (const auto& name : applications) {
    names += (names.empty() ? "" : ", ") + name;
  }
  return names.empty() ? names : " (" + names + ")";
}

}  // namespace

// Why the display says what it says, for the person who wonders (the tray's second line).
void DeskSignals::manual(const std::optional<domain::ManualStatus>& manual, std::int64_t now_s) {
  if (closed_) {
    return;
  }
  if (!manual) {
    manual_reason_.clear();
  } else if (manual->until_s) {
    manual_reason_ = "Set by you until " + util::local_clock(*manual->until_s, now_s);
  } else {
    manual_reason_ = "Set by you until you change it";
  }
  _show();
}

void DeskSignals::account_unreachable(std::optional<std::int64_t> since_s, std::int64_t now_s) {
  if (closed_) {
    return;
  }
  auto reason =
      since_s ? "Your QUAVIR account cannot be reached since " + util::local_clock(*since_s, now_s)
              : std::string();
  if (reason != unreachable_reason_) {
    unreachable_reason_ = std::move(reason);
    _show();
  }
}

std::string DeskSignals::_reason() const {
  if (!state_ || pairing_ || rejected_ || unlinked_ || !link_up_) {
    return {};
  }
  if (!manual_reason_.empty()) {
    return manual_reason_;
  }
  const bool camera = seen_ && seen_->camera_in_use;
  const bool microphone = seen_ && seen_->microphone_in_use;
  if (state_->word == domain::StatusWord::busy && (camera || microphone)) {
    const std::string what = camera && microphone ? "The camera and the microphone are"
                             : camera             ? "The camera is"
                                                  : "The microphone is";
    return what + " in use" + names_of(seen_->applications);
  }
  // What the account last said may be old by now: its silence is said instead.
  if (!unreachable_reason_.empty()) {
    return unreachable_reason_;
  }
  if (state_->word == domain::StatusWord::upcoming) {
    return "A meeting is coming, says your QUAVIR account";
  }
  if (state_->word != domain::StatusWord::busy) {
    return {};
  }
  return "Your QUAVIR account says you are busy";
}

// One place decides the tray's text and colour: a pairing under way has the tray to itself, then
// a rejected token, then the link's own word while it is down, then the state the display was
// given.
void DeskSignals::_show() {
  if (!tray_) {
    return;
  }
  if (auto reason = _reason(); reason != shown_reason_) {
    shown_reason_ = reason;
    tray_->set_reason(std::move(reason));
  }
  if (pairing_) {
    return;
  }
  if (rejected_ || unlinked_) {
    tray_->set_status(std::string(STATUS_NOT_LINKED), desktop::TrayWord::offline);
    tray_->set_action(std::string(ACTION_PAIR_AGAIN), pair_again_);
  } else {
    tray_->set_action({}, {});
    if (!link_up_) {
      tray_->set_status(std::string(STATUS_DISCONNECTED), desktop::TrayWord::offline);
    } else if (state_) {
      tray_->set_status(domain::status_line(*state_), tray_word(state_->word));
    } else {
      tray_->set_status(std::string(STATUS_CONNECTED), desktop::TrayWord::offline);
    }
  }
}

}  // namespace quavir_agent::app
