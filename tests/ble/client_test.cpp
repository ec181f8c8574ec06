#include "ble/client.hpp"

#include <cmath>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "async/clock.hpp"
#include "async/task_scope.hpp"
#include "async/timing.hpp"
#include "ble/simulated.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::ble {
namespace {

using async::Awaitable;
using testing::VirtualLoop;

constexpr const char* ADDRESS = "AA:BB:CC:DD:EE:FF";
constexpr const char* CHAR = "a1b2c3d4-e5f6-7890-abcd-ef1234567892";

config::BleSettings display_settings() {
  config::BleSettings s;
  s.device_address = ADDRESS;
  s.characteristic_uuid = CHAR;
  return s;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::configure_logging(log::Level::debug,
                           std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    auto record = [this](const events::AgentEvent& e) -> async::Pending {
      events_.push_back(std::string(to_string(e.topic())) + " " +
                        events::format_payload(e.payload()));
      return std::nullopt;
    };
    subscription_ = bus.subscribe_all(record);
  }
  void TearDown() override {
    if (client_) {
      display_->write_fault = nullptr;  // it may use the test's locals, gone by now
      loop.run(client_->stop_persistent_connection());
      loop.run_ready();
    }
    log::configure_logging(log::Level::info);
  }

  BleClient& make(config::BleSettings settings = display_settings(),
                  std::shared_ptr<AdapterReset> adapter_reset = nullptr) {
    client_ = std::make_unique<BleClient>(loop.executor(), std::move(settings), bus,
                                          BleClient::Platform{display_, std::move(adapter_reset)});
    return *client_;
  }
  int connects() const { return display.calls(DisplayCall::connect); }

  double elapsed() const { return loop.now() - 1000.0; }
  std::string logged() const { return log_.str(); }
  std::size_t count_in_log(const std::string& text) const {
    std::size_t n = 0;
    const auto all = log_.str();
    for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) {
      ++n;
    }
    return n;
  }
  std::vector<std::string> take_events() { return std::exchange(events_, {}); }

  VirtualLoop loop;
  events::AsyncEventBus bus;
  events::Subscription subscription_;
  std::shared_ptr<InMemoryDisplay> display_ = std::make_shared<InMemoryDisplay>(ADDRESS);
  InMemoryDisplay& display = *display_;
  std::vector<std::string> events_;
  std::ostringstream log_;
  std::unique_ptr<BleClient> client_;
};

const std::string CONNECTING = std::string("ble.connecting {'address': '") + ADDRESS + "'}";
const std::string CONNECTED = std::string("ble.connected {'address': '") + ADDRESS + "'}";
const std::string DISCONNECTED = std::string("ble.disconnected {'address': '") + ADDRESS + "'}";

std::string sent(const char* hex) {
  return std::string("ble.payload_sent {'address': '") + ADDRESS + "', 'payload_hex': '" + hex +
         "'}";
}
std::string error(const std::string& message) {
  return std::string("ble.error {'address': '") + ADDRESS + "', 'error': '" + message + "'}";
}
std::string given_up(const char* reason, const char* hex) {
  return std::string("ble.error {'address': '") + ADDRESS + "', 'error': '" + reason +
         "', 'payload_hex': '" + hex + "'}";
}

TEST_F(LinkTest, IncompleteSettingsDoNothing) {
  auto settings = display_settings();
  settings.characteristic_uuid = "";
  auto& link = make(settings);
  link.start_persistent_connection();
  loop.advance(100.0);
  EXPECT_EQ(connects(), 0);

  const double before = loop.now();
  loop.run(link.write_now(to_bytes("BUSY")));
  EXPECT_DOUBLE_EQ(loop.now(), before);

  try {
    loop.run(link.connect());
    FAIL() << "connected";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "BLE settings incomplete.");
  }
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(display.clients().empty());
}

