// The display payload's decoder: encoding \0 value. A hex text that decodes encodes back to the
// same digits (in lower case); any bytes encode to hex that decodes back to them.

#include <algorithm>
#include <cstdlib>

#include "ble/protocol.hpp"
#include "fields.hpp"

using namespace quavir_agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Fields fields(data, size);
  const auto encoding = fields.next();
  const auto value = fields.next();

  if (const auto bytes = ble::from_hex(value)) {
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ble::to_hex(*bytes) != lower) {
      std::abort();
    }
  }
  const auto raw = ble::to_bytes(value);
  if (ble::from_hex(ble::to_hex(raw)) != raw) {
    std::abort();
  }
  try {
    (void)ble::encode_payload(value, encoding);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
