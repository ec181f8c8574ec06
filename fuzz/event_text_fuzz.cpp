// The event text form of any text: it is one line of valid UTF-8, whatever the bytes.

#include <cstdlib>

#include "events/models.hpp"
#include "util/utf8.hpp"

using namespace quavir_agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto formatted = events::format_text(text);
  // The search returns npos when no invalid sequence is found, so any other position is a failure.
  // Aborting makes the fuzzer report the input.
  if (util::find_invalid_utf8(formatted) != std::string_view::npos ||
      formatted.find('\n') != std::string::npos || formatted.find('\r') != std::string::npos) {
    std::abort();
  }
  // The same text goes in as a plain string and as a list element, so both kinds of value pass
  // through format_payload.
  events::Payload payload;
  payload.add("reason", std::string(text));
  payload.add("active_resources", std::vector<std::string>{std::string(text), "camera"});
  const auto line = events::format_payload(payload);
  if (util::find_invalid_utf8(line) != std::string_view::npos ||
      line.find('\n') != std::string::npos) {
    std::abort();
  }
  (void)events::parse_event_topic(text);
  return 0;
}