// An empty value would blank the display: until a payload is delivered, the keepalive writes
// nothing.
TEST_F(LinkTest, FirstConnectionIsReadyAtOnceAndNothingIsWrittenBeforeAPayload) {
  auto& link = make();
  link.start_persistent_connection();
  loop.run_ready();
  EXPECT_EQ(take_events(), (std::vector<std::string>{CONNECTING, CONNECTED}));
  EXPECT_TRUE(link.is_connected());
  ASSERT_EQ(display.clients().size(), 1u);
  EXPECT_EQ(display.clients()[0]->address, ADDRESS);
  EXPECT_EQ(display.connect_timeouts(), (std::vector<async::Seconds>{async::Seconds(10.0)}));
  EXPECT_TRUE(display.writes().empty());  // nothing to sync

  loop.advance(100.0);
  EXPECT_TRUE(display.writes().empty());
  EXPECT_TRUE(link.is_connected());
  EXPECT_EQ(connects(), 1);

  loop.run(link.write_now(to_bytes("FREE")));
  loop.advance(20.0);
  ASSERT_EQ(display.writes().size(), 2u);
  EXPECT_EQ(display.writes()[1].data, to_bytes("FREE"));
  EXPECT_FALSE(display.writes()[1].with_response);
  EXPECT_EQ(display.writes()[1].uuid, CHAR);
  EXPECT_EQ(count_in_log("DEBUG quavir_agent.ble.client BLE keepalive sent"), 1u);
  take_events();
  loop.advance(20.0);
  EXPECT_TRUE(take_events().empty());  // keepalives publish nothing
}

TEST_F(LinkTest, PayloadIsWrittenWithResponseAndRepeatedByTheKeepalive) {
  auto& link = make();
  link.start_persistent_connection();
  loop.advance(5.0);
  take_events();

  const double start = loop.now();
  loop.run(link.write_now(to_bytes("BUSY")));
  EXPECT_DOUBLE_EQ(loop.now(), start);  // the link was ready: no wait
  EXPECT_EQ(take_events(), (std::vector<std::string>{sent("42555359")}));
  ASSERT_EQ(display.writes().size(), 1u);
  EXPECT_EQ(display.writes()[0].data, to_bytes("BUSY"));
  EXPECT_TRUE(display.writes()[0].with_response);

  // The write moved the keepalive to the last step of the 20-s grid within 20 s of it, which the
  // cloud's polls keep to as well.
  const double step = (std::floor((start + 20.0) / 20.0)) * 20.0;
  ASSERT_GT(step - start, 1.0);
  loop.advance(step - start - 0.1);
  EXPECT_EQ(display.writes().size(), 1u);
  loop.advance(0.1);
  ASSERT_EQ(display.writes().size(), 2u);
  EXPECT_EQ(display.writes()[1].data, to_bytes("BUSY"));
  EXPECT_FALSE(display.writes()[1].with_response);
  loop.advance(20.0);
  EXPECT_EQ(display.writes().size(), 3u);
}

TEST_F(LinkTest, WritesWithoutResponseWhenTheSettingsSaySo) {
  auto settings = display_settings();
  settings.write_with_response = false;
  auto& link = make(settings);
  link.start_persistent_connection();
  loop.run(link.write_now(to_bytes("FREE")));
  ASSERT_EQ(display.writes().size(), 1u);
  EXPECT_FALSE(display.writes()[0].with_response);
}

TEST_F(LinkTest, DroppedLinkIsReconnectedAndSyncedBeforeItIsReady) {
  auto& link = make();
  link.start_persistent_connection();
  loop.run(link.write_now(to_bytes("BUSY")));
  take_events();

  display.drop_link();  // no disconnect: noticed at the next pass, 20 s after the write
  loop.advance(19.9);
  EXPECT_TRUE(take_events().empty());
  loop.advance(0.1);
  // The lost link is reported once, before the new one.
  EXPECT_EQ(take_events(), (std::vector<std::string>{DISCONNECTED, CONNECTING, CONNECTED}));
  ASSERT_EQ(display.writes().size(), 2u);
  EXPECT_EQ(display.writes()[1].data, to_bytes("BUSY"));
  EXPECT_TRUE(display.writes()[1].with_response);
  EXPECT_EQ(count_in_log("BLE reconnect sync sent"), 1u);

  // Next keepalive a full 20 s after the sync.
  loop.advance(19.9);
  EXPECT_EQ(display.writes().size(), 2u);
  loop.advance(0.1);
  EXPECT_EQ(display.writes().size(), 3u);
}

// A write that finds the link lost before the loop has noticed connects by itself, one retry
// period after the last connection: the loss is reported, and the link stays ready, so the next
// write goes out at once.
TEST_F(LinkTest, WriteThatFindsTheLinkLostReconnectsAndTheNextWriteGoesAtOnce) {
  auto& link = make();
  link.start_persistent_connection();
  loop.run(link.write_now(to_bytes("BUSY")));
  take_events();
  loop.advance(3.0);
  display.drop_link();
  const double dropped_at = loop.now();
  loop.run(link.write_now(to_bytes("FREE")));
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{DISCONNECTED, CONNECTING, CONNECTED, sent("46524545")}));
  EXPECT_DOUBLE_EQ(loop.now(), dropped_at + 2.0);  // 5 s after the first connection
  loop.run(link.write_now(to_bytes("BUSY")));
  EXPECT_EQ(take_events(), (std::vector<std::string>{sent("42555359")}));
  EXPECT_DOUBLE_EQ(loop.now(), dropped_at + 2.0);
  EXPECT_EQ(connects(), 2);
}

