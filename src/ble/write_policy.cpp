// How the display link delivers a new payload: it waits for a ready link, writes, and after a
// failed attempt drops the link, waits for the loop to bring it back, and tries once more.

#include "async/timing.hpp"
#include "ble/client.hpp"

namespace quavir_agent::ble {
namespace {

constexpr async::Seconds WRITE_WAIT_S{60.0};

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
  events::Payload event{{"address", settings_.device_address},
                        {"error", std::string(reason)},
                        {"payload_hex", to_hex(payload)}};
  co_await event_bus_.emit(events::EventTopic::BLE_ERROR, std::move(event));
}

async::Awaitable<void> BleClient::write_now(Bytes payload) {
  if (!settings_.is_configured()) {
    co_return;
  }
  if (payload.size() <= MAX_ATTRIBUTE_VALUE_LEN) {
    wanted_payload_ = payload;
  }
  if (!co_await connected_event_.wait_for(WRITE_WAIT_S)) {
    log_->warn("BLE write skipped — device not reachable within {:.0f}s", WRITE_WAIT_S.count());
    co_await _publish_write_failure("device not reachable", payload);
    co_return;
  }
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (synced_payload_ == payload && is_connected()) {
      // The reconnection that made the link ready wrote these very bytes (a write that waited
      // through an outage, or the re-sync that every connection asks for): done once.
      last_payload_ = std::move(payload);
      co_return;
    }
    const auto failure = co_await async::attempt(send_payload(payload));
    if (!failure) {
      last_payload_ = std::move(payload);
      refused_payload_.clear();  // a later refusal of the same bytes is news again
      co_return;
    }
    if (is_refusal(failure)) {
      // The display refused these very bytes: the link is fine, and they would be refused again.
      if (payload != refused_payload_) {
        log_->warn("BLE payload refused by the display: {}", log::failure_message(failure));
        refused_payload_ = payload;
      }
      co_return;
    }
    log_->debug("Write attempt {} failed: {}", attempt, log::failure_message(failure));
    connected_event_.clear();
    co_await disconnect();  // wakes the loop, which reconnects and syncs
    if (attempt == 1 && !co_await connected_event_.wait_for(WRITE_WAIT_S)) {
      break;
    }
  }
  log_->warn("BLE write failed after retries");
  co_await _publish_write_failure("write failed after retries", payload);
}

async::Awaitable<void> BleClient::resend_last() {
  if (!last_payload_.empty()) {
    co_await write_now(last_payload_);
  }
}

}  // namespace quavir_agent::ble
