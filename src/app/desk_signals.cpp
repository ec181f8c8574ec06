#include "app/desk_signals.hpp"

#include "app/session.hpp"
#include "async/timing.hpp"
#include "log/logging.hpp"
#include "orchestration/orchestrator.hpp"

namespace quavir_agent::app {

DeskSignals::DeskSignals(async::Executor loop, TrayHandle* tray, Attention& attention,
                         std::function<void()> pair_again)
    : _tray(tray),
      _attention(attention),
      _pair_again(std::move(pair_again)),
      _tasks(std::move(loop)) {}

DeskSignals::~DeskSignals() = default;

void DeskSignals::follow_link(Session& session, std::string address) {
  _address = std::move(address);
  session.subscribe("ble.connected", [this](const events::AgentEvent&) -> async::Pending {
    _link_up = true;
    _reach_clock.cancel();
    _attention.clear(Condition::display_out_of_reach);
    _show();
    return std::nullopt;
  });
  session.subscribe("ble.disconnected", [this](const events::AgentEvent&) -> async::Pending {
    _link_up = false;
    _start_reach_clock();
    _show();
    return std::nullopt;
  });
}

void DeskSignals::start() {
  _started = true;
  _start_reach_clock();
}

void DeskSignals::follow_states(orchestration::AgentOrchestrator& orchestrator) {
  orchestrator.on_state([this](const domain::DisplayState& state) {
    _state = state;
    if (_link_up) {
      _show();
    }
  });
}

void DeskSignals::token_rejected(bool rejected) {
  if (rejected == _rejected || _closed) {
    return;
  }
  _rejected = rejected;
  if (rejected) {
    _notify_rejected(false);
  } else {
    log::get_logger("app")->info("The service accepts the agent's token again");
    _attention.clear(Condition::token_rejected);
  }
  _show();
}

void DeskSignals::pairing(bool underway) {
  if (_closed) {
    return;  // the run stops: a pairing it cancelled changes nothing the person sees
  }
  _pairing = underway;
  if (!underway && _rejected) {
    // Pairing again did not link the agent: the notification (whose button was used) is offered
    // again, in place.
    _notify_rejected(true);
  }
  _show();
}

void DeskSignals::_notify_rejected(bool again) {
  const std::string summary = "QUAVIR is no longer linked to your account";
  const std::string body =
      "The service no longer accepts this computer\u2019s link, so your calendar and Slack "
      "statuses do not reach the display. Choose \u201cPair again\u201d to link it again" +
      std::string(_tray ? " (also in the QUAVIR tray menu)." : ".");
  platform::NotificationAction button{"Pair again", _pair_again};
  if (again) {
    _attention.renew(Condition::token_rejected, summary, body, std::move(button));
  } else {
    _attention.raise(Condition::token_rejected, summary, body, std::move(button));
  }
}

async::Awaitable<void> DeskSignals::close() {
  _started = false;
  _closed = true;
  _attention.clear_all();
  co_await _tasks.close();
}

void DeskSignals::_start_reach_clock() {
  if (!_started || _link_up || _address.empty()) {
    return;  // not yet, or no display to reach
  }
  if (!_reach_clock.valid() || _reach_clock.done()) {
    _reach_clock = _tasks.spawn([](DeskSignals& self) -> async::Awaitable<void> {
      co_await async::sleep(OUT_OF_REACH_S);
      log::get_logger("app")->warn("The display {} has been out of reach for 2 minutes",
                                   self._address);
      self._attention.raise(
          Condition::display_out_of_reach, "The QUAVIR display is out of reach",
          "The display " + self._address +
              " has not answered for 2 minutes. Check that it is switched on and near this "
              "computer; the agent keeps trying and tells you nothing more until it is back.");
    }(*this));
  }
}

// One place decides the tray's text and colour: a pairing under way has the tray to itself, then
// a rejected token, then the link's own word while it is down, then the state the display was
// given.
void DeskSignals::_show() {
  if (!_tray || _pairing) {
    return;
  }
  if (_rejected) {
    _tray->set_status(std::string(STATUS_NOT_LINKED), std::string(OFFLINE));
    _tray->set_action(std::string(ACTION_PAIR_AGAIN), _pair_again);
  } else {
    _tray->set_action({}, {});
    if (!_link_up) {
      _tray->set_status(std::string(STATUS_DISCONNECTED), std::string(OFFLINE));
    } else if (_state) {
      _tray->set_status(domain::status_line(*_state), std::string(domain::to_string(_state->word)));
    } else {
      _tray->set_status(std::string(STATUS_CONNECTED), std::string(OFFLINE));
    }
  }
}

}  // namespace quavir_agent::app