// A display that drops the link after every write it acknowledges, with somebody writing again
// on every connection (as the cloud's re-sync does): every path that connects keeps the retry
// period, and no write is reported failed.
TEST_F(LinkTest, DisplayThatDropsTheLinkAfterEveryWriteIsConnectedOncePerRetryPeriod) {
  auto& link = make();
  display.drop_after_write = true;
  std::vector<double> connecting;
  auto record = [&](const events::AgentEvent&) -> async::Pending {
    connecting.push_back(loop.now());
    return std::nullopt;
  };
  auto on_connecting = bus.subscribe(events::EventTopic::BLE_CONNECTING, record);
  async::TaskScope resends(loop.executor());
  bool busy = false;
  auto resend = [&](const events::AgentEvent&) -> async::Pending {
    busy = !busy;
    resends.spawn(link.write_now(to_bytes(busy ? "BUSY" : "FREE")));
    return std::nullopt;
  };
  auto on_connected = bus.subscribe(events::EventTopic::BLE_CONNECTED, resend);
  link.start_persistent_connection();
  loop.advance(300.0);
  ASSERT_GE(connecting.size(), 30u);
  for (std::size_t i = 1; i < connecting.size(); ++i) {
    EXPECT_GE(connecting[i] - connecting[i - 1], 5.0 - 1e-9) << "connection " << i;
  }
  EXPECT_EQ(count_in_log("BLE write failed after retries"), 0u) << logged();
  loop.run(resends.close());
}

// After an outage the display is given what is current, once: the write that waited through
// the outage, not the payload delivered before it, and the re-sync of the same bytes that every
// connection asks for writes nothing more.
TEST_F(LinkTest, AReconnectionWritesTheNewestPayloadOnce) {
  auto& link = make();
  link.start_persistent_connection();
  loop.run(link.write_now(to_bytes("FREE")));
  async::TaskScope resyncs(loop.executor());
  auto resync = [&](const events::AgentEvent&) -> async::Pending {
    resyncs.spawn(link.write_now(to_bytes("In a meeting")));
    return std::nullopt;
  };
  auto on_connected = bus.subscribe(events::EventTopic::BLE_CONNECTED, resync);
  display.reachable = false;
  display.drop_link();
  loop.advance(20.0);  // noticed
  async::TaskScope waiting(loop.executor());
  waiting.spawn(link.write_now(to_bytes("In a meeting")));
  loop.advance(30.0);
  display.forget_writes();
  take_events();
  display.reachable = true;
  loop.advance(10.0);
  loop.run(waiting.close());
  loop.run(resyncs.close());
  std::vector<std::string> written;  // the keepalive (without response) aside
  for (const auto& w : display.writes()) {
    if (w.with_response) {
      written.emplace_back(w.data.begin(), w.data.end());
    }
  }
  EXPECT_EQ(written, (std::vector<std::string>{"In a meeting"}));
  const auto events = take_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), sent("496e2061206d656574696e67")), 1);
  // The keepalive repeats it.
  loop.advance(20.0);
  EXPECT_EQ(display.writes().back().data, to_bytes("In a meeting"));
}

TEST_F(LinkTest, UnreachableDisplayGivesUpTheWriteAfterSixtySeconds) {
  display.reachable = false;
  auto& link = make();
  link.start_persistent_connection();
  loop.run_ready();
  take_events();

  const double start = loop.now();
  loop.run(link.write_now(to_bytes("BUSY")));
  EXPECT_DOUBLE_EQ(loop.now() - start, 60.0);
  const auto events = take_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), given_up("device not reachable", "42555359")),
            1);
  EXPECT_EQ(count_in_log("WARNING quavir_agent.ble.client BLE write skipped — device not "
                         "reachable within 60s"),
            1u);
  EXPECT_GE(count_in_log("Reconnect failed: Device not found — retry in 5s"), 12u);

  // Nothing was delivered, so there is nothing to send again.
  const double before = loop.now();
  loop.run(link.resend_last());
  EXPECT_DOUBLE_EQ(loop.now(), before);
}

