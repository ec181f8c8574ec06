/*
 * Keeps one raised flag per Condition and mirrors changes to an optional notifier, under a fixed
 * string key for each condition. Notices told outside the conditions go through the same notifier,
 * with their keys remembered in a set. Flags and keys are updated whether or not a notifier
 * exists, so the bookkeeping is the same without one. Both kinds share the notifier's keys, so a
 * notice must not use a condition's key.
 */
#include "app/attention.hpp"

namespace quavir_agent::app {

std::string_view condition_key(Condition condition) noexcept {
  switch (condition) {
    case Condition::pairing_needed:
      return "pairing-needed";
    case Condition::token_rejected:
      return "token-rejected";
    case Condition::display_out_of_reach:
      return "display-out-of-reach";
    case Condition::no_display:
      return "no-display";
    case Condition::several_displays:
      return "several-displays";
    case Condition::not_linked:
      return "not-linked";
  }
  // Reached only by a value that is no enumerator; a new condition needs its own case, or its key
  // becomes this one.
  return "unknown";
}

Attention::Attention(std::unique_ptr<platform::Notifier> notifier)
    : notifier_(std::move(notifier)) {}

// Whatever ends the run, nothing of it stays on screen.
Attention::~Attention() {
  clear_all();
}

void Attention::raise(Condition condition, const std::string& summary, const std::string& body,
                      std::optional<platform::NotificationAction> action) {
  // A repeated raise is dropped whole, even with new texts or another button; renew() is the way
  // to replace them.
  if (!raised(condition)) {
    renew(condition, summary, body, std::move(action));
  }
}

void Attention::renew(Condition condition, const std::string& summary, const std::string& body,
                      std::optional<platform::NotificationAction> action) {
  raised_.at(static_cast<std::size_t>(condition)) = true;
  if (notifier_) {
    const auto kind =
        condition == Condition::pairing_needed || condition == Condition::several_displays
            ? platform::NoticeKind::request
            : platform::NoticeKind::problem;
    notifier_->show(std::string(condition_key(condition)), kind, summary, body, std::move(action));
  }
}

void Attention::clear_all() {
  for (std::size_t i = 0; i < raised_.size(); ++i) {
    // clear() returns early for a flag that is not set, so only raised conditions reach the
    // notifier.
    clear(static_cast<Condition>(i));
  }
  withdraw_notices();
}

void Attention::withdraw_notices() {
  while (!told_.empty()) {
    withdraw_notice(*told_.begin());
  }
}

void Attention::tell(const std::string& key, const std::string& summary, const std::string& body) {
  told_.insert(key);
  if (notifier_) {
    notifier_->show(key, platform::NoticeKind::request, summary, body, std::nullopt);
  }
}

void Attention::withdraw_notice(const std::string& key) {
  if (told_.erase(key) != 0 && notifier_) {
    notifier_->withdraw(key);
  }
}

void Attention::clear(Condition condition) {
  auto& raised = raised_.at(static_cast<std::size_t>(condition));
  if (!raised) {
    return;
  }
  raised = false;
  if (notifier_) {
    notifier_->withdraw(std::string(condition_key(condition)));
  }
}

std::vector<std::string> Attention::raised_keys() const {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < raised_.size(); ++i) {
    if (raised_[i]) {
      keys.emplace_back(condition_key(static_cast<Condition>(i)));
    }
  }
  return keys;
}

bool Attention::raised(Condition condition) const noexcept {
  // at() throws past the array's end, which would end the process in this noexcept function:
  // CONDITION_COUNT must grow with Condition.
  return raised_.at(static_cast<std::size_t>(condition));
}

}  // namespace quavir_agent::app
