#include "ble/client.hpp"

#include <algorithm>
#include <stdexcept>

#include "async/clock.hpp"
#include "async/timing.hpp"

namespace quavir_agent::ble {
namespace {

constexpr double RECONNECT_INTERVAL_S = 5.0;
constexpr double KEEPALIVE_INTERVAL_S = 20.0;
constexpr double WRITE_WAIT_S = 60.0;
constexpr int BT_RESET_AFTER_FAILURES = 12;
constexpr double SCAN_TIMEOUT_S = 10.0;
constexpr double POWER_OFF_PAUSE_S = 2.0;
constexpr double POWER_ON_PAUSE_S = 5.0;

}  // namespace

BleClient::BleClient(config::BleSettings settings, events::AsyncEventBus& event_bus,
                     ClientFactory client_factory, Platform platform)
    : _settings(std::move(settings)),
      _event_bus(event_bus),
      _client_factory(std::move(client_factory)),
      _platform(std::move(platform)),
      _log(log::get_logger("quavir_agent.ble.client")) {
  if (!_client_factory) {
    _client_factory = [this](const std::string& address) {
      return _default_client_factory(address);
    };
  }
}

std::shared_ptr<PlatformClient> BleClient::_default_client_factory(const std::string& address) {
  if (!_platform.central) {
    throw BleUnavailable();
  }
  return _platform.central->client_for_address(address);
}

bool BleClient::is_connected() const {
  return _client && _client->is_connected();
}

async::Awaitable<void> BleClient::_publish_write_failure(const char* reason, const Bytes& payload) {
  events::Payload event{{"address", _settings.device_address},
                        {"error", std::string(reason)},
                        {"payload_hex", to_hex(payload)}};
  co_await _event_bus.emit(events::EventTopic::BLE_ERROR, std::move(event));
}

async::Awaitable<void> BleClient::start_persistent_connection() {
  if (!_settings.is_configured() || (_connection_task.valid() && !_connection_task.done())) {
    co_return;
  }
  _keep_connected = true;
  auto on_end = [log = _log](const async::Task::Result& result) {
    if (result.outcome == async::Task::Outcome::failed) {
      log::log_with_stack(*log, log::Level::error, "BLE connection loop failed", result.failure);
    }
  };
  const auto executor = co_await asio::this_coro::executor;
  _connection_task = async::Task::start(executor, _connection_loop(), std::move(on_end));
}

async::Awaitable<void> BleClient::stop_persistent_connection() {
  co_await cancel_persistent_connection();
  co_await disconnect();
}

async::Awaitable<void> BleClient::cancel_persistent_connection() {
  _keep_connected = false;
  if (_connection_task.valid() && !_connection_task.done()) {
    _connection_task.cancel();
    // The loop ends at its next turn: every wait of it accepts cancellation. A loop inside
    // connect() would hold the link's lock, which disconnect() needs anyway.
    co_await _connection_task.wait();
  }
}

async::Awaitable<void> BleClient::_sleep_or_wake(double delay_seconds) {
  // The wake flag is cleared however the wait ends, cancellation included.
  struct ClearWake {
    async::Event& wake;
    ~ClearWake() { wake.clear(); }
  } clear_wake{_wake};
  co_await _wake.wait_for(std::max(0.0, delay_seconds));
}

// The loop's own disconnect must not wake the loop: its retry waits the 5 s it announces.
async::Awaitable<void> BleClient::_disconnect_quietly() {
  std::exception_ptr failure;
  try {
    co_await disconnect();
  } catch (...) {
    failure = std::current_exception();
  }
  async::rethrow_if_cancellation(failure);
  _wake.clear();
}

async::Awaitable<void> BleClient::_connection_loop() {
  while (_keep_connected) {
    const double now = async::monotonic();
    double sleep_for = KEEPALIVE_INTERVAL_S;

    if (!is_connected()) {
      _connected_event.clear();
      std::exception_ptr failure;
      try {
        co_await connect();
        if (!_last_payload.empty()) {
          auto client = _client;
          co_await client->write(_settings.characteristic_uuid, _last_payload,
                                 _settings.write_with_response);
          _last_write_time = async::monotonic();
          _log->debug("BLE reconnect sync sent");
        }
        _connected_event.set();
        _not_found_streak = 0;
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        async::rethrow_if_cancellation(failure);
        _log->debug("Reconnect failed: {} — retry in {:.0f}s", log::failure_message(failure),
                    RECONNECT_INTERVAL_S);
        if (is_connected()) {
          // The sync write failed on a link that is up: drop it, so that the next pass
          // reconnects and syncs cleanly instead of keeping a half-synced link alive.
          co_await _disconnect_quietly();
        }
        if (++_not_found_streak >= BT_RESET_AFTER_FAILURES) {
          _not_found_streak = 0;
          co_await _reset_bluetooth();
        }
        co_await _sleep_or_wake(RECONNECT_INTERVAL_S);
        continue;
      }
    } else {
      // A link that is up takes writes, also one opened by a direct connect() outside the loop.
      _connected_event.set();
      const double elapsed = now - _last_write_time;
      if (elapsed >= KEEPALIVE_INTERVAL_S) {
        std::exception_ptr failure;
        try {
          auto client = _client;
          co_await client->write(_settings.characteristic_uuid, _last_payload, false);
          _last_write_time = async::monotonic();
          _log->debug("BLE keepalive sent");
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) {
          async::rethrow_if_cancellation(failure);
          _log->debug("Keepalive failed: {} — reconnect in {:.0f}s", log::failure_message(failure),
                      RECONNECT_INTERVAL_S);
          co_await _disconnect_quietly();
          co_await _sleep_or_wake(RECONNECT_INTERVAL_S);
          continue;
        }
      } else {
        sleep_for = KEEPALIVE_INTERVAL_S - elapsed;
      }
    }
    co_await _sleep_or_wake(sleep_for);
  }
}

async::Awaitable<void> BleClient::write_now(Bytes payload) {
  if (!_settings.is_configured()) {
    co_return;
  }
  if (!co_await _connected_event.wait_for(WRITE_WAIT_S)) {
    _log->warn("BLE write skipped — device not reachable within {:.0f}s", WRITE_WAIT_S);
    co_await _publish_write_failure("device not reachable", payload);
    co_return;
  }
  for (int attempt = 1; attempt <= 2; ++attempt) {
    std::exception_ptr failure;
    try {
      co_await send_payload(payload);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      _last_payload = std::move(payload);
      co_return;
    }
    async::rethrow_if_cancellation(failure);
    _log->debug("Write attempt {} failed: {}", attempt, log::failure_message(failure));
    _connected_event.clear();
    co_await disconnect();  // wakes the loop, which reconnects and syncs
    if (attempt == 1 && !co_await _connected_event.wait_for(WRITE_WAIT_S)) {
      break;
    }
  }
  _log->warn("BLE write failed after retries");
  co_await _publish_write_failure("write failed after retries", payload);
}

async::Awaitable<void> BleClient::resend_last() {
  if (!_last_payload.empty()) {
    co_await write_now(_last_payload);
  }
}

async::Awaitable<std::optional<DiscoveredDevice>> BleClient::_scan_for_device() {
  if (!_platform.central) {
    co_return std::nullopt;
  }
  std::optional<DiscoveredDevice> found;
  std::exception_ptr failure;
  try {
    found = co_await _platform.central->find_device(_settings.device_address, SCAN_TIMEOUT_S);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    async::rethrow_if_cancellation(failure);
    _log->debug("Active scan failed: {}", log::failure_message(failure));
  }
  co_return found;
}

async::Awaitable<void> BleClient::connect() {
  if (!_settings.is_configured()) {
    throw std::invalid_argument("BLE settings incomplete.");
  }
  auto guard = co_await _lock.acquire();
  if (is_connected()) {
    co_return;
  }
  const auto& address = _settings.device_address;
  events::Payload connecting{{"address", address}};
  co_await _event_bus.emit(events::EventTopic::BLE_CONNECTING, std::move(connecting));

  const auto device = co_await _scan_for_device();
  std::shared_ptr<PlatformClient> client;
  if (device && _platform.central) {
    client = _platform.central->client_for(*device);
  } else {
    client = _client_factory(address);
  }

  std::exception_ptr failure;
  try {
    co_await client->connect(_settings.connect_timeout_seconds);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!async::is_cancellation(failure)) {
      events::Payload event{{"address", address}, {"error", log::failure_message(failure)}};
      co_await _event_bus.emit(events::EventTopic::BLE_ERROR, std::move(event));
    }
    std::rethrow_exception(failure);
  }
  _client = std::move(client);
  events::Payload connected{{"address", address}};
  co_await _event_bus.emit(events::EventTopic::BLE_CONNECTED, std::move(connected));
}

