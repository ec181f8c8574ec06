#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ble/client.hpp"
#include "ble/platform.hpp"

namespace quavir_agent::ble {

/// One write that the in-memory display accepted.
struct RecordedWrite {
  std::string characteristic_uuid;
  Bytes payload;
  bool response;

  bool operator==(const RecordedWrite&) const = default;
};

/// An in-memory display in the place of the platform's client: records every write it accepts,
/// and fails every connect or every write when told to. It has nothing to read.
class FakeBleClient final : public PlatformClient {
 public:
  explicit FakeBleClient(std::string address, bool fail_on_connect = false,
                         bool fail_on_write = false);

  bool is_connected() const override { return _is_connected; }
  async::Awaitable<void> connect(double timeout_seconds = 10.0) override;
  async::Awaitable<void> disconnect() override;
  /// Accepted whether or not the client is connected.
  async::Awaitable<void> write(std::string characteristic_uuid, Bytes data,
                               bool with_response = true) override;
  async::Awaitable<Bytes> read(std::string characteristic_uuid) override;

  const std::string address;
  const bool fail_on_connect;
  const bool fail_on_write;
  std::vector<RecordedWrite> writes;

 private:
  bool _is_connected = false;
};

using FakeClientList = std::vector<std::shared_ptr<FakeBleClient>>;

/// A client factory making a new FakeBleClient per call, and the list it appends each one to.
std::pair<BleClient::ClientFactory, std::shared_ptr<FakeClientList>> build_fake_client_factory(
    bool fail_on_connect = false, bool fail_on_write = false);

}  // namespace quavir_agent::ble
