#include "ble/simulated.hpp"

#include <stdexcept>

#include "async/clock.hpp"
#include "async/event.hpp"
#include "async/timing.hpp"
#include "util/numbers.hpp"

namespace quavir_agent::ble {

FakeBleClient::FakeBleClient(InMemoryDisplay& display, std::string address_, bool from_scan_)
    : address(std::move(address_)), from_scan(from_scan_), _display(display) {}

async::Awaitable<void> FakeBleClient::connect(double timeout_seconds) {
  _display._connect_timeouts.push_back(timeout_seconds);
  co_await _display._enter(DisplayCall::connect);
  if (_display._fail_on_connect) {
    throw std::runtime_error("simulated connection failure to " + address + " after " +
                             util::format_real(timeout_seconds) + "s");
  }
  if (!_display.reachable) {
    throw std::runtime_error("Device not found");
  }
  _is_connected = true;
}

async::Awaitable<void> FakeBleClient::disconnect() {
  _is_connected = false;  // gone even when the platform reports a failure
  co_await _display._enter(DisplayCall::disconnect);
}

async::Awaitable<void> FakeBleClient::write(std::string characteristic_uuid, Bytes data,
                                            bool with_response) {
  co_await _display._enter(DisplayCall::write);
  if (_display._fail_on_write) {
    throw std::runtime_error("simulated write failure to " + characteristic_uuid);
  }
  if (_display.longest_value && data.size() > *_display.longest_value) {
    throw PayloadRejected("the display takes at most " + std::to_string(*_display.longest_value) +
                          " bytes");
  }
  InMemoryDisplay::TimedWrite received{characteristic_uuid, data, with_response,
                                       async::monotonic()};
  if (_display.write_fault) {
    if (auto message = _display.write_fault(received)) {
      throw std::runtime_error(*message);
    }
  }
  writes.push_back({std::move(characteristic_uuid), std::move(data), with_response});
  _display._writes.push_back(std::move(received));
  if (_display.drop_after_write) {
    _is_connected = false;
  }
}

async::Awaitable<Bytes> FakeBleClient::read(std::string characteristic_uuid) {
  co_await _display._enter(DisplayCall::read);
  if (characteristic_uuid != BATTERY_LEVEL_UUID) {
    throw std::runtime_error("the in-memory display has no readable characteristic " +
                             characteristic_uuid);
  }
  co_return _display.battery;
}

InMemoryDisplay::InMemoryDisplay(std::string address, bool fail_on_connect, bool fail_on_write)
    : _address(std::move(address)),
      _fail_on_connect(fail_on_connect),
      _fail_on_write(fail_on_write) {}

async::Awaitable<void> InMemoryDisplay::_enter(DisplayCall call) {
  auto& script = _scripts[index(call)];
  const int number = ++_calls[index(call)];
  if (script.delay > 0.0) {
    co_await async::sleep(script.delay);
  }
  if (script.hangs.erase(number) > 0) {
    async::Event never;
    co_await never.wait();
  }
  if (auto it = script.failures.find(number); it != script.failures.end()) {
    auto message = std::move(it->second);
    script.failures.erase(it);
    throw std::runtime_error(message);
  }
  if (script.every) {
    throw std::runtime_error(*script.every);
  }
}

std::shared_ptr<FakeBleClient> InMemoryDisplay::_make(const std::string& address, bool from_scan) {
  auto client = std::make_shared<FakeBleClient>(*this, address, from_scan);
  _clients.push_back(client);
  return client;
}

async::Awaitable<std::optional<DiscoveredDevice>> InMemoryDisplay::find_device(
    std::string address, double /*timeout_seconds*/) {
  co_await _enter(DisplayCall::find);
  if (!reachable || !advertising || address != _address) {
    co_return std::nullopt;
  }
  co_return DiscoveredDevice{_address, name, rssi, nullptr};
}

async::Awaitable<std::vector<DiscoveredDevice>> InMemoryDisplay::scan(
    double seconds, std::optional<std::string> service_uuid) {
  _scans.emplace_back(seconds, service_uuid);
  co_await _enter(DisplayCall::scan);
  std::vector<DiscoveredDevice> found = other_devices;
  if (reachable && advertising) {
    found.push_back(DiscoveredDevice{_address, name, rssi, nullptr});
  }
  co_return found;
}

std::shared_ptr<PlatformClient> InMemoryDisplay::client_for(const DiscoveredDevice& device) {
  return _make(device.address, true);
}

std::shared_ptr<PlatformClient> InMemoryDisplay::client_for_address(const std::string& address) {
  return _make(address, false);
}

void InMemoryDisplay::set_delay(DisplayCall call, double seconds) {
  _scripts[index(call)].delay = seconds;
}

void InMemoryDisplay::fail_call(DisplayCall call, int nth, std::string message) {
  _scripts[index(call)].failures[calls(call) + nth] = std::move(message);
}

void InMemoryDisplay::fail_calls(DisplayCall call, std::optional<std::string> message) {
  _scripts[index(call)].every = std::move(message);
}

void InMemoryDisplay::hang_call(DisplayCall call, int nth) {
  _scripts[index(call)].hangs[calls(call) + nth] = true;
}

void InMemoryDisplay::forget_writes() {
  _writes.clear();
  for (auto& client : _clients) {
    client->writes.clear();
  }
}

void InMemoryDisplay::forget_history() {
  forget_writes();
  std::erase_if(_clients, [](const auto& client) { return client.use_count() == 1; });
  _connect_timeouts.clear();
  _scans.clear();
}

void InMemoryDisplay::drop_link() {
  for (auto& client : _clients) {
    client->_is_connected = false;
  }
}

}  // namespace quavir_agent::ble
