// The display link: connecting and writing, the background loop that keeps the link up, and the
// way a new payload is delivered.

#include "ble/client.hpp"

#include <algorithm>
#include <stdexcept>

#include "async/clock.hpp"
#include "async/timing.hpp"

namespace quavir_agent::ble {
namespace {

constexpr async::Seconds SCAN_TIMEOUT_S{10.0};
// A write that BlueZ or the display never answers would otherwise hold every write behind it for
// the system's own D-Bus time-out (25 s).
constexpr async::Seconds WRITE_TIMEOUT_S{5.0};
// A stop tells the display and lets go of it in at most this long each, so that the whole stop
// stays within the few seconds a log-out or a service manager waits.
constexpr async::Seconds STOP_STEP_LIMIT_S{2.0};
constexpr async::Seconds KEEPALIVE_INTERVAL_S = async::STEPS_GRID_S;
constexpr int BT_RESET_AFTER_FAILURES = 12;
// How long a new payload waits for the link to come (back) up.
constexpr async::Seconds WRITE_WAIT_S{60.0};

// The wait from `now` until the keepalive after a write at `last_write`: the last step of the
// process's grid no later than a keepalive period after the write, so that the keepalive wakes the
// process together with the cloud's polls, or the step after it when that one would come less
// than a second after the write (never more than a period and a second).
async::Seconds keepalive_wait(async::TimePoint last_write, async::TimePoint now) {
  auto due = async::grid_step_before(last_write + async::to_duration(KEEPALIVE_INTERVAL_S));
  if (due - last_write < std::chrono::seconds(1)) {
    due += async::to_duration(KEEPALIVE_INTERVAL_S);
  }
  return std::max(async::Seconds::zero(), async::Seconds(due - now));
}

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
  events::EventData error =
      events::BleError{settings_.device_address, log::failure_message(failure), std::nullopt};

  co_await event_bus_.emit(std::move(error));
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
  events::EventData connecting = events::BleConnecting{address};
  co_await event_bus_.emit(std::move(connecting));

