#include "ble/simulated.hpp"

#include <stdexcept>

#include "util/numbers.hpp"

namespace quavir_agent::ble {

FakeBleClient::FakeBleClient(std::string address_, bool fail_on_connect_, bool fail_on_write_)
    : address(std::move(address_)),
      fail_on_connect(fail_on_connect_),
      fail_on_write(fail_on_write_) {}

async::Awaitable<void> FakeBleClient::connect(double timeout_seconds) {
  if (fail_on_connect) {
    throw std::runtime_error("simulated connection failure to " + address + " after " +
                             util::format_real(timeout_seconds) + "s");
  }
  _is_connected = true;
  co_return;
}

async::Awaitable<void> FakeBleClient::disconnect() {
  _is_connected = false;
  co_return;
}

async::Awaitable<void> FakeBleClient::write(std::string characteristic_uuid, Bytes data,
                                            bool with_response) {
  if (fail_on_write) {
    throw std::runtime_error("simulated write failure to " + characteristic_uuid);
  }
  writes.push_back({std::move(characteristic_uuid), std::move(data), with_response});
  co_return;
}

async::Awaitable<Bytes> FakeBleClient::read(std::string characteristic_uuid) {
  throw std::runtime_error("the in-memory display has no readable characteristic " +
                           characteristic_uuid);
  co_return Bytes{};
}

std::pair<BleClient::ClientFactory, std::shared_ptr<FakeClientList>> build_fake_client_factory(
    bool fail_on_connect, bool fail_on_write) {
  auto made = std::make_shared<FakeClientList>();
  BleClient::ClientFactory factory = [made, fail_on_connect,
                                      fail_on_write](const std::string& address) {
    auto client = std::make_shared<FakeBleClient>(address, fail_on_connect, fail_on_write);
    made->push_back(client);
    return std::shared_ptr<PlatformClient>(client);
  };
  return {std::move(factory), std::move(made)};
}

}  // namespace quavir_agent::ble
