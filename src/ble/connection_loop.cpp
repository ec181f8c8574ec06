// The display link's background loop: reconnects after every drop, re-sends the last delivered
// payload after a reconnect, and keeps an idle link alive with a write 20 s after the last one.

#include <algorithm>

#include "async/clock.hpp"
#include "async/timing.hpp"
#include "ble/client.hpp"

namespace quavir_agent::ble {
namespace {

constexpr async::Seconds KEEPALIVE_INTERVAL_S{20.0};
constexpr int BT_RESET_AFTER_FAILURES = 12;

}  // namespace

void BleClient::start_persistent_connection() {
  if (!settings_.is_configured() || tasks_.running() > 0) {
    return;
  }
  keep_connected_ = true;
  auto on_end = [log = log_](const async::Task::Result& result) {
    if (result.outcome == async::Task::Outcome::failed) {
      log::log_with_stack(*log, log::Level::error, "BLE connection loop failed", result.failure);
    }
  };
  tasks_.spawn(_connection_loop(), std::move(on_end));
}

async::Awaitable<void> BleClient::stop_persistent_connection() {
  keep_connected_ = false;
  // The loop may be anywhere, inside connect() too: it ends at its current wait, and the lock it
  // held is free again for the disconnect.
  co_await tasks_.close();
  co_await disconnect();
}

async::Awaitable<void> BleClient::_sleep_or_wake(async::Seconds delay) {
  // The wake flag is cleared however the wait ends, cancellation included.
  struct ClearWake {
    async::Event& wake;
    ~ClearWake() { wake.clear(); }
  } clear_wake{wake_};
  co_await wake_.wait_for(std::max(async::Seconds::zero(), delay));
}

// The loop's own disconnect must not wake the loop: its retry waits the 5 s it announces.
async::Awaitable<void> BleClient::_disconnect_quietly() {
  co_await async::attempt(disconnect());
  wake_.clear();
}

async::Awaitable<void> BleClient::_reset_bluetooth() {
  if (!platform_.adapter_reset) {
    log_->debug("blueutil not found — skipping BT reset");
    co_return;
  }
  co_await platform_.adapter_reset->power_cycle();
}

async::Awaitable<async::Seconds> BleClient::_reconnect_pass() {
  connected_event_.clear();
  // A link lost right after it came up (a display that takes the connection but refuses every
  // write) is not taken again at once: connect() keeps one connection per retry period.
  auto connect_and_sync = [this]() -> async::Awaitable<void> {
    co_await connect();
    // After a payload was delivered, a reconnection writes the newest one asked for rather than
    // the last one delivered: after an outage the display shows what is current at once, and
    // only once. Before that the write that waits for the link writes itself.
    const Bytes payload =
        last_payload_.empty() || wanted_payload_.empty() ? last_payload_ : wanted_payload_;
    if (!payload.empty()) {
      // A display that refuses the value itself (a shorter limit on this connection) has
      // answered: the link is up, and the same bytes would be refused again.
      const auto refusal =
          co_await async::attempt(_write(client_, payload, settings_.write_with_response));
      if (refusal && !is_refusal(refusal)) {
        std::rethrow_exception(refusal);
      }
      last_write_time_ = async::monotonic();
      if (refusal) {
        log_->debug("BLE reconnect sync refused by the display: {}; the link stays up",
                    log::failure_message(refusal));
        co_return;
      }
      log_->debug("BLE reconnect sync sent");
      synced_payload_ = payload;
      if (payload != last_payload_) {
        // A payload the display had not been given yet: delivered now.
        last_payload_ = payload;
        events::Payload event{{"address", settings_.device_address},
                              {"payload_hex", to_hex(payload)}};
        co_await event_bus_.emit(events::EventTopic::BLE_PAYLOAD_SENT, std::move(event));
      }
    }
  };
  const auto failure = co_await async::attempt(connect_and_sync());
  if (!failure) {
    connected_event_.set();
    not_found_streak_ = 0;
    co_return KEEPALIVE_INTERVAL_S;
  }
  log_->debug("Reconnect failed: {} — retry in {:.0f}s", log::failure_message(failure),
              RECONNECT_INTERVAL_S.count());
  if (is_connected()) {
    // The sync write failed on a link that is up: drop it, so that the next pass reconnects and
    // syncs cleanly instead of keeping a half-synced link alive.
    co_await _disconnect_quietly();
  }
  if (++not_found_streak_ >= BT_RESET_AFTER_FAILURES) {
    not_found_streak_ = 0;
    co_await _reset_bluetooth();
  }
  co_return RECONNECT_INTERVAL_S;
}

async::Awaitable<async::Seconds> BleClient::_keepalive_pass(async::TimePoint now) {
  // A link that is up takes writes, also one opened by a direct connect() outside the loop.
  connected_event_.set();
  const async::Seconds elapsed = now - last_write_time_;
  if (elapsed < KEEPALIVE_INTERVAL_S) {
    co_return KEEPALIVE_INTERVAL_S - elapsed;
  }
  if (last_payload_.empty()) {
    // Nothing delivered yet: an empty value would blank the display, so nothing is written.
    co_return KEEPALIVE_INTERVAL_S;
  }
  const auto failure = co_await async::attempt(_write(client_, last_payload_, false));
  if (!failure || is_refusal(failure)) {
    // A refusal of the value itself is an answer: the link is alive.
    last_write_time_ = async::monotonic();
    synced_payload_.reset();  // written since: a write_now of it is a write again
    if (failure) {
      log_->debug("BLE keepalive refused by the display: {}; the link stays up",
                  log::failure_message(failure));
    } else {
      log_->debug("BLE keepalive sent");
    }
    co_return KEEPALIVE_INTERVAL_S;
  }
  log_->debug("Keepalive failed: {} — reconnect in {:.0f}s", log::failure_message(failure),
              RECONNECT_INTERVAL_S.count());
  co_await _disconnect_quietly();
  co_return RECONNECT_INTERVAL_S;
}

async::Awaitable<void> BleClient::_connection_loop() {
  // The loop begins on the loop's next turn, not inside start_persistent_connection(): whatever
  // its caller sets up right after (the cloud's handler of "ble.connected") is in place before
  // the first connection.
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  while (keep_connected_) {
    const auto now = async::monotonic();
    async::Seconds sleep_for{};
    if (is_connected()) {
      sleep_for = co_await _keepalive_pass(now);
    } else {
      sleep_for = co_await _reconnect_pass();
    }
    co_await _sleep_or_wake(sleep_for);
  }
}

}  // namespace quavir_agent::ble
