// The whole product, as a user runs it without a graphical session: the built quavir-agent
// against the fake Bluetooth daemon, the loopback cloud over TLS (its test authority trusted
// through OpenSSL's own SSL_CERT_FILE) and a headless PipeWire.

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "agent_peers.hpp"
#include "eventually.hpp"
#include "temp_dir.hpp"

namespace quavir_agent {
namespace {

using testing::eventually;

TEST(EndToEnd, MicrophoneAndCloudReachTheDisplayAndSigtermStopsCleanly) {
  testing::AgentPeers peers;
  auto& bluez = peers.bluez;
  auto& cloud = *peers.cloud;
  cloud.script(testing::agent_script(R"({"busy": false})"));

  testing::TempDir dir;
  testing::write_agent_settings(dir / "config.json", cloud.base_url(), "e2e-token");
  auto agent = std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{QUAVIR_AGENT_BINARY, "--config", (dir / "config.json").string()},
      peers.options(dir / "agent.log"));
  auto log = [&] { return testing::read_file(dir / "agent.log"); };
  auto last_written = [&] { return bluez.last_written(); };

  ASSERT_TRUE(eventually([&] { return last_written() == "46524545"; })) << log();  // FREE
  // Without a graphical session the running agent has no Qt library mapped.
  const auto maps = testing::read_file("/proc/" + std::to_string(agent->pid()) + "/maps");
  EXPECT_NE(maps.find("libsystemd"), std::string::npos);
  EXPECT_EQ(maps.find("libQt6"), std::string::npos);
  auto recording = peers.pipewire.record();
  ASSERT_TRUE(eventually([&] { return last_written() == "42555359"; })) << log();  // BUSY
  recording.reset();
  ASSERT_TRUE(eventually([&] { return last_written() == "46524545"; })) << log();  // FREE

  cloud.script(testing::agent_script(R"({"busy": true, "payload": "In a meeting"})"));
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

// In an office whose only way out is a proxy: the agent reaches the cloud through the proxy that
// https_proxy names, one tunnel for each of its sessions however many polls it carries, with the
// proxy's credentials, and the token only inside TLS.
TEST(EndToEnd, TheCloudThroughTheProxyTheEnvironmentNames) {
  testing::AgentPeers peers;
  auto& bluez = peers.bluez;
  auto& cloud = *peers.cloud;
  cloud.script(testing::agent_script(R"({"busy": true, "payload": "In a meeting"})"));
  testing::ConnectProxy proxy;

  testing::TempDir dir;
  testing::write_agent_settings(dir / "config.json", cloud.base_url(), "e2e-token");
  auto options = peers.options(dir / "agent.log");
  for (const char* name : {"HTTPS_PROXY=", "ALL_PROXY=", "all_proxy=", "no_proxy=", "NO_PROXY="}) {
    options.environment.emplace_back(name);
  }
  options.environment.push_back("https_proxy=" + proxy.url("office:pr0xy-pass"));
  testing::ChildProcess agent({QUAVIR_AGENT_BINARY, "--config", (dir / "config.json").string()},
                              options);
  auto log = [&] { return testing::read_file(dir / "agent.log"); };

  ASSERT_TRUE(eventually([&] {
    return bluez.last_written() == testing::written_as("In a meeting");
  })) << log();
  ASSERT_TRUE(eventually([&] { return testing::live_status_polls(cloud) >= 3; })) << log();
  const auto tunnels = proxy.tunnels().size();
  ASSERT_TRUE(eventually([&] { return testing::live_status_polls(cloud) >= 6; })) << log();
  EXPECT_EQ(proxy.tunnels().size(), tunnels) << "a tunnel for each session, kept";
  const auto authority_of_cloud = cloud.base_url().substr(8, cloud.base_url().find("/api") - 8);
  for (const auto& tunnel : proxy.tunnels()) {
    EXPECT_EQ(tunnel.at("request"),
              boost::json::value("CONNECT " + authority_of_cloud + " HTTP/1.1"));
    EXPECT_EQ(tunnel.at("proxy_authorization"), "Basic b2ZmaWNlOnByMHh5LXBhc3M=");
    const auto carried = proxy.sent_into(tunnel.at("tunnel").as_int64());
    EXPECT_EQ(carried.find("e2e-token"), std::string::npos);
  }
  EXPECT_EQ(agent.stop(SIGTERM, 15.0), 0) << log();
  EXPECT_EQ(log().find("pr0xy-pass"), std::string::npos) << log();
}

}  // namespace
}  // namespace quavir_agent