TEST_F(LinkTest, FirstAttemptFailsAndTheSecondGoesOutAfterTheReconnect) {
  auto& link = make();
  link.start_persistent_connection();
  loop.run(link.write_now(to_bytes("FREE")));
  take_events();

  bool failed_once = false;
  display.write_fault = [&](const InMemoryDisplay::TimedWrite& w) -> std::optional<std::string> {
    if (w.data == to_bytes("BUSY") && !failed_once) {
      failed_once = true;
      return "GATT write failed";
    }
    return std::nullopt;
  };
  loop.run(link.write_now(to_bytes("BUSY")));
  EXPECT_EQ(take_events(), (std::vector<std::string>{error("GATT write failed"), DISCONNECTED,
                                                     CONNECTING, CONNECTED, sent("42555359")}));
  // The reconnection's sync wrote the payload asked for; the second attempt found it there.
  ASSERT_EQ(display.writes().size(), 2u);
  EXPECT_EQ(display.writes()[1].data, to_bytes("BUSY"));
  EXPECT_TRUE(display.writes()[1].with_response);
  EXPECT_EQ(count_in_log("DEBUG quavir_agent.ble.client Write attempt 1 failed: GATT write failed"),
            1u);
}

TEST_F(LinkTest, BothAttemptsFail) {
  auto& link = make();
  link.start_persistent_connection();
  loop.run(link.write_now(to_bytes("FREE")));
  take_events();

  display.write_fault = [](const InMemoryDisplay::TimedWrite& w) -> std::optional<std::string> {
    if (w.data == to_bytes("BUSY")) {
      return "GATT write failed";
    }
    return std::nullopt;
  };
  const double start = loop.now();
  loop.run(link.write_now(to_bytes("BUSY")));
  // The second attempt is each reconnection's sync of the payload asked for, which fails as well,
  // until the write's 60 s are up.
  EXPECT_DOUBLE_EQ(loop.now() - start, 60.0);
  auto events = take_events();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 5),
            (std::vector<std::string>{error("GATT write failed"), DISCONNECTED, CONNECTING,
                                      CONNECTED, DISCONNECTED}));
  EXPECT_EQ(
      std::count(events.begin(), events.end(), given_up("write failed after retries", "42555359")),
      1);
  EXPECT_EQ(count_in_log("WARNING quavir_agent.ble.client BLE write failed after retries"), 1u);
  EXPECT_EQ(display.writes().back().data, to_bytes("FREE"));  // nothing else was accepted
}

TEST_F(LinkTest, FailedDisconnectEndsTheWriteAtOnce) {
  auto& link = make();
  link.start_persistent_connection();
  loop.run(link.write_now(to_bytes("FREE")));
  take_events();
  display.write_fault = [](const InMemoryDisplay::TimedWrite&) {
    return std::optional<std::string>("x");
  };
  display.fail_calls(DisplayCall::disconnect, "adapter gone");
  std::vector<std::string> at_failure;
  auto write = [](BleClient& l, std::vector<std::string>& seen,
                  std::vector<std::string>& out) -> Awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await l.write_now(to_bytes("BUSY"));
    } catch (...) {
      failure = std::current_exception();
      out = seen;
    }
    if (failure) {
      std::rethrow_exception(failure);
    }
  };
  EXPECT_THROW(loop.run(write(link, events_, at_failure)), std::runtime_error);
  // No second attempt and no write-failure event.
  EXPECT_EQ(at_failure, (std::vector<std::string>{error("x"), DISCONNECTED}));
}

// Counts the power cycles the link asks for.
struct CountingReset : AdapterReset {
  std::vector<double> at;
  Awaitable<void> power_cycle() override {
    at.push_back(testing::seconds_of(async::monotonic()));
    co_await async::sleep(async::Seconds(7.0));  // what the real one takes
  }
};

TEST_F(LinkTest, TwelveFailedPassesPowerCycleBluetoothOnce) {
  display.reachable = false;
  auto reset = std::make_shared<CountingReset>();
  auto& link = make(display_settings(), reset);
  link.start_persistent_connection();

  loop.advance(11 * 5.0);  // passes at 0, 5, … 55: the twelfth fails at 55
  EXPECT_EQ(connects(), 12);
  EXPECT_EQ(reset->at, (std::vector<double>{1055.0}));

  // The counter starts again: eleven more failed passes are not enough.
  const int attempts_at_reset = connects();
  while (connects() < attempts_at_reset + 11) {
    loop.advance(1.0);
  }
  EXPECT_EQ(reset->at.size(), 1u);
  while (connects() < attempts_at_reset + 12) {
    loop.advance(1.0);
  }
  EXPECT_EQ(reset->at.size(), 2u);
}

