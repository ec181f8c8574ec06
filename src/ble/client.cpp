#include "ble/client.hpp"

#include <stdexcept>

#include "async/clock.hpp"
#include "async/timing.hpp"

namespace quavir_agent::ble {
namespace {

constexpr async::Seconds SCAN_TIMEOUT_S{10.0};
// A write that BlueZ or the display never answers would otherwise hold every write behind it for
// the system's own D-Bus time-out (25 s).
constexpr async::Seconds WRITE_TIMEOUT_S{5.0};

}  // namespace

BleClient::BleClient(async::Executor executor, config::BleSettings settings,
                     events::AsyncEventBus& event_bus, Platform platform)
    : settings_(std::move(settings)),
      event_bus_(event_bus),
      platform_(std::move(platform)),
      log_(log::get_logger("quavir_agent.ble.client")),
      tasks_(std::move(executor)) {}

std::shared_ptr<PlatformClient> BleClient::_default_client_factory(const std::string& address) {
  if (!platform_.central) {
    throw BleUnavailable();
  }
  return platform_.central->client_for_address(address);
}

bool BleClient::is_connected() const {
  return client_ && client_->is_connected();
}

async::Awaitable<void> BleClient::_publish_error(const std::exception_ptr& failure) {
  events::Payload event{{"address", settings_.device_address},
                        {"error", log::failure_message(failure)}};
  co_await event_bus_.emit(events::EventTopic::BLE_ERROR, std::move(event));
}

async::Awaitable<std::optional<DiscoveredDevice>> BleClient::_scan_for_device() {
  std::optional<std::optional<DiscoveredDevice>> found;
  if (!platform_.central) {
    co_return std::nullopt;
  }
  const auto failure = co_await async::attempt(
      platform_.central->find_device(settings_.device_address, SCAN_TIMEOUT_S), found);
  if (failure) {
    log_->debug("Active scan failed: {}", log::failure_message(failure));
    co_return std::nullopt;
  }
  co_return *found;
}

async::Awaitable<void> BleClient::connect() {
  if (!settings_.is_configured()) {
    throw std::invalid_argument("BLE settings incomplete.");
  }
  auto guard = co_await lock_.acquire();
  if (is_connected()) {
    co_return;
  }
  co_await _forget_lost_link();
  // A display that drops the link after every write would otherwise be connected to back to
  // back, by the loop and by every write that finds the link gone.
  if (last_connect_attempt_) {
    if (const async::Seconds rest =
            *last_connect_attempt_ + RECONNECT_INTERVAL_S - async::monotonic();
        rest > async::Seconds::zero()) {
      co_await async::sleep(rest);
    }
  }
  last_connect_attempt_ = async::monotonic();
  synced_payload_.reset();
  const auto& address = settings_.device_address;
  events::Payload connecting{{"address", address}};
  co_await event_bus_.emit(events::EventTopic::BLE_CONNECTING, std::move(connecting));

  const auto device = co_await _scan_for_device();
  auto client = device ? platform_.central->client_for(*device) : _default_client_factory(address);
  if (const auto failure = co_await async::attempt(client->connect(settings_.connect_timeout))) {
    co_await _publish_error(failure);
    std::rethrow_exception(failure);
  }
  client_ = std::move(client);
  events::Payload connected{{"address", address}};
  co_await event_bus_.emit(events::EventTopic::BLE_CONNECTED, std::move(connected));
}

async::Awaitable<void> BleClient::_forget_lost_link() {
  if (!client_ || client_->is_connected()) {
    co_return;
  }
  // Readiness stays as it is: the loop clears it itself when it reconnects, and a write that
  // reconnects by itself leaves the link ready for the next one.
  client_.reset();
  log_->debug("The display's link was lost");
  events::Payload disconnected{{"address", settings_.device_address}};
  co_await event_bus_.emit(events::EventTopic::BLE_DISCONNECTED, std::move(disconnected));
}

async::Awaitable<void> BleClient::disconnect() {
  auto guard = co_await lock_.acquire();
  if (!client_) {
    co_return;
  }
  auto client = std::move(client_);
  client_.reset();
  connected_event_.clear();
  wake_.set();
  std::exception_ptr failure;
  if (client->is_connected()) {
    failure = co_await async::attempt(client->disconnect());
  }
  events::Payload disconnected{{"address", settings_.device_address}};
  co_await event_bus_.emit(events::EventTopic::BLE_DISCONNECTED, std::move(disconnected));
  if (failure) {
    std::rethrow_exception(failure);
  }
}

async::Awaitable<void> BleClient::ensure_connected() {
  if (!is_connected()) {
    co_await connect();
  }
}

async::Awaitable<void> BleClient::_write(std::shared_ptr<PlatformClient> client, Bytes data,
                                         bool with_response) {
  try {
    co_await async::with_timeout(client->write(settings_.characteristic_uuid, data, with_response),
                                 WRITE_TIMEOUT_S);
  } catch (const async::TimeoutError&) {
    throw std::runtime_error(fmt::format("the display did not answer the write within {:.0f} s",
                                         WRITE_TIMEOUT_S.count()));
  }
}

async::Awaitable<void> BleClient::send_payload(Bytes payload) {
  if (payload.size() > MAX_ATTRIBUTE_VALUE_LEN) {
    const auto refused = std::make_exception_ptr(
        PayloadRejected(fmt::format("the payload has {} bytes; a display takes at most {}",
                                    payload.size(), MAX_ATTRIBUTE_VALUE_LEN)));
    co_await _publish_error(refused);
    std::rethrow_exception(refused);
  }
  co_await ensure_connected();
  auto client = client_;
  if (!client) {
    throw std::runtime_error("no BLE link");
  }
  const auto failure =
      co_await async::attempt(_write(client, payload, settings_.write_with_response));
  if (failure) {
    co_await _publish_error(failure);
    std::rethrow_exception(failure);
  }
  last_write_time_ = async::monotonic();
  synced_payload_.reset();
  events::Payload event{{"address", settings_.device_address}, {"payload_hex", to_hex(payload)}};
  co_await event_bus_.emit(events::EventTopic::BLE_PAYLOAD_SENT, std::move(event));
}

async::Awaitable<Bytes> BleClient::send_state(PresenceState state) {
  auto payload = payload_for_state(state, settings_);
  co_await send_payload(payload);
  co_return payload;
}

async::Awaitable<std::optional<int>> BleClient::read_battery() {
  if (!is_connected()) {
    co_return std::nullopt;
  }
  auto client = client_;
  std::optional<Bytes> bytes;
  if (const auto failure =
          co_await async::attempt(client->read(std::string(BATTERY_LEVEL_UUID)), bytes)) {
    log_->debug("Battery read failed: {}", log::failure_message(failure));
    co_return std::nullopt;
  }
  if (bytes->empty()) {
    co_return std::nullopt;
  }
  co_return bytes->front();
}

}  // namespace quavir_agent::ble
