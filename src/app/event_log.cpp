#include "app/event_log.hpp"

#include <algorithm>
#include <cmath>

#include "app/agent.hpp"

namespace quavir_agent::app {
namespace {

// "45 s", "3 min", "2 h 5 min".
std::string spoken(async::Seconds span) {
  const auto whole = static_cast<long long>(std::max(0.0, std::round(span.count())));
  if (whole < 60) {
    return std::to_string(whole) + " s";
  }
  const auto minutes = whole / 60;
  if (minutes < 60) {
    return std::to_string(minutes) + " min";
  }
  return std::to_string(minutes / 60) + " h" +
         (minutes % 60 ? " " + std::to_string(minutes % 60) + " min" : std::string());
}

}  // namespace

std::string event_line(const events::AgentEvent& event) {
  return fmt::format("event={} payload={}", events::to_string(event.topic()),
                     events::format_payload(event.payload()));
}

void EventLog::operator()(const events::AgentEvent& event) {
  const bool quiet = _in_spell(event);
  const auto level =
      logged_at_info(event.topic()) && !quiet ? spdlog::level::info : spdlog::level::debug;
  if (log_->should_log(level)) {
    log_->log(level, "{}", event_line(event));
  }
}

// Follows the spell of failures; true when `event` belongs to one that has been told already.
bool EventLog::_in_spell(const events::AgentEvent& event) {
  const auto now = async::monotonic();
  if (const auto* error = event.get<events::BleError>()) {
    if (!spell_) {
      spell_ = Spell{error->address, now, now + async::to_duration(FIRST_REMINDER_S),
                     FIRST_REMINDER_S, 1};
      log_->info("The display {} cannot be reached ({}); the agent keeps trying", error->address,
                 error->error);
      return false;
    }
    ++spell_->failures;
    if (now >= spell_->next_reminder) {
      log_->info("The display {} has not been reached for {} ({} failed attempts; the last: {})",
                 spell_->address, spoken(now - spell_->since), spell_->failures, error->error);
      spell_->gap = std::min(LONGEST_REMINDER_S, spell_->gap * 2.0);
      spell_->next_reminder = now + async::to_duration(spell_->gap);
    }
    return true;
  }
  if (const auto* connected = event.get<events::BleConnected>(); connected && !spell_) {
    // A display that takes the link again and again but answers no write (it refuses them) is
    // as unreachable as one away: its second link without an answer begins the spell.
    if (++links_unanswered_ >= 2) {
      spell_ = Spell{connected->address, now, now + async::to_duration(FIRST_REMINDER_S),
                     FIRST_REMINDER_S, 0};
      log_->info("The display {} takes the link but answers no write; the agent keeps trying",
                 connected->address);
    }
    return false;
  }
  // The link's coming and going while the display answers no write is part of the spell.
  return spell_ && (event.get<events::BleConnecting>() || event.get<events::BleConnected>() ||
                    event.get<events::BleDisconnected>());
}

void EventLog::reached() {
  links_unanswered_ = 0;
  if (spell_) {
    log_->info("The display {} is reached again, after {}", spell_->address,
               spoken(async::monotonic() - spell_->since));
    spell_.reset();
  }
}

}  // namespace quavir_agent::app
