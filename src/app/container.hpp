#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "ble/client.hpp"
#include "config/settings.hpp"
#include "config/store.hpp"
#include "domain/state_machine.hpp"
#include "events/bus.hpp"

namespace quavir_agent::app {

/// The long-lived services of one agent run or simulation session, owned for its whole length.
/// It does not move: the link refers to the bus.
struct AgentContainer {
  config::SettingsStore settings_store;
  config::AppSettings settings;
  std::unique_ptr<events::AsyncEventBus> event_bus;
  domain::PresenceStateMachine state_machine;
  std::unique_ptr<ble::BleClient> ble_client;
};

/// Builds the container: the store for `settings_path` (the default path when absent), the
/// settings (`settings_override`, else loaded from the store), a new bus, a state machine at FREE
/// and the display link on `platform`, all on the event loop of `executor`.
std::unique_ptr<AgentContainer> build_container(
    async::Executor executor, std::optional<std::filesystem::path> settings_path = std::nullopt,
    std::optional<config::AppSettings> settings_override = std::nullopt,
    ble::BleClient::Platform platform = {});

/// The in-memory display's address in a simulation.
inline constexpr std::string_view SIMULATED_DEVICE = "SIMULATED-DEVICE";

/// The fixed settings of a simulation: the in-memory display "SIMULATED-DEVICE" with hex
/// payloads, everything else at its default (no token).
config::AppSettings build_simulated_settings();

}  // namespace quavir_agent::app
