// The "Retry-After" reader: a wait only for one or more ASCII digits and nothing else, never
// negative, never NaN: the number's own value, up to the reader's ceiling of 10^9 s.

#include <algorithm>
#include <cstdlib>

#include "cloud/api.hpp"

using namespace quavir_agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  cloud::HttpAnswer answer;
  answer.status = 401;
  answer.headers = {{"retry-after", value}};
  const auto wait = cloud::retry_after_seconds(answer);
  const bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
  if (wait.has_value() != digits) {
    std::abort();
  }
  if (wait && !(wait->count() >= 0)) {
    std::abort();
  }
  if (wait && value.size() <= 15 &&
      wait->count() != std::min(1e9, static_cast<double>(std::stoull(value)))) {
    std::abort();
  }
  return 0;
}
