// The Linux BLE facility (the Bluetooth daemon's D-Bus API) against the fake Bluetooth daemon on a
// private bus. One bus and daemon serve every test of a process; each test configures the daemon,
// and each test's central opens a connection of its own.

#include "ble/bluez/central.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "async/task.hpp"
#include "ble/client.hpp"
#include "dbus/system_bus.hpp"
#include "eventually.hpp"
#include "fake_bluez.hpp"
#include "temp_dir.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::ble {
namespace {

using testing::VirtualLoop;

constexpr const char* DISPLAY = "C0:FF:EE:00:00:01";
constexpr const char* PAYLOAD_CHAR = "a1b2c3d4-e5f6-7890-abcd-ef1234567892";
constexpr const char* DISPLAY_SERVICE = "a1b2c3d4-e5f6-7890-abcd-ef1234567891";

const char* DEVICES = R"({"devices": [
  {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true, "battery": 77},
  {"address": "C0:FF:EE:00:00:02", "rssi": -55},
  {"address": "C0:FF:EE:00:00:03", "name": "Headphones"},
  {"address": "C0:FF:EE:00:00:04", "name": "Close", "rssi": 0}]})";

// The names of this process's threads, sorted.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    auto name = testing::read_file(entry.path() / "comm");
    names.push_back(name.substr(0, name.find('\n')));
  }
  std::sort(names.begin(), names.end());
  return names;
}

class BleBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::configure_logging(log::Level::debug,
                           std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    fake_->configure(DEVICES);
    first_record_ = fake_->records().size();
    threads_before_ = thread_names();
    central_ = std::make_shared<bluez::Central>();
  }
  void TearDown() override {
    if (link_) {
      loop_.run(link_->stop_persistent_connection());
    }
    link_.reset();
    central_.reset();
    loop_.run_ready();
    log::configure_logging(log::Level::info);
  }
  static void SetUpTestSuite() {
    fake_ = new testing::FakeBluez(DEVICES);
    fake_->export_environment();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  BleClient& link(double connect_timeout = 10.0, bool with_response = true) {
    config::BleSettings settings;
    settings.device_address = DISPLAY;
    settings.characteristic_uuid = PAYLOAD_CHAR;
    settings.connect_timeout = util::Seconds(connect_timeout);
    settings.write_with_response = with_response;
    link_ = std::make_unique<BleClient>(loop_.executor(), settings, bus_,
                                        BleClient::Platform{central_, nullptr});
    return *link_;
  }

  // A client of the display, which the daemon knows once a scan has seen it.
  std::shared_ptr<PlatformClient> display_client() {
    EXPECT_TRUE(loop_.run(central_->find_device(DISPLAY, async::Seconds(5.0))).has_value());
    return central_->client_for_address(DISPLAY);
  }

  // The daemon's records of this test that contain `text`.
  std::vector<std::string> records_with(const std::string& text) const {
    std::vector<std::string> out;
    const auto records = fake_->records();
    for (auto line = records.begin() + first_record_; line != records.end(); ++line) {
      if (line->find(text) != std::string::npos) {
        out.push_back(*line);
      }
    }
    return out;
  }

  // The daemon runs outside the loop, in real time; the central answers it on the loop.
  bool eventually(const std::function<bool()>& done) {
    return testing::eventually(
        [&] {
          loop_.run_ready();
          return done();
        },
        5.0);
  }

  std::ostringstream log_;
  static inline testing::FakeBluez* fake_ = nullptr;
  std::size_t first_record_ = 0;
  std::vector<std::string> threads_before_;
  std::shared_ptr<bluez::Central> central_;
  VirtualLoop loop_;
  events::AsyncEventBus bus_;
  std::unique_ptr<BleClient> link_;
};

TEST_F(BleBackendTest, ScanReportsDevicesInTheirOrderAndFiltersOnTheService) {
  const auto all = loop_.run(central_->scan(async::Seconds(1.0), std::nullopt));
  ASSERT_EQ(all.size(), 4u) << log_.str();
  EXPECT_EQ(all[0].address, DISPLAY);
  EXPECT_EQ(all[0].name, "QUAVIR");
  EXPECT_EQ(all[0].rssi, -40);
  EXPECT_EQ(all[1].address, "C0:FF:EE:00:00:02");
  EXPECT_EQ(all[1].name, std::nullopt);  // BlueZ calls it "C0-FF-EE-00-00-02"
  EXPECT_EQ(all[1].rssi, -55);
  EXPECT_EQ(all[2].name, "Headphones");
  EXPECT_EQ(all[2].rssi, std::nullopt);  // the daemon has no reading: none is made up
  EXPECT_EQ(all[3].rssi, 0);             // a reading of 0 dBm is a reading

  const auto displays =
      loop_.run(central_->scan(async::Seconds(1.0), std::string(DISPLAY_SERVICE)));
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].address, DISPLAY);
  EXPECT_EQ(loop_.run(central_->find_device("C0:FF:EE:00:00:03", async::Seconds(5.0)))->name,
            "Headphones");
  EXPECT_EQ(loop_.run(central_->find_device("C0:FF:EE:00:00:99", async::Seconds(0.5))),
            std::nullopt);
}

