#pragma once

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/notifier.hpp"

namespace quavir_agent::app {

/// What the person at the desk has to act on.
enum class Condition {
  pairing_needed,        // a code waits for approval on the dashboard
  token_rejected,        // the service no longer accepts the agent's token
  display_out_of_reach,  // no link to the display for a while
  no_display,            // the scan found none and none is configured
  several_displays,      // the scan found more than one
  not_linked,            // a first pairing ended without a token; a new code waits for a request
};
inline constexpr std::size_t CONDITION_COUNT = 6;

/// The key of a condition's notification ("pairing-needed", …).
std::string_view condition_key(Condition condition) noexcept;

/// The conditions that want the person's attention: each raised one is notified once, and not
/// again until it has cleared (its notification is then withdrawn). Without a notifier they are
/// only kept; those still raised when it goes are withdrawn. The event loop's thread.
class Attention {
 public:
  explicit Attention(std::unique_ptr<platform::Notifier> notifier = nullptr);
  ~Attention();
  Attention(const Attention&) = delete;
  Attention& operator=(const Attention&) = delete;

  /// Raises `condition` with its notification's texts and button; nothing when it is raised
  /// already.
  void raise(Condition condition, const std::string& summary, const std::string& body,
             std::optional<platform::NotificationAction> action = std::nullopt);
  /// Shows a raised condition's notification again, in place of the one shown (whose button may
  /// have been used); raises it when it is not raised.
  void renew(Condition condition, const std::string& summary, const std::string& body,
             std::optional<platform::NotificationAction> action = std::nullopt);
  /// Clears `condition` and withdraws its notification; nothing when it is not raised.
  void clear(Condition condition);
  /// Clears every condition (the agent stops: nothing of it stays on screen).
  void clear_all();
  bool raised(Condition condition) const noexcept;
  /// There is a notification service to show the conditions (it may come only later).
  bool notifies() const noexcept { return notifier_ != nullptr; }
  /// The keys of the raised conditions, in the order of Condition.
  std::vector<std::string> raised_keys() const;

  /// A notice that wants nothing done (a status set by hand has ended), shown under `key` in
  /// place of the one shown under it, until withdrawn or the run ends. Not a condition.
  void tell(const std::string& key, const std::string& summary, const std::string& body);
  void withdraw_notice(const std::string& key);
  /// Withdraws every notice told (the run stops).
  void withdraw_notices();

 private:
  std::unique_ptr<platform::Notifier> notifier_;
  std::array<bool, CONDITION_COUNT> raised_{};
  std::set<std::string> told_;
};

}  // namespace quavir_agent::app
