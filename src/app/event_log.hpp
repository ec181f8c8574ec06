#pragma once

#include <optional>
#include <string>

#include "async/clock.hpp"
#include "events/models.hpp"
#include "log/logging.hpp"

namespace quavir_agent::app {

/// "event=<topic> payload={…}": an event as the log writes it.
std::string event_line(const events::AgentEvent& event);

/// Writes the running agent's events to its log. A display that stays away would fill it with a
/// failed attempt every few seconds: the first failure of a spell is logged at INFO with a line
/// that says the display is out of reach, the spell's later events at DEBUG, with a reminder at
/// growing intervals (1, 2, 4 … minutes, at most hourly), and a line when the display answers
/// again. Lives on the event loop's thread.
class EventLog {
 public:
  static constexpr async::Seconds FIRST_REMINDER_S{60.0};
  static constexpr async::Seconds LONGEST_REMINDER_S{3600.0};

  explicit EventLog(log::Logger log) : log_(std::move(log)) {}

  void operator()(const events::AgentEvent& event);
  /// The display has answered (the link's reachable signal): a spell of failures ends.
  void reached();

 private:
  // A spell of failures: the display has not taken a text since `since`.
  struct Spell {
    std::string address;
    async::TimePoint since{};
    async::TimePoint next_reminder{};
    async::Seconds gap{};
    int failures = 0;
  };

  bool _in_spell(const events::AgentEvent& event);

  log::Logger log_;
  std::optional<Spell> spell_;
  int links_unanswered_ = 0;  // links taken since the display last answered
};

}  // namespace quavir_agent::app