TEST_F(LinkTest, WithoutAPowerCycleTheDueCycleIsOneDebugLine) {
  display.reachable = false;
  auto& link = make();
  link.start_persistent_connection();
  loop.advance(24 * 5.0);
  EXPECT_GE(connects(), 24);
  EXPECT_EQ(count_in_log("DEBUG quavir_agent.ble.client blueutil not found — skipping BT reset"),
            2u);
}

TEST_F(LinkTest, Battery) {
  auto& link = make();
  EXPECT_EQ(loop.run(link.read_battery()), std::nullopt);  // no link: the display is not asked
  EXPECT_EQ(display.calls(DisplayCall::read), 0);

  loop.run(link.connect());
  EXPECT_EQ(loop.run(link.read_battery()), 100);
  display.battery = Bytes{0xFF, 0x01};
  EXPECT_EQ(loop.run(link.read_battery()), 255);  // as received
  display.battery = Bytes{};
  EXPECT_EQ(loop.run(link.read_battery()), std::nullopt);
  display.fail_calls(DisplayCall::read, "read not permitted");
  EXPECT_EQ(loop.run(link.read_battery()), std::nullopt);
  EXPECT_EQ(count_in_log("DEBUG quavir_agent.ble.client Battery read failed: read not permitted"),
            1u);
}

TEST_F(LinkTest, DisconnectWithoutALinkPublishesNothing) {
  auto& link = make();
  loop.run(link.disconnect());
  EXPECT_TRUE(take_events().empty());
  loop.run(link.connect());
  loop.run(link.connect());  // already up: no second connection
  EXPECT_EQ(connects(), 1);
  loop.run(link.disconnect());
  EXPECT_EQ(take_events(), (std::vector<std::string>{CONNECTING, CONNECTED, DISCONNECTED}));
}

TEST_F(LinkTest, FailedConnectIsPublishedAndPassedOn) {
  display.reachable = false;
  auto& link = make();
  EXPECT_THROW(loop.run(link.connect()), std::runtime_error);
  EXPECT_EQ(take_events(), (std::vector<std::string>{CONNECTING, error("Device not found")}));
  EXPECT_FALSE(link.is_connected());
}

TEST_F(LinkTest, ScanThatFindsTheDeviceGivesTheClient) {
  auto& link = make();
  loop.run(link.connect());
  EXPECT_EQ(display.calls(DisplayCall::find), 1);
  ASSERT_EQ(display.clients().size(), 1u);
  EXPECT_TRUE(display.clients()[0]->from_scan);
}

TEST_F(LinkTest, ScanThatFindsNothingOrFailsFallsBackToAClientForTheAddress) {
  display.advertising = false;
  auto& link = make();
  loop.run(link.connect());
  loop.run(link.disconnect());
  display.fail_call(DisplayCall::find, 1, "adapter busy");
  loop.run(link.connect());
  EXPECT_EQ(display.calls(DisplayCall::find), 2);
  ASSERT_EQ(display.clients().size(), 2u);
  EXPECT_FALSE(display.clients()[0]->from_scan);
  EXPECT_FALSE(display.clients()[1]->from_scan);
  EXPECT_EQ(display.clients()[1]->address, ADDRESS);
  EXPECT_EQ(count_in_log("DEBUG quavir_agent.ble.client Active scan failed: adapter busy"), 1u);
}

TEST_F(LinkTest, WithoutABleFacilityConnectFails) {
  client_ = std::make_unique<BleClient>(loop.executor(), display_settings(), bus);
  EXPECT_THROW(loop.run(client_->connect()), BleUnavailable);
  EXPECT_EQ(take_events(), (std::vector<std::string>{CONNECTING}));
}

TEST_F(LinkTest, LinkOpenedByADirectConnectTakesWritesAtOnce) {
  auto& link = make();
  loop.run(link.connect());
  link.start_persistent_connection();
  loop.run_ready();
  const double start = loop.now();
  loop.run(link.write_now(to_bytes("BUSY")));
  EXPECT_DOUBLE_EQ(loop.now(), start);
  EXPECT_EQ(take_events().back(), sent("42555359"));
}

