// The whole product, as a user runs it: the built quavir-agent with the real desktop module,
// against the fake Bluetooth daemon, the loopback cloud over TLS (its test authority trusted
// through OpenSSL's own SSL_CERT_FILE) and a headless PipeWire.

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "config/store.hpp"
#include "eventually.hpp"
#include "fake_bluez.hpp"
#include "headless_pipewire.hpp"
#include "loopback_cloud.hpp"
#include "temp_dir.hpp"

namespace quavir_agent {
namespace {

namespace json = boost::json;

using testing::eventually;

json::array live_status(bool busy, const char* payload = nullptr) {
  json::object body{{"busy", busy}};
  if (payload) {
    body["payload"] = payload;
  }
  return json::array{json::object{{"status", 200}, {"body", body}}};
}

TEST(EndToEnd, MicrophoneAndCloudReachTheDisplayAndSigtermStopsCleanly) {
  if (!QUAVIR_DESKTOP_MODULE_BUILT) {
    GTEST_SKIP() << "this build has no desktop module (Qt is not built with ThreadSanitizer)";
  }
  testing::FakeBluez bluez(R"({"devices": [
    {"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true,
     "battery": 64}]})");
  testing::TestAuthority authority;
  const auto [certificate, key] = authority.server_for("localhost");
  testing::LoopbackCloud cloud({false, certificate, key, 30.0});
  cloud.script({{"/api/v1/agent/live-status", live_status(false)},
                {"/api/v1/agent/presence", json::array{json::object{{"status", 201}}}},
                {"/api/v1/agent/battery", json::array{json::object{{"status", 200}}}}});
  testing::HeadlessPipeWire pipewire;

  testing::TempDir dir;
  config::AppSettings settings;
  settings.ble.device_address = "C0:FF:EE:00:00:01";
  settings.ble.characteristic_uuid = "a1b2c3d4-e5f6-7890-abcd-ef1234567892";
  settings.api.url = cloud.base_url();
  settings.api.token = "e2e-token";
  settings.api.poll_interval_seconds = 1.0;
  config::SettingsStore(dir / "config.json").save(settings);

  testing::ChildProcess::Options options;
  options.wait_for_line = false;
  options.environment = bluez.environment();
  for (auto& e : pipewire.environment()) {
    options.environment.push_back(e);
  }
  options.environment.push_back("SSL_CERT_FILE=" + authority.certificate().string());
  options.output = dir / "agent.log";
  auto agent = std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{QUAVIR_AGENT_BINARY, "--config", (dir / "config.json").string()},
      options);
  auto log = [&] { return testing::read_file(dir / "agent.log"); };
  // The display's writes, as the fake daemon recorded them, in hex.
  auto written = [&] {
    std::vector<std::string> out;
    for (const auto& line : bluez.records()) {
      const auto at = line.find(R"("hex": ")");
      if (at != std::string::npos) {
        out.push_back(line.substr(at + 8, line.find('"', at + 8) - at - 8));
      }
    }
    return out;
  };
  auto last_written = [&] {
    const auto all = written();
    return all.empty() ? std::string() : all.back();
  };

  ASSERT_TRUE(eventually([&] { return last_written() == "46524545"; })) << log();  // FREE
  auto recording = pipewire.record();
  ASSERT_TRUE(eventually([&] { return last_written() == "42555359"; })) << log();  // BUSY
  recording.reset();
  ASSERT_TRUE(eventually([&] { return last_written() == "46524545"; })) << log();  // FREE

  cloud.script({{"/api/v1/agent/live-status", live_status(true, "In a meeting")},
                {"/api/v1/agent/presence", json::array{json::object{{"status", 201}}}},
                {"/api/v1/agent/battery", json::array{json::object{{"status", 200}}}}});
  ASSERT_TRUE(eventually([&] { return last_written() == "496e2061206d656574696e67"; })) << log();

  EXPECT_EQ(agent->stop(SIGTERM, 15.0), 0) << log();
  EXPECT_NE(log().find("event=ble.disconnected"), std::string::npos) << log();
  EXPECT_EQ(log().find("e2e-token"), std::string::npos);
  bool presence_with_token = false;
  for (const auto& request : cloud.requests()) {
    const auto path = request.at("path").as_string();
    if (path.starts_with("/api/v1/agent/presence")) {
      presence_with_token |= request.at("headers").as_object().at("x-agent-key") == "e2e-token";
    }
  }
  EXPECT_TRUE(presence_with_token);
}

}  // namespace
}  // namespace quavir_agent
