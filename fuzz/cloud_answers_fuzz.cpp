// The cloud answer readers on any status, headers and body:
//   status \0 header-name \0 header-value \0 … \0 body
// Each reader either reads the answer or refuses it with its own error.

#include <cstdlib>

#include <boost/json/object.hpp>

#include "cloud/api.hpp"
#include "fields.hpp"

using namespace quavir_agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Fields fields(data, size);
  cloud::HttpAnswer answer;
  const auto status = fields.next();
  answer.status = status.empty() ? 200 : static_cast<unsigned char>(status[0]) + 100;
  // Up to four headers, then the rest is the body.
  for (int i = 0; i < 4 && !fields.done(); ++i) {
    const auto name = fields.next();
    const auto value = fields.next();
    answer.headers.emplace_back(std::string(name), std::string(value));
  }
  answer.body = std::string(fields.next());
  while (!fields.done()) {
    answer.body += '\0';
    answer.body += fields.next();
  }

  try {
    (void)cloud::read_object(answer);
  } catch (const cloud::UnreadableAnswer&) {
  }
  try {
    (void)cloud::read_live_status(answer);
  } catch (const cloud::UnreadableAnswer&) {
  }
  try {
    (void)cloud::read_remote_ble_settings(answer);
  } catch (const cloud::UnreadableAnswer&) {
  } catch (const config::ValidationError&) {
  }
  try {
    const auto pairing = cloud::read_pairing_status(answer);
    if (pairing.status != "approved" && !pairing.token.empty()) {
      std::abort();  // a token is only ever taken from an approval
    }
  } catch (const cloud::UnreadableAnswer&) {
  }
  if (const auto wait = cloud::retry_after_seconds(answer); wait && !(wait->count() >= 0)) {
    std::abort();
  }
  return 0;
}