TEST_F(LinkTest, FailedSyncWriteDropsTheLinkAndTheNextPassReconnectsCleanly) {
  auto& link = make();
  link.start_persistent_connection();
  loop.run(link.write_now(to_bytes("BUSY")));
  int sync_failures = 1;
  display.write_fault = [&](const InMemoryDisplay::TimedWrite& w) -> std::optional<std::string> {
    if (w.with_response && sync_failures > 0) {
      --sync_failures;
      return "sync refused";
    }
    return std::nullopt;
  };
  display.drop_link();
  take_events();
  loop.advance(20.0);  // the pass that notices the drop
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{DISCONNECTED, CONNECTING, CONNECTED, DISCONNECTED}));
  EXPECT_EQ(count_in_log("Reconnect failed: sync refused — retry in 5s"), 1u);

  loop.advance(4.9);  // the retry waits its 5 s
  EXPECT_TRUE(take_events().empty());
  loop.advance(0.1);
  EXPECT_EQ(take_events(), (std::vector<std::string>{CONNECTING, CONNECTED}));
  EXPECT_EQ(display.writes().back().data, to_bytes("BUSY"));
  EXPECT_TRUE(display.writes().back().with_response);
}

TEST_F(LinkTest, FailedKeepaliveDropsTheLinkAndReconnectsAfterFiveSeconds) {
  auto& link = make();
  link.start_persistent_connection();
  loop.run(link.write_now(to_bytes("FREE")));
  take_events();
  display.write_fault = [](const InMemoryDisplay::TimedWrite& w) -> std::optional<std::string> {
    return w.with_response ? std::nullopt : std::optional<std::string>("link lost");
  };
  loop.advance(20.0);
  EXPECT_EQ(take_events(), (std::vector<std::string>{DISCONNECTED}));
  EXPECT_EQ(count_in_log("Keepalive failed: link lost — reconnect in 5s"), 1u);
  loop.advance(5.0);
  EXPECT_EQ(take_events(), (std::vector<std::string>{CONNECTING, CONNECTED}));
}

// A disconnect by anyone wakes the loop, which reconnects at once, but never sooner than the
// retry period after its last connection: a link lost right after it came up waits the rest.
TEST_F(LinkTest, DisconnectByAnyoneElseWakesTheLoopWithinTheRetryPeriod) {
  const struct {
    double up_for;
    double reconnected_at;
  } cases[] = {{30.0, 30.0}, {5.0, 5.0}, {3.0, 5.0}, {0.0, 5.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.up_for);
    auto& link = make();
    const double start = loop.now();
    link.start_persistent_connection();
    loop.run_ready();
    take_events();
    loop.advance(c.up_for);
    loop.run(link.disconnect());
    loop.run_ready();
    if (c.reconnected_at > c.up_for) {
      EXPECT_EQ(take_events(), (std::vector<std::string>{DISCONNECTED}));
      loop.advance(c.reconnected_at - c.up_for - 0.01);
      EXPECT_EQ(take_events(), (std::vector<std::string>{}));
      loop.advance(0.01);
      EXPECT_EQ(take_events(), (std::vector<std::string>{CONNECTING, CONNECTED}));
    } else {
      EXPECT_EQ(take_events(), (std::vector<std::string>{DISCONNECTED, CONNECTING, CONNECTED}));
    }
    EXPECT_DOUBLE_EQ(loop.now() - start, c.reconnected_at);
    loop.run(client_->stop_persistent_connection());
    take_events();
  }
}

// A display that takes the link but refuses every write, with somebody re-sending on every
// connection (as the cloud's re-sync does): one connection per retry period, not a storm.
TEST_F(LinkTest, DisplayThatRefusesEveryWriteCostsOneConnectionPerRetryPeriod) {
  auto& link = make();
  display.write_fault = [](const InMemoryDisplay::TimedWrite&) -> std::optional<std::string> {
    return "Operation failed with ATT error: 0x0e";
  };
  async::TaskScope resends(loop.executor());
  auto resend = [&](const events::AgentEvent&) -> async::Pending {
    resends.spawn(link.write_now(to_bytes("BUSY")));
    return std::nullopt;
  };
  auto subscription = bus.subscribe(events::EventTopic::BLE_CONNECTED, resend);
  link.start_persistent_connection();
  loop.advance(60.0);
  EXPECT_GE(connects(), 6);
  EXPECT_LE(connects(), 13);  // one at the start and one each 5 s at most
  loop.run(resends.close());
}