  const auto device = co_await _scan_for_device();
  auto client = device ? platform_.central->client_for(*device) : _default_client_factory(address);
  if (const auto failure = co_await async::attempt(client->connect(settings_.connect_timeout))) {
    co_await _publish_error(failure);
    std::rethrow_exception(failure);
  }
  client_ = std::move(client);
  events::EventData connected = events::BleConnected{address};
  co_await event_bus_.emit(std::move(connected));
}

async::Awaitable<void> BleClient::_forget_lost_link() {
  if (!client_ || client_->is_connected()) {
    co_return;
  }
  // Readiness stays as it is: the loop clears it itself when it reconnects, and a write that
  // reconnects by itself leaves the link ready for the next one.
  client_.reset();
  log_->debug("The display's link was lost");
  events::EventData disconnected = events::BleDisconnected{settings_.device_address};
  co_await event_bus_.emit(std::move(disconnected));
}

async::Awaitable<void> BleClient::disconnect() {
  co_await _disconnect(std::nullopt);
}

async::Awaitable<void> BleClient::_disconnect(std::optional<async::Seconds> limit) {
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
    if (limit) {
      failure = co_await async::attempt(async::with_timeout(client->disconnect(), *limit));
      try {
        if (failure) {
          std::rethrow_exception(failure);
        }
      } catch (const async::TimeoutError&) {
        failure = std::make_exception_ptr(std::runtime_error(fmt::format(
            "the display did not answer the disconnect within {:.0f} s", limit->count())));
      } catch (...) {
      }
    } else {
      failure = co_await async::attempt(client->disconnect());
    }
  }
  events::EventData disconnected = events::BleDisconnected{settings_.device_address};
  co_await event_bus_.emit(std::move(disconnected));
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
                                         bool with_response, std::optional<async::Seconds> limit) {
  const auto within = limit.value_or(WRITE_TIMEOUT_S);
  try {
    co_await async::with_timeout(client->write(settings_.characteristic_uuid, data, with_response),
                                 within);
  } catch (const async::TimeoutError&) {
    throw std::runtime_error(
        fmt::format("the display did not answer the write within {:.0f} s", within.count()));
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
  last_delivery_time_ = last_write_time_;
  synced_payload_.reset();
  _reached();
  events::EventData sent = events::BlePayloadSent{settings_.device_address, payload};
  co_await event_bus_.emit(std::move(sent));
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

// The background loop: reconnects after every drop, re-sends the last delivered payload after a
// reconnect, and keeps an idle link alive with a write 20 s after the last one.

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
  co_await _say_offline();
  // A disconnect that fails, or is not answered in time, is the stop's failure; the link is let go
  // of all the same.
  co_await _disconnect(STOP_STEP_LIMIT_S);
}

// The display would go on showing the last state it was given for as long as nobody writes: a
// link that is up is told that the agent is off before it is let go of. Not worth a connection
// of its own; nothing when this run gave the display no state.
async::Awaitable<void> BleClient::_say_offline() {
  const auto text = settings_.offline_text();
  if (text.empty() || !is_connected() || last_payload_.empty() || handed_over_) {
    co_return;
  }
  Bytes payload;
  try {
    payload = encode_payload(text, settings_.payload_encoding);
  } catch (const std::exception& e) {
    log_->warn("The offline text is not written to the display: {}", e.what());
    co_return;
  }
  if (payload.size() > MAX_ATTRIBUTE_VALUE_LEN) {
    log_->warn(
        "The offline text is not written to the display: it has {} bytes; a display takes "
        "at most {}",
        payload.size(), MAX_ATTRIBUTE_VALUE_LEN);
    co_return;
  }
  auto client = client_;
  if (const auto failure = co_await async::attempt(
          _write(client, payload, settings_.write_with_response, STOP_STEP_LIMIT_S))) {
    log_->warn("The display was not told that the agent stops: {}", log::failure_message(failure));
    co_return;
  }
  events::EventData sent = events::BlePayloadSent{settings_.device_address, std::move(payload)};
  co_await event_bus_.emit(std::move(sent));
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

void BleClient::_reached() {
  for (const auto& observer : reachable_observers_) {
    observer();
  }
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
  // The display answered the sync: reached. A link without a write to make proves nothing.
  bool synced = false;
  auto connect_and_sync = [this, &synced]() -> async::Awaitable<void> {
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
      last_delivery_time_ = last_write_time_;
      synced = true;
      synced_payload_ = payload;
      if (payload != last_payload_) {
        // A payload the display had not been given yet: delivered now.
        last_payload_ = payload;
        events::EventData sent = events::BlePayloadSent{settings_.device_address, payload};
        co_await event_bus_.emit(std::move(sent));
      }
    }
  };
  const auto failure = co_await async::attempt(connect_and_sync());
  if (!failure) {
    connected_event_.set();
    not_found_streak_ = 0;
    if (synced) {
      _reached();
      co_return keepalive_wait(last_write_time_, async::monotonic());
    }
    // Nothing written yet: the next pass comes on a step of the grid, where the keepalive of a
    // write made meanwhile will keep.
    const auto now = async::monotonic();
    co_return keepalive_wait(now, now);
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
  if (const auto wait = keepalive_wait(last_write_time_, now); wait > async::Seconds::zero()) {
    co_return wait;
  }
  if (last_payload_.empty()) {
    // Nothing delivered yet: an empty value would blank the display, so nothing is written.
    co_return keepalive_wait(now, now);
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
    co_return keepalive_wait(last_write_time_, async::monotonic());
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

// Delivering a new payload: it waits for a ready link, writes, and after a failed attempt drops
// the link, waits for the loop to bring it back, and tries once more.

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
  events::EventData error = events::BleError{settings_.device_address, reason, payload};
  co_await event_bus_.emit(std::move(error));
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
