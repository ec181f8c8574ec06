// How the display link delivers a new payload: it waits for a ready link, writes, and after a
// failed attempt drops the link, waits for the loop to bring it back, and tries once more.

#include "async/timing.hpp"
#include "ble/client.hpp"

namespace quavir_agent::ble {
namespace {

constexpr double WRITE_WAIT_S = 60.0;

}  // namespace

bool is_refusal(const std::exception_ptr& failure) noexcept {
  if (!failure) {
    return false;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const PayloadRejected&) {
    return true;
  } catch (...) {
    return false;
  }
}

async::Awaitable<void> BleClient::_publish_write_failure(const char* reason, const Bytes& payload) {
  events::Payload event{{"address", _settings.device_address},
                        {"error", std::string(reason)},
                        {"payload_hex", to_hex(payload)}};
  co_await _event_bus.emit(events::EventTopic::BLE_ERROR, std::move(event));
}

async::Awaitable<void> BleClient::write_now(Bytes payload) {
  if (!_settings.is_configured()) {
    co_return;
  }
  if (payload.size() <= MAX_ATTRIBUTE_VALUE_LEN) {
    _wanted_payload = payload;
  }
  if (!co_await _connected_event.wait_for(WRITE_WAIT_S)) {
    _log->warn("BLE write skipped — device not reachable within {:.0f}s", WRITE_WAIT_S);
    co_await _publish_write_failure("device not reachable", payload);
    co_return;
  }
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (_synced_payload == payload && is_connected()) {
      // The reconnection that made the link ready wrote these very bytes (a write that waited
      // through an outage, or the re-sync that every connection asks for): done once.
      _last_payload = std::move(payload);
      co_return;
    }
    const auto failure = co_await async::attempt(send_payload(payload));
    if (!failure) {
      _last_payload = std::move(payload);
      _refused_payload.clear();  // a later refusal of the same bytes is news again
      co_return;
    }
    if (is_refusal(failure)) {
      // The display refused these very bytes: the link is fine, and they would be refused again.
      if (payload != _refused_payload) {
        _log->warn("BLE payload refused by the display: {}", log::failure_message(failure));
        _refused_payload = payload;
      }
      co_return;
    }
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

}  // namespace quavir_agent::ble