// A payload longer than a GATT value can be is refused before it reaches the link: the link stays
// up, and the refusal is logged once for that payload.
TEST_F(LinkTest, PayloadTooLongForTheDisplayKeepsTheLink) {
  auto& link = make();
  link.start_persistent_connection();
  loop.run(link.write_now(to_bytes("FREE")));
  take_events();
  const Bytes title(600, 'x');
  loop.run(link.write_now(title));
  loop.run(link.write_now(title));
  const auto refused = error("the payload has 600 bytes; a display takes at most 512");
  EXPECT_EQ(take_events(), (std::vector<std::string>{refused, refused}));
  EXPECT_EQ(count_in_log("WARNING quavir_agent.ble.client BLE payload refused by the display: the "
                         "payload has 600 bytes; a display takes at most 512"),
            1u);
  EXPECT_TRUE(link.is_connected());
  EXPECT_EQ(connects(), 1);
  EXPECT_EQ(display.writes().back().data, to_bytes("FREE"));
  loop.run(link.write_now(Bytes(512, 'y')));  // the longest value there is goes out
  EXPECT_EQ(display.writes().back().data, Bytes(512, 'y'));
}

// A display that takes a payload and later refuses the same bytes (a shorter limit on a new
// connection) has still answered: neither the keepalive nor the reconnect's sync drops the link
// for it, so there is no connection every retry period.
TEST_F(LinkTest, RefusedKeepaliveAndSyncKeepTheLink) {
  auto& link = make();
  link.start_persistent_connection();
  loop.run(link.write_now(to_bytes("In a meeting")));
  display.longest_value = 4;
  loop.advance(61.0);  // three keepalives refused
  EXPECT_TRUE(link.is_connected());
  EXPECT_EQ(connects(), 1);
  EXPECT_EQ(count_in_log("BLE keepalive refused by the display: the display takes at most 4 "
                         "bytes; the link stays up"),
            3u);

  display.drop_link();
  loop.advance(60.0);
  EXPECT_TRUE(link.is_connected());
  EXPECT_EQ(connects(), 2);
  EXPECT_EQ(count_in_log("BLE reconnect sync refused by the display"), 1u);
  loop.run(link.write_now(to_bytes("BUSY")));  // the link is ready and takes what fits
  EXPECT_EQ(display.writes().back().data, to_bytes("BUSY"));
}

// A write that is never answered fails after the link's own time limit, and the retry follows.
TEST_F(LinkTest, WriteThatIsNeverAnsweredFailsAfterFiveSeconds) {
  auto& link = make();
  link.start_persistent_connection();
  loop.run(link.write_now(to_bytes("FREE")));
  loop.advance(30.0);
  take_events();
  display.hang_call(DisplayCall::write, 1);
  const double start = loop.now();
  loop.run(link.write_now(to_bytes("BUSY")));
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{error("the display did not answer the write within 5 s"),
                                      DISCONNECTED, CONNECTING, CONNECTED, sent("42555359")}));
  EXPECT_DOUBLE_EQ(loop.now() - start, 5.0);
  EXPECT_EQ(display.writes().back().data, to_bytes("BUSY"));
}

TEST_F(LinkTest, StopCancelsTheLoopAndDisconnects) {
  auto& link = make();
  link.start_persistent_connection();
  loop.run_ready();
  take_events();
  loop.run(link.stop_persistent_connection());
  loop.advance(100.0);
  EXPECT_EQ(take_events(), (std::vector<std::string>{DISCONNECTED}));
  EXPECT_EQ(connects(), 1);
  EXPECT_TRUE(display.writes().empty());
}