TEST_F(BleBackendTest, LinkWritesWithAndWithoutResponseAndReadsTheBattery) {
  auto& display = link();
  loop_.run(display.send_payload({'B', 'U', 'S', 'Y'}));
  EXPECT_TRUE(display.is_connected());
  EXPECT_EQ(loop_.run(display.read_battery()), 77);
  auto client = central_->client_for_address(DISPLAY);
  loop_.run(client->connect(async::Seconds(5.0)));
  loop_.run(client->write(PAYLOAD_CHAR, {'F', 'R', 'E', 'E'}, false));
  ASSERT_TRUE(eventually([&] { return records_with("\"write\"").size() == 2; }));
  const auto writes = records_with("\"write\"");
  EXPECT_NE(writes[0].find(R"("hex": "42555359", "type": "request")"), std::string::npos)
      << writes[0];
  EXPECT_NE(writes[1].find(R"("hex": "46524545", "type": "command")"), std::string::npos)
      << writes[1];
  EXPECT_EQ(records_with("\"read\"").size(), 1u);
}

TEST_F(BleBackendTest, DroppedLinkIsReconnectedAndTheLastPayloadWrittenAgain) {
  auto& display = link();
  display.start_persistent_connection();
  loop_.run(display.write_now({'B', 'U', 'S', 'Y'}));
  ASSERT_EQ(records_with("\"write\"").size(), 1u);
  fake_->drop_links();
  ASSERT_TRUE(eventually([&] { return !display.is_connected(); }));
  // The loop notices at its next pass, waits its 5 s, then reconnects and syncs.
  loop_.run_until([&] { return records_with("\"write\"").size() == 2; }, 60.0);
  EXPECT_EQ(records_with("\"connect\"").size(), 2u);
  EXPECT_NE(records_with("\"write\"")[1].find(R"("hex": "42555359")"), std::string::npos);
}

// The adapter powered off (a laptop going to sleep, the radio switched off) drops the link; the
// link tries again while the adapter is off and is back, with the last payload, once it is on.
TEST_F(BleBackendTest, AdapterPoweredOffAndOnAgainGetsTheLinkBack) {
  const std::string devices = R"("devices": [
    {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true}])";
  auto& display = link(2.0);
  display.start_persistent_connection();
  loop_.run(display.write_now({'B', 'U', 'S', 'Y'}));

  fake_->configure("{\"powered\": false, " + devices + "}");
  ASSERT_TRUE(eventually([&] { return !display.is_connected(); })) << log_.str();
  // Refused while the adapter is off, tried again all the same, at the link's own pace.
  auto failures = [&] {
    std::size_t n = 0;
    for (auto at = log_.str().find("Reconnect failed"); at != std::string::npos;
         at = log_.str().find("Reconnect failed", at + 1)) {
      ++n;
    }
    return n;
  };
  const double off = loop_.now();
  loop_.run_until([&] { return failures() >= 3; }, 120.0);
  EXPECT_GE(loop_.now() - off, 10.0);
  EXPECT_FALSE(display.is_connected());
  EXPECT_EQ(records_with("\"write\"").size(), 1u);
  EXPECT_NE(log_.str().find("the Bluetooth adapter is off"), std::string::npos) << log_.str();

  fake_->configure("{\"powered\": true, " + devices + "}");
  loop_.run_until([&] { return records_with("\"write\"").size() == 2; }, 120.0);
  EXPECT_TRUE(display.is_connected());
  EXPECT_NE(records_with("\"write\"")[1].find(R"("hex": "42555359")"), std::string::npos);
}

// The daemon restarted (an update, a crash): every object it had is gone, and the new one knows
// the display only after a discovery. The link finds it again and writes the last payload.
TEST_F(BleBackendTest, DaemonRestartedGetsTheLinkBack) {
  auto& display = link(2.0);
  display.start_persistent_connection();
  loop_.run(display.write_now({'B', 'U', 'S', 'Y'}));
  const auto connects = records_with("\"connect\"").size();

  fake_->restart_daemon();
  loop_.run_until(
      [&] {
        return records_with("\"write\"").size() >= 2 &&
               records_with("\"connect\"").size() > connects && display.is_connected();
      },
      300.0);
  EXPECT_NE(records_with("\"write\"").back().find(R"("hex": "42555359")"), std::string::npos);
}

