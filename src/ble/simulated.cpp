/*
 * Simulates a display in memory, together with the clients that reach it. Connects, disconnects,
 * writes, reads and scans first pass through _enter, which applies the script, and only then look
 * at the display's own switches such as reachable. Clients hold a reference to the display and
 * record into it, while the display holds shared ownership of its clients, so their records
 * outlast the code that used them.
 */
#include "ble/simulated.hpp"

#include <stdexcept>

#include "async/clock.hpp"
#include "async/event.hpp"
#include "async/timing.hpp"
#include "util/numbers.hpp"

namespace quavir_agent::ble {

FakeBleClient::FakeBleClient(InMemoryDisplay& display, std::string address_, bool from_scan_)
    : address(std::move(address_)), from_scan(from_scan_), display_(display) {}

async::Awaitable<void> FakeBleClient::connect(async::Seconds timeout) {
  // Recorded before _enter, so a connect that fails or hangs is listed too. The time-out is not
  // enforced here; it only appears in the record and the failure message.
  display_.connect_timeouts_.push_back(timeout);
  co_await display_._enter(DisplayCall::connect);
  if (display_.fail_on_connect_) {
    throw std::runtime_error("simulated connection failure to " + address + " after " +
                             util::format_real(timeout.count()) + "s");
  }
  if (!display_.reachable) {
    throw std::runtime_error("Device not found");
  }
  // Set last, so a connect that throws or is cancelled on the way does not mark the client
  // connected.
  is_connected_ = true;
}

async::Awaitable<void> FakeBleClient::disconnect() {
  is_connected_ = false;  // gone even when the platform reports a failure
  co_await display_._enter(DisplayCall::disconnect);
}

async::Awaitable<void> FakeBleClient::write(std::string characteristic_uuid, Bytes data,
                                            bool with_response) {
  co_await display_._enter(DisplayCall::write);
  if (display_.fail_on_write_) {
    throw std::runtime_error("simulated write failure to " + characteristic_uuid);
  }
  // A value of exactly the limit is accepted: with 20, 20 bytes pass and 21 are refused. The
  // separate exception type lets is_refusal tell this from a link failure.
  if (display_.longest_value && data.size() > *display_.longest_value) {
    throw PayloadRejected("the display takes at most " + std::to_string(*display_.longest_value) +
                          " bytes");
  }
  // Copies the arguments, because the client's own record below still needs them. The time is
  // taken after any scripted delay.
  InMemoryDisplay::TimedWrite received{characteristic_uuid, data, with_response,
                                       async::monotonic()};
  if (display_.write_fault) {
    if (auto message = display_.write_fault(received)) {
      throw std::runtime_error(*message);
    }
  }
  // Reached only by accepted writes, so neither record holds a refused or failed one.
  writes.push_back({std::move(characteristic_uuid), std::move(data), with_response});
  display_.writes_.push_back(std::move(received));
  if (display_.drop_after_write) {
    is_connected_ = false;
  }
}

async::Awaitable<Bytes> FakeBleClient::read(std::string characteristic_uuid) {
  co_await display_._enter(DisplayCall::read);
  if (characteristic_uuid != BATTERY_LEVEL_UUID) {
    throw std::runtime_error("the in-memory display has no readable characteristic " +
                             characteristic_uuid);
  }
  co_return display_.battery;
}

InMemoryDisplay::InMemoryDisplay(std::string address, bool fail_on_connect, bool fail_on_write)
    : address_(std::move(address)),
      fail_on_connect_(fail_on_connect),
      fail_on_write_(fail_on_write) {}

// The order decides which script wins: delay, then hang, then the failure for this call number,
// then the standing failure.
async::Awaitable<void> InMemoryDisplay::_enter(DisplayCall call) {
  auto& script = scripts_[index(call)];
  // Counted before any wait and kept in a local, so overlapping calls have their own numbers even
  // when calls_ moves on during a delay.
  const int number = ++calls_[index(call)];
  if (script.delay > async::Seconds::zero()) {
    co_await async::sleep(script.delay);
  }
  // Erasing makes the hang happen once; nothing sets the local event, so only cancellation ends
  // the wait.
  if (script.hangs.erase(number) > 0) {
    async::Event never;
    co_await never.wait();
  }
  if (auto it = script.failures.find(number); it != script.failures.end()) {
    // The message is moved out first because erasing destroys the map entry that holds it.
    auto message = std::move(it->second);
    script.failures.erase(it);
    throw std::runtime_error(message);
  }
  // Read after the delay, so a standing failure set or lifted meanwhile counts for this call too.
  if (script.every) {
    throw std::runtime_error(*script.every);
  }
}

std::shared_ptr<FakeBleClient> InMemoryDisplay::_make(const std::string& address, bool from_scan) {
  auto client = std::make_shared<FakeBleClient>(*this, address, from_scan);
  clients_.push_back(client);
  return client;
}

async::Awaitable<std::optional<DiscoveredDevice>> InMemoryDisplay::find_device(
    std::string address, async::Seconds /*timeout*/) {
  co_await _enter(DisplayCall::find);
  if (!reachable || !advertising || address != address_) {
    co_return std::nullopt;
  }
  // The handle can stay null because client_for uses only the device's address.
  co_return DiscoveredDevice{address_, name, rssi, nullptr};
}

async::Awaitable<std::vector<DiscoveredDevice>> InMemoryDisplay::scan(
    async::Seconds duration, std::optional<std::string> service_uuid) {
  // Both arguments are only recorded: the scan lasts as long as the scripted delay, and the UUID
  // filters nothing out of the result.
  scans_.emplace_back(duration, service_uuid);
  co_await _enter(DisplayCall::scan);
  std::vector<DiscoveredDevice> found = other_devices;
  if (reachable && advertising) {
    found.push_back(DiscoveredDevice{address_, name, rssi, nullptr});
  }
  co_return found;
}

std::shared_ptr<PlatformClient> InMemoryDisplay::client_for(const DiscoveredDevice& device) {
  return _make(device.address, true);
}

std::shared_ptr<PlatformClient> InMemoryDisplay::client_for_address(const std::string& address) {
  return _make(address, false);
}

void InMemoryDisplay::set_delay(DisplayCall call, async::Seconds delay) {
  scripts_[index(call)].delay = delay;
}

void InMemoryDisplay::fail_call(DisplayCall call, int nth, std::string message) {
  // Turns a relative position into the absolute number _enter compares: after 3 calls, nth = 1 is
  // stored under 4. A second message for the same call replaces the first.
  scripts_[index(call)].failures[calls(call) + nth] = std::move(message);
}

void InMemoryDisplay::fail_calls(DisplayCall call, std::optional<std::string> message) {
  scripts_[index(call)].every = std::move(message);
}

void InMemoryDisplay::hang_call(DisplayCall call, int nth) {
  scripts_[index(call)].hangs[calls(call) + nth] = true;
}

void InMemoryDisplay::forget_writes() {
  writes_.clear();
  for (auto& client : clients_) {
    client->writes.clear();
  }
}

void InMemoryDisplay::forget_history() {
  forget_writes();
  // A count of 1 means only clients_ still holds the client. The lambda takes a reference because
  // a copy would raise the count. Call counters stay, so scripted call numbers remain valid.
  std::erase_if(clients_, [](const auto& client) { return client.use_count() == 1; });
  connect_timeouts_.clear();
  scans_.clear();
}

// Only clears the flags: calls in flight go on, and a later connect on the same client can set its
// flag again.
void InMemoryDisplay::drop_link() {
  for (auto& client : clients_) {
    client->is_connected_ = false;
  }
}

}  // namespace quavir_agent::ble