// A clean stop tells the display that the agent is off (the settings' text, in their encoding)
// before it lets go of the link: a link that is up gets it once; an empty text, a link that is
// down or a display that never got a state from this run are left as they are.
TEST_F(LinkTest, AStopWritesTheOfflineTextToALinkThatIsUp) {
  struct Case {
    const char* what;
    std::optional<std::string> text;
    std::string encoding;
    bool written_before;
    bool link_down;
    std::optional<Bytes> last_write;
  };
  const Case cases[] = {
      {"the default", std::nullopt, "text", true, false, to_bytes("OFFLINE")},
      {"the settings' text", "AWAY", "text", true, false, to_bytes("AWAY")},
      {"in hex", "00ff", "hex", true, false, Bytes{0x00, 0xff}},
      {"empty: the display keeps its text", "", "text", true, false, std::nullopt},
      {"nothing written this run", std::nullopt, "text", false, false, std::nullopt},
      {"the link is down", std::nullopt, "text", true, true, std::nullopt},
      {"not hex", "zz", "hex", true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    display_ = std::make_shared<InMemoryDisplay>(ADDRESS);
    auto settings = display_settings();
    settings.offline_payload = c.text;
    settings.payload_encoding = c.encoding;
    auto& link = make(settings);
    link.start_persistent_connection();
    loop.run_ready();
    if (c.written_before) {
      loop.run(link.write_now(c.encoding == "hex" ? Bytes{0x01} : to_bytes("BUSY")));
    }
    if (c.link_down) {
      display_->drop_link();
      loop.advance(1.0);
    }
    const auto writes_before = display_->writes().size();
    take_events();
    loop.run(link.stop_persistent_connection());
    const auto events = take_events();
    EXPECT_FALSE(link.is_connected());
    if (c.last_write) {
      ASSERT_EQ(display_->writes().size(), writes_before + 1);
      EXPECT_EQ(display_->writes().back().data, *c.last_write);
      ASSERT_EQ(events.size(), 2u);  // the text's ble.payload_sent, then the disconnect
      EXPECT_TRUE(events[0].starts_with("ble.payload_sent")) << events[0];
      EXPECT_EQ(events[1], DISCONNECTED);
    } else {
      EXPECT_EQ(display_->writes().size(), writes_before);
    }
    client_.reset();
  }
  EXPECT_NE(logged().find("The offline text is not written to the display: invalid hex"),
            std::string::npos)
      << logged();
}

// A stop with a display that keeps the link and answers no write: the offline text is given up
// after 2 s with one warning, and the stop itself succeeds, well within the time a shutdown gives
// it. A disconnect that is not answered either is given up after 2 s more, as the stop's failure.
TEST_F(LinkTest, AStopWithADisplayThatAnswersNothingEndsWithinItsLimits) {
  for (const bool disconnect_hangs : {false, true}) {
    SCOPED_TRACE(disconnect_hangs ? "the disconnect hangs too" : "the write hangs");
    display_ = std::make_shared<InMemoryDisplay>(ADDRESS);
    auto& link = make();
    link.start_persistent_connection();
    loop.run_ready();
    loop.run(link.write_now(to_bytes("BUSY")));
    display_->hang_call(DisplayCall::write, 1);
    if (disconnect_hangs) {
      display_->hang_call(DisplayCall::disconnect, 1);
    }
    take_events();
    log_.str("");
    const double start = loop.now();
    if (disconnect_hangs) {
      try {
        loop.run(link.stop_persistent_connection());
        ADD_FAILURE() << "the stop succeeded";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the display did not answer the disconnect within 2 s");
      }
    } else {
      loop.run(link.stop_persistent_connection());
    }
    EXPECT_DOUBLE_EQ(loop.now() - start, disconnect_hangs ? 4.0 : 2.0);
    EXPECT_FALSE(link.is_connected());
    EXPECT_EQ(take_events(), (std::vector<std::string>{DISCONNECTED}));
    EXPECT_EQ(count_in_log("WARNING quavir_agent.ble.client The display was not told that the "
                           "agent stops: the display did not answer the write within 2 s"),
              1u)
        << logged();
    client_.reset();
  }
}

// A display that another agent has taken over keeps what that agent wrote: the stop writes no
// offline text over it.
TEST_F(LinkTest, AStopAfterTheDisplayWasHandedOverWritesNothing) {
  auto& link = make();
  link.start_persistent_connection();
  loop.run_ready();
  loop.run(link.write_now(to_bytes("BUSY")));
  const auto writes = display.writes().size();
  link.hand_over();
  loop.run(link.stop_persistent_connection());
  EXPECT_EQ(display.writes().size(), writes);
  EXPECT_FALSE(link.is_connected());
}

TEST_F(LinkTest, StopWhileAConnectIsInFlightEndsItAndFreesTheLock) {
  display.hang_call(DisplayCall::connect, 1);
  auto& link = make();
  link.start_persistent_connection();
  loop.advance(30.0);
  EXPECT_EQ(take_events(), (std::vector<std::string>{CONNECTING}));
  loop.run(link.stop_persistent_connection(), 1.0);
  EXPECT_FALSE(link.is_connected());
  EXPECT_TRUE(take_events().empty());  // no client was held: nothing to disconnect
  loop.run(link.connect(), 1.0);       // the lock is free again
  EXPECT_EQ(take_events(), (std::vector<std::string>{CONNECTING, CONNECTED}));
}

TEST_F(LinkTest, SendStateWritesThePayloadOfTheSettings) {
  auto& link = make();
  EXPECT_EQ(loop.run(link.send_state(PresenceState::BUSY)), to_bytes("BUSY"));
  EXPECT_EQ(take_events(), (std::vector<std::string>{CONNECTING, CONNECTED, sent("42555359")}));
}

}  // namespace
}  // namespace quavir_agent::ble
