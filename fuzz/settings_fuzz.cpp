// The settings file's reader, and its round trip: a file that loads is written out and loads
// again to the same record.

#include <cstdlib>
#include <cstring>

#include <boost/json/value.hpp>

#include "config/json_reader.hpp"
#include "config/settings.hpp"
#include "config/settings_file.hpp"
#include "util/utf8.hpp"

using namespace quavir_agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The store refuses a file with a byte-order mark or bytes that are not UTF-8 before it reads
  // any JSON (the reader relies on it); such files are damaged, not settings.
  if (text.starts_with("\xEF\xBB\xBF") || util::find_invalid_utf8(text) != std::string_view::npos) {
    return 0;
  }
  config::AppSettings settings;
  try {
    settings = config::app_settings_from_json(config::parse_json(text));
  } catch (const config::JsonSyntaxError&) {
    return 0;
  } catch (const config::ValidationError&) {
    return 0;
  }
  for (const std::string_view newline : {"\n", "\r\n"}) {
    const auto written = config::to_settings_text(settings, newline);
    const auto again = config::app_settings_from_json(config::parse_json(written));
    if (!(again == settings)) {
      std::abort();  // the file the agent writes reads back differently
    }
    if (config::to_settings_text(again, newline) != written) {
      std::abort();  // writing is not stable
    }
  }
  return 0;
}
