// The real BLE backend (the desktop module's Qt driver behind the link's adapter) against the fake
// Bluetooth daemon on a private bus. One bus and daemon serve every test of a process, since Qt
// keeps its system-bus connection for the life of the process; each test configures the daemon.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "async/task.hpp"
#include "ble/client.hpp"
#include "ble/driver_adapter.hpp"
#include "eventually.hpp"
#include "fake_bluez.hpp"
#include "platform/desktop_loader.hpp"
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
  {"address": "C0:FF:EE:00:00:03", "name": "Headphones"}]})";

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
    const auto load = platform::open_desktop_module(std::filesystem::path(QUAVIR_DESKTOP_MODULE));
    ASSERT_TRUE(load.module) << load.why_not;
    driver_ = load.module->make_ble_driver(
        [](desktop::LogLevel, std::string_view logger, std::string_view message) {
          log::get_logger(std::string(logger))->debug("{}", message);
        },
        true);
    central_ = std::make_shared<DriverCentral>(driver_);
  }
  void TearDown() override {
    if (link_) {
      loop_.run(link_->stop_persistent_connection());
    }
    link_.reset();
    central_.reset();
    driver_.reset();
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
    settings.connect_timeout_seconds = connect_timeout;
    settings.write_with_response = with_response;
    link_ = std::make_unique<BleClient>(loop_.executor(), settings, bus_,
                                        BleClient::Platform{central_, nullptr});
    return *link_;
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

  // The daemon and Qt run outside the loop, in real time.
  static bool eventually(const std::function<bool()>& done) {
    return testing::eventually(done, 5.0);
  }

  std::ostringstream log_;
  static inline testing::FakeBluez* fake_ = nullptr;
  std::size_t first_record_ = 0;
  std::vector<std::string> threads_before_;
  std::shared_ptr<driver::Driver> driver_;
  std::shared_ptr<DriverCentral> central_;
  VirtualLoop loop_;
  events::AsyncEventBus bus_;
  std::unique_ptr<BleClient> link_;
};

TEST_F(BleBackendTest, ScanReportsDevicesInTheirOrderAndFiltersOnTheService) {
  const auto all = loop_.run(central_->scan(1.0, std::nullopt));
  ASSERT_EQ(all.size(), 3u) << log_.str();
  EXPECT_EQ(all[0].address, DISPLAY);
  EXPECT_EQ(all[0].name, "QUAVIR");
  EXPECT_EQ(all[0].rssi, -40);
  EXPECT_EQ(all[1].address, "C0:FF:EE:00:00:02");
  EXPECT_EQ(all[1].name, std::nullopt);  // BlueZ calls it "C0-FF-EE-00-00-02"
  EXPECT_EQ(all[1].rssi, -55);
  EXPECT_EQ(all[2].name, "Headphones");
  EXPECT_EQ(all[2].rssi, std::nullopt);

  const auto displays = loop_.run(central_->scan(1.0, std::string(DISPLAY_SERVICE)));
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].address, DISPLAY);
  EXPECT_EQ(loop_.run(central_->find_device("C0:FF:EE:00:00:03", 5.0))->name, "Headphones");
  EXPECT_EQ(loop_.run(central_->find_device("C0:FF:EE:00:00:99", 0.5)), std::nullopt);
}

TEST_F(BleBackendTest, LinkWritesWithAndWithoutResponseAndReadsTheBattery) {
  auto& display = link();
  loop_.run(display.send_payload({'B', 'U', 'S', 'Y'}));
  EXPECT_TRUE(display.is_connected());
  EXPECT_EQ(loop_.run(display.read_battery()), 77);
  auto client = central_->client_for_address(DISPLAY);
  loop_.run(client->connect(5.0));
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
  // Refused while the adapter is off (Qt refuses before asking the daemon), tried again all the
  // same, at the link's own pace.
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
  // The device is told to let go (Qt may tell it twice).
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

// Stopping while a connect is in flight ends the connect at once; the driver's Qt thread ends
// with the driver.
TEST_F(BleBackendTest, CancelledConnectEndsAtOnceAndNoQtThreadIsLeft) {
  fake_->configure(R"({"never_resolve": true, "devices": [
    {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true}]})");
  auto& display = link(30.0);
  std::optional<async::Task::Result> ended;
  auto task = loop_.spawn(display.connect(), [&](const async::Task::Result& r) { ended = r; });
  loop_.run_until([&] { return records_with("\"connect\"").size() == 1; }, 60.0);
  ASSERT_FALSE(ended);
  const auto running = thread_names();
  EXPECT_NE(std::find(running.begin(), running.end(), "quavir-qt"), running.end());
  task.cancel();
  loop_.run_ready();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->outcome, async::Task::Outcome::cancelled);

  loop_.run(display.stop_persistent_connection());
  link_.reset();
  central_.reset();
  driver_.reset();
  // What stays is Qt's own D-Bus connection thread, which it keeps until the process ends.
  auto without_dbus = [](std::vector<std::string> names) {
    names.erase(std::remove(names.begin(), names.end(), "QDBusConnection"), names.end());
    return names;
  };
  EXPECT_EQ(without_dbus(thread_names()), without_dbus(threads_before_));
}

}  // namespace
}  // namespace quavir_agent::ble

namespace quavir_agent::platform {
namespace {

TEST(DesktopModuleLoader, OpensTheModuleOnceAndSaysWhyNotOtherwise) {
  const auto first = open_desktop_module(std::filesystem::path(QUAVIR_DESKTOP_MODULE));
  ASSERT_TRUE(first.module) << first.why_not;
  EXPECT_EQ(open_desktop_module(std::filesystem::path(QUAVIR_DESKTOP_MODULE)).module, first.module);

  const auto missing = open_desktop_module(std::filesystem::path("/nonexistent/quavir-desktop.so"));
  EXPECT_EQ(missing.module, nullptr);
  EXPECT_NE(missing.why_not.find("/nonexistent/quavir-desktop.so"), std::string::npos)
      << missing.why_not;

  const auto stranger = open_desktop_module(std::filesystem::path("libm.so.6"));
  EXPECT_EQ(stranger.module, nullptr);
  EXPECT_EQ(stranger.why_not, "libm.so.6 is not a desktop module of this program");
}

}  // namespace
}  // namespace quavir_agent::platform
