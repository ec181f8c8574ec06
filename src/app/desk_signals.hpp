#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/attention.hpp"
#include "app/tray.hpp"
#include "async/clock.hpp"
#include "async/task.hpp"
#include "async/task_scope.hpp"
#include "domain/display_state.hpp"
#include "domain/manual_status.hpp"
#include "domain/status.hpp"

namespace quavir_agent::orchestration {
class AgentOrchestrator;
}

namespace quavir_agent::app {

class Session;

/// What the person at the desk sees of a running agent besides the display: the tray's status
/// and menu item, and the notifications of what wants their attention (the display out of reach
/// for 2 minutes, the token rejected). Follows a session's link and its orchestrator's states;
/// the run tells it about the token and a pairing under way. The event loop's thread; close()
/// ends its background work before the session goes.
class DeskSignals {
 public:
  static constexpr async::Seconds OUT_OF_REACH_S{120.0};

  /// `tray` may be null (no tray: notifications only). `pair_again` asks the run to pair again
  /// (from any thread).
  DeskSignals(async::Executor loop, desktop::Tray* tray, Attention& attention,
              std::function<void()> pair_again);
  ~DeskSignals();
  DeskSignals(const DeskSignals&) = delete;
  DeskSignals& operator=(const DeskSignals&) = delete;

  /// Follows the session's link to the display `address` (none: no display is configured).
  void follow_link(Session& session, std::string address);
  /// The run is up: from now on until close(), the time the display is out of reach counts.
  void start();
  void follow_states(orchestration::AgentOrchestrator& orchestrator);
  /// Follows what detection sees, for the tray's reason for a busy state.
  void follow_detection(Session& session);

  /// The service has begun to reject the agent's token (true), or accepts it again (false).
  void token_rejected(bool rejected);
  /// A pairing is under way: its countdown has the tray meanwhile. When it ends with the token
  /// still rejected, the rejection is notified anew (its button may have been used).
  void pairing(bool underway);
  /// The person unlinked the agent (true), or it was linked again (false): "Not linked" with
  /// "Pair again…" meanwhile, as for a rejected token, without its notification.
  void unlinked(bool unlinked);

  /// The status the person set by hand (none: automatic), which the tray says is theirs and
  /// when it ends ("Set by you until 15:00"), at `now_s` of the wall clock.
  void manual(const std::optional<domain::ManualStatus>& manual, std::int64_t now_s);

  /// The account cannot be reached since `since_s` of the wall clock (none: it is reached
  /// again), at `now_s`: the tray's reason says so rather than what it last said.
  void account_unreachable(std::optional<std::int64_t> since_s, std::int64_t now_s);

  /// The run stops: withdraws every notification, ends the out-of-reach clock, and changes
  /// nothing from then on.
  async::Awaitable<void> close();

 private:
  void _show();
  std::string _reason() const;
  void _notify_rejected(bool again);
  void _start_reach_clock();

  desktop::Tray* tray_;
  Attention& attention_;
  std::function<void()> pair_again_;
  std::string address_;
  bool link_up_ = false;
  bool reached_ = false;  // the display took a text since the link last went down
  bool rejected_ = false;
  bool unlinked_ = false;
  bool pairing_ = false;
  bool started_ = false;
  bool closed_ = false;
  std::optional<domain::DisplayState> state_;
  std::string manual_reason_;       // empty: automatic
  std::string unreachable_reason_;  // empty: the account is reached
  std::optional<domain::HardwareSnapshot> seen_;
  std::string shown_reason_;
  async::Task reach_clock_;
  async::TaskScope tasks_;  // last, so that it goes first
};

}  // namespace quavir_agent::app