async::Awaitable<void> BleClient::disconnect() {
  auto guard = co_await _lock.acquire();
  if (!_client) {
    co_return;
  }
  auto client = std::move(_client);
  _client.reset();
  std::exception_ptr failure;
  if (client->is_connected()) {
    try {
      co_await client->disconnect();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  _connected_event.clear();
  _wake.set();
  if (!async::is_cancellation(failure)) {
    events::Payload disconnected{{"address", _settings.device_address}};
    co_await _event_bus.emit(events::EventTopic::BLE_DISCONNECTED, std::move(disconnected));
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

async::Awaitable<void> BleClient::ensure_connected() {
  if (!is_connected()) {
    co_await connect();
  }
}

async::Awaitable<void> BleClient::send_payload(Bytes payload) {
  co_await ensure_connected();
  auto client = _client;
  if (!client) {
    throw std::runtime_error("no BLE link");
  }
  std::exception_ptr failure;
  try {
    co_await client->write(_settings.characteristic_uuid, payload, _settings.write_with_response);
    _last_write_time = async::monotonic();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!async::is_cancellation(failure)) {
      events::Payload event{{"address", _settings.device_address},
                            {"error", log::failure_message(failure)}};
      co_await _event_bus.emit(events::EventTopic::BLE_ERROR, std::move(event));
    }
    std::rethrow_exception(failure);
  }
  events::Payload event{{"address", _settings.device_address}, {"payload_hex", to_hex(payload)}};
  co_await _event_bus.emit(events::EventTopic::BLE_PAYLOAD_SENT, std::move(event));
}

async::Awaitable<Bytes> BleClient::send_state(PresenceState state) {
  auto payload = payload_for_state(state, _settings);
  co_await send_payload(payload);
  co_return payload;
}

async::Awaitable<std::optional<int>> BleClient::read_battery() {
  if (!is_connected()) {
    co_return std::nullopt;
  }
  auto client = _client;
  std::optional<int> level;
  std::exception_ptr failure;
  try {
    const auto bytes = co_await client->read(std::string(BATTERY_LEVEL_UUID));
    if (!bytes.empty()) {
      level = bytes.front();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    async::rethrow_if_cancellation(failure);
    _log->debug("Battery read failed: {}", log::failure_message(failure));
  }
  co_return level;
}

async::Awaitable<void> BleClient::_reset_bluetooth() {
  const auto program =
      _platform.processes ? _platform.processes->find_program("blueutil") : std::nullopt;
  if (!program) {
    _log->debug("blueutil not found — skipping BT reset");
    co_return;
  }
  _log->info("BLE cache stale after repeated failures — resetting macOS Bluetooth");
  async::ProcessOptions inherit_output;
  inherit_output.capture_output = false;
  std::exception_ptr failure;
  try {
    std::vector<std::string> power_off{program->string(), "--power", "0"};
    co_await _platform.processes->run(std::move(power_off), inherit_output);
    co_await async::sleep(POWER_OFF_PAUSE_S);
    std::vector<std::string> power_on{program->string(), "--power", "1"};
    co_await _platform.processes->run(std::move(power_on), inherit_output);
    co_await async::sleep(POWER_ON_PAUSE_S);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    async::rethrow_if_cancellation(failure);
    _log->debug("Bluetooth reset failed: {}", log::failure_message(failure));
  }
}

}  // namespace quavir_agent::ble
