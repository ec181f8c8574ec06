/*
 * Exercises the in-memory display that stands in for a real one: its failure switches, its record
 * of writes, its scripted delays, failures and hangs, and its visibility to searches. Clients come
 * from the display, which keeps them in clients() and gathers their successful writes in writes(),
 * so tests act through a client and inspect the display.
 */
#include "ble/simulated.hpp"

#include <gtest/gtest.h>

#include "async/timing.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::ble {
namespace {

using testing::VirtualLoop;

constexpr const char* CHAR = "0000feed-0000-1000-8000-00805f9b34fb";

TEST(InMemoryDisplay, FailureSwitchesOfASimulation) {
  VirtualLoop loop;
  // The first flag makes connecting fail, the second makes writing fail.
  InMemoryDisplay refusing("SIMULATED-DEVICE", true, false);
  auto client = refusing.client_for_address("SIMULATED-DEVICE");
  try {
    loop.run(client->connect(async::Seconds(10.0)));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "simulated connection failure to SIMULATED-DEVICE after 10.0s");
  }
  EXPECT_FALSE(client->is_connected());

  InMemoryDisplay failing("X", false, true);
  auto writer = failing.client_for_address("X");
  try {
    // No connect comes first: the simulation accepts writes without a connection, so the error
    // comes from the switch alone.
    loop.run(writer->write(CHAR, {1}, true));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), std::string("simulated write failure to ") + CHAR);
  }
  // A failed write is recorded neither on the client nor on the display.
  EXPECT_TRUE(failing.clients()[0]->writes.empty());
  EXPECT_TRUE(failing.writes().empty());
}

TEST(InMemoryDisplay, ClientKeepsWritesInOrderConnectedOrNot) {
  VirtualLoop loop;
  InMemoryDisplay display("D");
  auto client = display.client_for_address("D");
  loop.run(client->write("u", {1}, false));
  loop.run(client->connect(async::Seconds(10.0)));
  EXPECT_TRUE(client->is_connected());
  loop.run(client->write("u", {2}, true));
  loop.run(client->disconnect());
  EXPECT_FALSE(client->is_connected());
  EXPECT_EQ(display.clients()[0]->writes,
            (std::vector<RecordedWrite>{{"u", {1}, false}, {"u", {2}, true}}));
  ASSERT_EQ(display.writes().size(), 2u);
  EXPECT_EQ(display.writes()[1].data, Bytes{2});
}

TEST(InMemoryDisplay, ScriptedDelaysFailuresAndHangs) {
  VirtualLoop loop;
  InMemoryDisplay display("D");
  auto client = display.client_for_address("D");
  display.set_delay(DisplayCall::connect, async::Seconds(2.5));
  loop.run(client->connect(async::Seconds(10.0)));
  // The virtual clock starts at 1000, so a delay of 2.5 seconds ends at 1002.5.
  EXPECT_DOUBLE_EQ(loop.now(), 1002.5);

  // The second write from now fails, once; the others go through.
  display.fail_call(DisplayCall::write, 2, "GATT error");
  loop.run(client->write(CHAR, {1}, true));
  EXPECT_THROW(loop.run(client->write(CHAR, {2}, true)), std::runtime_error);
  loop.run(client->write(CHAR, {3}, true));
  EXPECT_EQ(display.writes().size(), 2u);
  // calls() counts attempts, including the failed one, while writes() holds only the two that
  // succeeded.
  EXPECT_EQ(display.calls(DisplayCall::write), 3);

  // A hanging call waits until it is cancelled.
  display.hang_call(DisplayCall::write, 1);
  bool ended = false;
  auto task =
      loop.spawn(client->write(CHAR, {4}, true), [&](const async::Task::Result&) { ended = true; });
  // An hour on the virtual clock shows that the hanging call has no time limit of its own.
  loop.advance(3600.0);
  EXPECT_FALSE(ended);
  task.cancel();
  loop.run_ready();
  EXPECT_TRUE(ended);
  // Still two: the cancelled write left no record.
  EXPECT_EQ(display.writes().size(), 2u);
}

TEST(InMemoryDisplay, FindsItselfOnlyWhenInRangeAndAdvertising) {
  VirtualLoop loop;
  InMemoryDisplay display("D");
  EXPECT_TRUE(loop.run(display.find_device("D", async::Seconds(10.0))).has_value());
  EXPECT_FALSE(loop.run(display.find_device("E", async::Seconds(10.0))).has_value());
  display.advertising = false;
  EXPECT_FALSE(loop.run(display.find_device("D", async::Seconds(10.0))).has_value());
  // Switched back on so that the next search fails because of reachable alone.
  display.advertising = true;
  display.reachable = false;
  EXPECT_FALSE(loop.run(display.find_device("D", async::Seconds(10.0))).has_value());
  // Out of range, a scan gives an empty list rather than an error.
  EXPECT_TRUE(loop.run(display.scan(async::Seconds(10.0), std::nullopt)).empty());
}

}  // namespace
}  // namespace quavir_agent::ble
