#pragma once

// What the runs of the built agent against its peers share: settings that point the agent at the
// fake daemon's display and at the loopback cloud, a cloud script, the agent's environment, and
// the cloud's count of polls.

#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "ble/protocol.hpp"
#include "child_process.hpp"
#include "config/store.hpp"
#include "fake_bluez.hpp"
#include "headless_pipewire.hpp"
#include "loopback_cloud.hpp"

namespace quavir_agent::testing {

/// Writes the agent's settings file: the fake daemon's display, the cloud at `base_url` with
/// `token`, polled every second.
inline void write_agent_settings(const std::filesystem::path& path, const std::string& base_url,
                                 const std::string& token) {
  config::AppSettings settings;
  settings.ble.device_address = "C0:FF:EE:00:00:01";
  settings.ble.characteristic_uuid = "a1b2c3d4-e5f6-7890-abcd-ef1234567892";
  settings.api.url = base_url;
  settings.api.token = token;
  settings.api.poll_interval = util::Seconds(1.0);
  config::SettingsStore(path).save(settings);
}

/// A cloud script: the live status is `live_status` (a JSON text); presence and battery reports
/// are taken.
inline boost::json::object agent_script(const char* live_status) {
  namespace json = boost::json;
  return {{"/api/v1/agent/live-status",
           json::array{json::object{{"status", 200}, {"body", json::parse(live_status)}}}},
          {"/api/v1/agent/presence", json::array{json::object{{"status", 201}}}},
          {"/api/v1/agent/battery", json::array{json::object{{"status", 200}}}}};
}

/// How an agent that uses the three peers is started, its output going to `log`.
inline ChildProcess::Options agent_options(const FakeBluez& bluez, const HeadlessPipeWire& pipewire,
                                           const TestAuthority& authority,
                                           const std::filesystem::path& log) {
  ChildProcess::Options options;
  options.wait_for_line = false;
  options.environment = bluez.environment();
  for (auto& e : pipewire.environment()) {
    options.environment.push_back(e);
  }
  options.environment.push_back("SSL_CERT_FILE=" + authority.certificate().string());
  // No graphical session: no tray, and no Qt.
  options.environment.push_back("DISPLAY=");
  options.environment.push_back("WAYLAND_DISPLAY=");
  options.output = log;
  return options;
}

/// The three peers of an agent run: the fake daemon with one display in range (battery 64), the
/// loopback cloud over TLS for "localhost" and its authority, and a headless PipeWire.
struct AgentPeers {
  AgentPeers()
      : bluez(R"({"devices": [{"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40,
                                "display": true, "battery": 64}]})") {
    const auto [certificate, key] = authority.server_for("localhost");
    cloud = std::make_unique<LoopbackCloud>(LoopbackCloud::Options{false, certificate, key, 30.0});
  }

  /// How an agent that uses them is started, its output going to `log`.
  ChildProcess::Options options(const std::filesystem::path& log) const {
    return agent_options(bluez, pipewire, authority, log);
  }

  FakeBluez bluez;
  TestAuthority authority;
  std::unique_ptr<LoopbackCloud> cloud;
  HeadlessPipeWire pipewire;
};

/// How the fake daemon records a write of `text` (FakeBluez::written).
inline std::string written_as(std::string_view text) {
  return ble::to_hex(ble::to_bytes(text));
}

/// The live-status requests the cloud received so far.
inline int live_status_polls(const LoopbackCloud& cloud) {
  int n = 0;
  for (const auto& request : cloud.requests()) {
    n += request.at("path").as_string().starts_with("/api/v1/agent/live-status") ? 1 : 0;
  }
  return n;
}

}  // namespace quavir_agent::testing
