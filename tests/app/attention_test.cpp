/*
 * Drives Attention through raise and clear, checking both the raised state and the steps a
 * recording notifier wrote down. The record lives outside the notifier, so it stays readable once
 * Attention has taken the notifier over. The same cycle is then run with no notifier.
 */
#include "app/attention.hpp"

#include <gtest/gtest.h>

#include "recording_notifier.hpp"

namespace quavir_agent::app {
namespace {

// One notification per condition until it clears; a cleared one is withdrawn and may come again;
// conditions are independent of each other.
TEST(Attention, EachConditionIsNotifiedOnceUntilItClears) {
  testing::RecordingNotifier::Record notices;
  Attention attention(std::make_unique<testing::RecordingNotifier>(notices));
  attention.raise(Condition::token_rejected, "a", "first");
  // Still raised, so this adds no step and the body shown stays "first".
  attention.raise(Condition::token_rejected, "a", "second");
  attention.raise(Condition::display_out_of_reach, "b", "away");
  attention.clear(Condition::no_display);  // never raised: nothing to withdraw
  EXPECT_TRUE(attention.raised(Condition::token_rejected));
  attention.clear(Condition::token_rejected);
  // Already clear by now, so the pair leaves a single withdraw step.
  attention.clear(Condition::token_rejected);
  EXPECT_FALSE(attention.raised(Condition::token_rejected));
  EXPECT_TRUE(attention.raised(Condition::display_out_of_reach));
  attention.raise(Condition::token_rejected, "a", "third");
  EXPECT_EQ(notices.steps,
            (std::vector<std::string>{"show:token-rejected", "show:display-out-of-reach",
                                      "withdraw:token-rejected", "show:token-rejected"}));
  // The display's notice takes index 1, so the token's second notice is at index 2.
  EXPECT_EQ(notices.shown[0].body, "first");
  EXPECT_EQ(notices.shown[2].body, "third");
}

TEST(Attention, WithoutANotifierConditionsAreKept) {
  Attention attention;
  attention.raise(Condition::pairing_needed, "s", "b");
  EXPECT_TRUE(attention.raised(Condition::pairing_needed));
  attention.clear(Condition::pairing_needed);
  EXPECT_FALSE(attention.raised(Condition::pairing_needed));
}

}  // namespace
}  // namespace quavir_agent::app