TEST_F(BleBackendTest, ConnectionWhoseServicesNeverResolveEndsAtTheTimeLimit) {
  fake_->configure(R"({"never_resolve": true, "devices": [
    {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true}]})");
  auto& display = link(1.0);
  try {
    loop_.run(display.connect());
    FAIL() << "connected";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Connecting to C0:FF:EE:00:00:01 timed out after 1 s");
  }
  EXPECT_FALSE(display.is_connected());
  // The device is told to let go.
  EXPECT_TRUE(eventually([&] { return !records_with("\"disconnect\"").empty(); }));
}

TEST_F(BleBackendTest, RefusedConnectionIsTriedAgainFiveSecondsLater) {
  fake_->configure(R"({"refuse_connect": true, "devices": [
    {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true}]})");
  auto& display = link();
  display.start_persistent_connection();
  loop_.run_until([&] { return records_with("\"connect\"").size() == 1; }, 60.0);
  const double first = loop_.now();
  loop_.run_until([&] { return records_with("\"connect\"").size() == 2; }, 60.0);
  EXPECT_GE(loop_.now() - first, 5.0);
  EXPECT_NE(log_.str().find("Could not connect to C0:FF:EE:00:00:01: "), std::string::npos);
  EXPECT_FALSE(display.is_connected());
}

// Stopping while a connect is in flight ends the connect at once, and the device is told to let
// go. The central runs on the loop: no thread is started at any time.
TEST_F(BleBackendTest, CancelledConnectEndsAtOnceAndNoThreadIsStarted) {
  fake_->configure(R"({"never_resolve": true, "devices": [
    {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true}]})");
  auto& display = link(30.0);
  std::optional<async::Task::Result> ended;
  auto task = loop_.spawn(display.connect(), [&](const async::Task::Result& r) { ended = r; });
  loop_.run_until([&] { return records_with("\"connect\"").size() == 1; }, 60.0);
  ASSERT_FALSE(ended);
  EXPECT_EQ(thread_names(), threads_before_);
  task.cancel();
  loop_.run_ready();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->outcome, async::Task::Outcome::cancelled);
  EXPECT_TRUE(eventually([&] { return !records_with("\"disconnect\"").empty(); }));
  EXPECT_EQ(thread_names(), threads_before_);
}

// A write without response that the daemon refuses is a failed write, not a silent success.
TEST_F(BleBackendTest, RefusedWriteWithoutResponseIsReported) {
  auto& display = link(10.0, false);
  loop_.run(display.connect());
  fake_->configure(R"({"fail_writes": true, "devices": [
    {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true}]})");
  auto client = central_->client_for_address(DISPLAY);
  loop_.run(client->connect(async::Seconds(5.0)));
  try {
    loop_.run(client->write(PAYLOAD_CHAR, {'F', 'R', 'E', 'E'}, false));
    FAIL() << "the write was taken";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Writing to C0:FF:EE:00:00:01 failed: "),
              std::string::npos)
        << e.what();
  }
  EXPECT_NE(records_with(R"("type": "command")").size(), 0u);
}

// A value longer than the display takes is refused by the daemon by name; the link reads that as
// the payload's fault.
TEST_F(BleBackendTest, ValueTooLongIsRefusedAsThePayloadsFault) {
  fake_->configure(R"({"max_write_length": 4, "devices": [
    {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true}]})");
  auto client = display_client();
  loop_.run(client->connect(async::Seconds(5.0)));
  EXPECT_THROW(loop_.run(client->write(PAYLOAD_CHAR, {'B', 'U', 'S', 'Y', '!'}, true)),
               PayloadRejected);
  EXPECT_TRUE(client->is_connected());
}

// Any peer of the bus may send a signal with the daemon's paths; only the daemon's own count. A
// stranger's "disconnected" leaves the link up.
TEST_F(BleBackendTest, SignalsFromAnotherPeerAreIgnored) {
  auto client = display_client();
  loop_.run(client->connect(async::Seconds(5.0)));
  ASSERT_TRUE(client->is_connected());
  testing::ChildProcess stranger(
      {"/usr/bin/python3", "-c",
       "import dbus, sys\n"
       "bus = dbus.bus.BusConnection(sys.argv[1])\n"
       "m = dbus.lowlevel.SignalMessage('/org/bluez/hci0/dev_C0_FF_EE_00_00_01',"
       " 'org.freedesktop.DBus.Properties', 'PropertiesChanged')\n"
       "m.append('org.bluez.Device1', dbus.Dictionary({'Connected': dbus.Boolean(False)},"
       " signature='sv'), dbus.Array([], 's'))\n"
       "bus.send_message(m)\n"
       "bus.flush()\n"
       "print('SENT', flush=True)\n",
       fake_->bus_address()});
  ASSERT_EQ(stranger.line(), "SENT");
  // Time for the signal to arrive, then the link is still up and still writes.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    loop_.run_ready();
  }
  EXPECT_TRUE(client->is_connected());
  loop_.run(client->write(PAYLOAD_CHAR, {'B', 'U', 'S', 'Y'}, true));
  EXPECT_EQ(fake_->last_written(), "42555359");
}

