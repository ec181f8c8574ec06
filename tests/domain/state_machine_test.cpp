/*
 * Checks the machine that turns camera and microphone snapshots into a free or busy status.
 * Applying a snapshot gives a transition with the old and new status, whether they differ, the
 * reason and the snapshot itself, and the machine keeps the new status for the next call. The
 * defaults of a snapshot and the text forms of the status are checked too.
 */
#include "domain/state_machine.hpp"

#include <gtest/gtest.h>

namespace quavir_agent::domain {
namespace {

constexpr auto FREE = OccupancyStatus::FREE;
constexpr auto BUSY = OccupancyStatus::BUSY;

HardwareSnapshot snapshot(bool camera, bool microphone) {
  return HardwareSnapshot{camera, microphone, "test"};
}

struct Case {
  OccupancyStatus from;
  bool camera;
  bool microphone;
  OccupancyStatus to;
  bool changed;
  const char* reason;
};

// Covers both starting states with the four pairs of camera and microphone. The target depends on
// the snapshot alone, and changed is true just when it differs from the start. The reason is given
// even without a change.
TEST(PresenceStateMachine, TransitionTable) {
  const Case cases[] = {
      {FREE, false, false, FREE, false, "no active camera or microphone usage"},
      {FREE, true, false, BUSY, true, "resources active: camera"},
      {FREE, false, true, BUSY, true, "resources active: microphone"},
      {FREE, true, true, BUSY, true, "resources active: camera, microphone"},
      {BUSY, false, false, FREE, true, "no active camera or microphone usage"},
      {BUSY, true, false, BUSY, false, "resources active: camera"},
      {BUSY, false, true, BUSY, false, "resources active: microphone"},
      {BUSY, true, true, BUSY, false, "resources active: camera, microphone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.from)) + " cam=" + std::to_string(c.camera) +
                 " mic=" + std::to_string(c.microphone));
    PresenceStateMachine machine(c.from);
    // Kept in a variable, so that the transition can be compared with the very snapshot that was
    // applied.
    const auto snap = snapshot(c.camera, c.microphone);
    const auto t = machine.apply_snapshot(snap);
    EXPECT_EQ(t.previous_status, c.from);
    EXPECT_EQ(t.current_status, c.to);
    EXPECT_EQ(t.changed, c.changed);
    EXPECT_EQ(t.reason, c.reason);
    EXPECT_EQ(t.snapshot, snap);
    EXPECT_EQ(machine.current_status(), c.to);
  }
}

TEST(PresenceStateMachine, StartsFreeAndFollowsASequence) {
  PresenceStateMachine machine;
  EXPECT_EQ(machine.current_status(), FREE);
  EXPECT_TRUE(machine.apply_snapshot(snapshot(false, true)).changed);
  // Busy on the microphone, then busy on the camera: no change, the reason names the camera.
  const auto t = machine.apply_snapshot(snapshot(true, false));
  EXPECT_FALSE(t.changed);
  EXPECT_EQ(t.previous_status, BUSY);
  EXPECT_EQ(t.reason, "resources active: camera");
  EXPECT_FALSE(machine.apply_snapshot(snapshot(true, false)).changed);
  EXPECT_TRUE(machine.apply_snapshot(snapshot(false, false)).changed);
  EXPECT_EQ(machine.current_status(), FREE);
}

TEST(HardwareSnapshot, DefaultsAndDerivedValues) {
  // The time is taken when the snapshot is made, so it must lie between this reading and the one
  // made afterwards.
  const auto before = std::chrono::system_clock::now();
  HardwareSnapshot blank;
  EXPECT_FALSE(blank.camera_in_use);
  EXPECT_FALSE(blank.microphone_in_use);
  EXPECT_EQ(blank.source, "unknown");
  EXPECT_GE(blank.occurred_at, before);
  EXPECT_LE(blank.occurred_at, std::chrono::system_clock::now());
  EXPECT_FALSE(blank.any_in_use());
  EXPECT_TRUE(blank.active_resources().empty());

  HardwareSnapshot both;
  both.microphone_in_use = true;  // set first: the order of the list does not follow it
  both.camera_in_use = true;
  EXPECT_TRUE(both.any_in_use());
  EXPECT_EQ(both.active_resources(), (std::vector<std::string>{"camera", "microphone"}));
}

// Parsing takes the exact lower-case form; other text gives nothing instead of a default status.
TEST(OccupancyStatus, TextForms) {
  EXPECT_EQ(to_string(FREE), "free");
  EXPECT_EQ(to_string(BUSY), "busy");
  EXPECT_EQ(parse_occupancy_status("busy"), BUSY);
  EXPECT_EQ(parse_occupancy_status("BUSY"), std::nullopt);
}

}  // namespace
}  // namespace quavir_agent::domain
