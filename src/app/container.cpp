/*
 * Assembles one run's services in dependency order, settings, then bus, then the link that refers
 * to it, and supplies fixed settings that a simulation can pass as the override.
 */
#include "app/container.hpp"

namespace quavir_agent::app {

std::unique_ptr<AgentContainer> build_container(
    async::Executor executor, std::optional<std::filesystem::path> settings_path,
    std::optional<config::AppSettings> settings_override, ble::BleClient::Platform platform) {
  config::SettingsStore store(std::move(settings_path));
  // An override replaces the stored settings whole: load() is then not called.
  auto settings = settings_override ? std::move(*settings_override) : store.load();
  // Held on the heap so that the link's reference stays valid when the pointer moves into the
  // container, whose reverse destruction order ends the link before the bus.
  auto bus = std::make_unique<events::AsyncEventBus>();
  auto link = std::make_unique<ble::BleClient>(std::move(executor), settings.ble, *bus,
                                               std::move(platform));
  return std::make_unique<AgentContainer>(
      AgentContainer{std::move(store), std::move(settings), std::move(bus),
                     domain::PresenceStateMachine{}, std::move(link)});
}

config::AppSettings build_simulated_settings() {
  config::BleSettings ble;
  ble.device_address = SIMULATED_DEVICE;
  ble.characteristic_uuid = "0000feed-0000-1000-8000-00805f9b34fb";
  ble.payload_encoding = "hex";
  ble.busy_payload = "01";
  ble.free_payload = "00";
  ble.offline_payload = "";  // the simulation's display ends on the last state it was given
  config::RuntimeSettings runtime;
  runtime.auto_connect_on_start = false;
  runtime.poll_interval = util::Seconds(0.5);
  config::AppSettings settings;
  // Each section is kept only as validated() returns it.
  settings.ble = config::BleSettings::validated(std::move(ble));
  settings.runtime = config::RuntimeSettings::validated(runtime);
  return settings;
}

}  // namespace quavir_agent::app