// The daemon going away while a connect waits ends the connect with the reason.
TEST_F(BleBackendTest, DaemonGoneWhileConnectingEndsTheConnect) {
  fake_->configure(R"({"never_resolve": true, "devices": [
    {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true}]})");
  auto client = display_client();
  std::optional<async::Task::Result> ended;
  auto task = loop_.spawn(client->connect(async::Seconds(30.0)),
                          [&](const async::Task::Result& r) { ended = r; });
  loop_.run_until([&] { return records_with("\"connect\"").size() == 1; }, 60.0);
  fake_->configure(DEVICES);
  fake_->restart_daemon();
  loop_.run_until([&] { return ended.has_value(); }, 60.0);
  ASSERT_TRUE(ended->failure);
  try {
    std::rethrow_exception(ended->failure);
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("the Bluetooth daemon went away"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(client->is_connected());
}

// The system bus going away takes the link down; a connect while no bus can be reached fails and
// says why, however the client was connected before.
TEST_F(BleBackendTest, SystemBusGoneTakesTheLinkDownAndConnectsSayWhy) {
  testing::FakeBluez own(DEVICES);
  own.export_environment();
  auto central = std::make_shared<bluez::Central>();
  ASSERT_TRUE(loop_.run(central->find_device(DISPLAY, async::Seconds(5.0))).has_value());
  auto client = central->client_for_address(DISPLAY);
  loop_.run(client->connect(async::Seconds(5.0)));
  own.stop();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_TRUE(eventually([&] { return !client->is_connected(); }));
  try {
    loop_.run(client->connect(async::Seconds(5.0)));
    FAIL() << "connected without a bus";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("the system bus cannot be reached"), std::string::npos)
        << e.what();
  }
  client.reset();
  central.reset();
  fake_->export_environment();
}

// What the central holds on the bus belongs to the loop that used it first: that loop may end
// before the central, and the next loop opens the bus again.
TEST_F(BleBackendTest, CentralOutlivesItsFirstLoopAndServesTheNext) {
  auto central = std::make_shared<bluez::Central>();
  {
    asio::io_context first;
    std::optional<DiscoveredDevice> found;
    bool ended = false;
    asio::co_spawn(
        first,
        [&]() -> async::Awaitable<void> {
          found = co_await central->find_device(DISPLAY, async::Seconds(5.0));
        },
        [&](const std::exception_ptr&) { ended = true; });
    // The bus connection keeps the loop busy: it is run until the scan ends, then destroyed.
    while (!ended) {
      first.run_one();
    }
    ASSERT_TRUE(found.has_value());
  }
  auto client = central->client_for_address(DISPLAY);
  loop_.run(client->connect(async::Seconds(5.0)));
  EXPECT_TRUE(client->is_connected());
  loop_.run(client->write(PAYLOAD_CHAR, {'F', 'R', 'E', 'E'}, true));
  EXPECT_EQ(fake_->last_written(), "46524545");
  loop_.run(client->disconnect());
  EXPECT_FALSE(client->is_connected());
}

// A bus that refuses a connection whose address pins the guid of the bus before its restart can
// never be reached with that address: the reason says so, instead of only that it was lost.
TEST(BusFailure, AGuidPinnedAddressRefusedAfterARestartIsNamed) {
  const auto pinned = dbus::bus_failure(EPERM, "unix:path=/run/bus,guid=0123abcd");
  EXPECT_NE(pinned.find("Operation not permitted"), std::string::npos) << pinned;
  EXPECT_NE(pinned.find("an address without guid= reaches the new one"), std::string::npos)
      << pinned;
  const auto plain = dbus::bus_failure(EPERM, "unix:path=/run/bus");
  EXPECT_EQ(plain, "Operation not permitted");
  EXPECT_EQ(dbus::bus_failure(ECONNRESET, "unix:path=/x,guid=0123abcd"),
            "Connection reset by peer");
}

}  // namespace
}  // namespace quavir_agent::ble
