/*
 * Lets code that talks to BLE displays or starts programs be tested without a radio or real
 * processes. A test sets the public fields to script the answers and reads the counters and
 * records afterwards. FakeCentral hands out clients of one FakeDisplay; they share its script and
 * records through a reference, while each has its own connected flag, so the display must outlive
 * the central and its clients. Once started, the coroutines run to their end or throw without
 * waiting, whatever time limit they are given.
 */
#pragma once

// Scriptable stand-ins for the platform's BLE facility and process runner.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/clock.hpp"
#include "async/process.hpp"
#include "ble/platform.hpp"

namespace quavir_agent::testing {

/// A display as seen over the air: reachable or not, answering writes and reads as scripted.
/// Every client made for it shares this state.
struct FakeDisplay {
  // One write as it was asked for. write_fault sees it before it is recorded, so a fault can
  // depend on the characteristic, the bytes or the time.
  struct Write {
    std::string uuid;
    ble::Bytes data;
    bool with_response;
    double at;  // seconds on the monotonic clock
  };

  // Looked at only by connect(): setting it to false leaves links that are already up as they are,
  // which is what drop_link() is for.
  bool reachable = true;
  /// Returns a failure message for a write that must fail.
  std::function<std::optional<std::string>(const Write&)> write_fault;
  std::optional<std::string> disconnect_failure;
  // 0x64 is 100, a full battery in percent. Without a value a read gives empty bytes, not an
  // error.
  std::optional<ble::Bytes> battery = ble::Bytes{0x64};
  std::optional<std::string> read_failure;

  std::vector<Write> writes;  // successful ones, in order
  // Counts writes without a link as well as those that write_fault refused.
  int failed_writes = 0;
  int connect_attempts = 0;
  int reads = 0;
  std::vector<double> connect_timeouts;

  class Client;
  // Weak, so that the display does not keep a client alive once its user has let it go. Entries of
  // clients that are gone stay in the list, and drop_link() skips them.
  std::vector<std::weak_ptr<Client>> clients;

  /// The link is lost without a disconnect (the display switched off or rebooted).
  void drop_link();
  std::shared_ptr<ble::PlatformClient> make_client();
};

class FakeDisplay::Client final : public ble::PlatformClient {
 public:
  explicit Client(FakeDisplay& display) : display_(display) {}

  bool is_connected() const override { return connected; }

  async::Awaitable<void> connect(double timeout_seconds) override {
    // Counted and noted before the check of reachable, so failed attempts are in both records too.
    ++display_.connect_attempts;
    display_.connect_timeouts.push_back(timeout_seconds);
    if (!display_.reachable) {
      throw std::runtime_error("Device not found");
    }
    connected = true;
    co_return;
  }

  async::Awaitable<void> disconnect() override {
    // Cleared before the scripted failure is thrown: the link is down even when the disconnect
    // reports an error.
    connected = false;
    if (display_.disconnect_failure) {
      throw std::runtime_error(*display_.disconnect_failure);
    }
    co_return;
  }

  async::Awaitable<void> write(std::string uuid, ble::Bytes data, bool with_response) override {
    Write w{std::move(uuid), std::move(data), with_response, async::monotonic()};
    // Without a link the write fails before write_fault is asked, so a script that counts its
    // calls does not see this one.
    if (!connected) {
      ++display_.failed_writes;
      throw std::runtime_error("Not connected");
    }
    if (display_.write_fault) {
      if (auto message = display_.write_fault(w)) {
        ++display_.failed_writes;
        throw std::runtime_error(*message);
      }
    }
    display_.writes.push_back(std::move(w));
    co_return;
  }

  async::Awaitable<ble::Bytes> read(std::string uuid) override {
    ++display_.reads;
    if (display_.read_failure) {
      throw std::runtime_error(*display_.read_failure);
    }
    // The standard Battery Level characteristic, the only one that can be read here.
    if (uuid != "00002a19-0000-1000-8000-00805f9b34fb") {
      throw std::runtime_error("unknown characteristic");
    }
    co_return display_.battery.value_or(ble::Bytes{});
  }

  // Public so that drop_link() can clear it from outside, without a call to disconnect().
  bool connected = false;

 private:
  FakeDisplay& display_;
};

inline void FakeDisplay::drop_link() {
  for (auto& weak : clients) {
    if (auto c = weak.lock()) {
      c->connected = false;
    }
  }
}

inline std::shared_ptr<ble::PlatformClient> FakeDisplay::make_client() {
  auto client = std::make_shared<Client>(*this);
  clients.push_back(client);
  return client;
}

/// A BLE central whose scan finds what the test says.
class FakeCentral final : public ble::BleCentral {
 public:
  explicit FakeCentral(FakeDisplay& display) : display_(display) {}

  std::optional<ble::DiscoveredDevice> found;
  // Makes find_device() throw; scan() does not look at it.
  std::optional<std::string> scan_failure;
  std::vector<ble::DiscoveredDevice> scan_result;
  int finds = 0;
  // Counts client_for() only; clients made by address are not in it.
  int clients_for_found = 0;
  std::vector<std::pair<double, std::optional<std::string>>> scans;

  async::Awaitable<std::optional<ble::DiscoveredDevice>> find_device(std::string, double) override {
    ++finds;
    if (scan_failure) {
      throw std::runtime_error(*scan_failure);
    }
    co_return found;
  }
  async::Awaitable<std::vector<ble::DiscoveredDevice>> scan(
      double seconds, std::optional<std::string> service_uuid) override {
    scans.emplace_back(seconds, std::move(service_uuid));
    co_return scan_result;
  }
  std::shared_ptr<ble::PlatformClient> client_for(const ble::DiscoveredDevice&) override {
    ++clients_for_found;
    return display_.make_client();
  }
  std::shared_ptr<ble::PlatformClient> client_for_address(const std::string&) override {
    return display_.make_client();
  }

 private:
  FakeDisplay& display_;
};

/// A process runner that knows some programs and records every run instead of starting it.
class FakeProcessRunner final : public async::ProcessRunner {
 public:
  struct Run {
    std::vector<std::string> argv;
    bool captured;
    double at;
  };

  // Used by find_program() alone: run() also takes programs that are not listed here.
  std::map<std::string, std::filesystem::path> programs;
  std::vector<Run> runs;
  std::optional<std::string> start_failure;
  std::function<async::ProcessResult(const std::vector<std::string>&)> answer;

  std::optional<std::filesystem::path> find_program(std::string_view name) const override {
    auto it = programs.find(std::string(name));
    return it == programs.end() ? std::nullopt : std::optional(it->second);
  }
  async::Awaitable<async::ProcessResult> run(std::vector<std::string> argv,
                                             async::ProcessOptions options) override {
    // Recorded before start_failure is checked, so a run that could not start is listed as well.
    // The arguments are copied because answer still needs them.
    runs.push_back({argv, options.capture_output, async::monotonic()});
    if (start_failure) {
      throw std::runtime_error(*start_failure);
    }
    co_return answer ? answer(argv) : async::ProcessResult{};
  }
};

}  // namespace quavir_agent::testing
