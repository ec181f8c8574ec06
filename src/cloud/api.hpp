#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "async/clock.hpp"
#include "config/settings.hpp"
#include "domain/live_status.hpp"
#include "domain/manual_status.hpp"

namespace quavir_agent::cloud {

/// The header that carries the agent token.
inline constexpr std::string_view AGENT_KEY_HEADER = "x-agent-key";

/// The endpoints, appended to the base URL.
inline constexpr std::string_view CONFIG_PATH = "/agent/config";
inline constexpr std::string_view PAIR_REGISTER_PATH = "/agent/pair/register";
inline constexpr std::string_view PAIR_STATUS_PATH = "/agent/pair/status";
inline constexpr std::string_view LIVE_STATUS_PATH = "/agent/live-status";
inline constexpr std::string_view PRESENCE_PATH = "/agent/presence";
inline constexpr std::string_view BATTERY_PATH = "/agent/battery";

/// One HTTP answer, as the readers below see it.
struct HttpAnswer {
  int status = 0;
  /// In the order received; names are compared without regard to case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The value of the first header of that name, or null.
  const std::string* header(std::string_view name) const noexcept;
};

/// An answer whose body does not hold what its endpoint promises: not text in a known charset,
/// not JSON, not a JSON object, or a member of a kind the endpoint does not allow.
class UnreadableAnswer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The base URL followed by `path`, by plain concatenation: nothing is added or removed.
std::string endpoint_url(std::string_view base_url, std::string_view path);

/// The pairing status URL: the endpoint with the query string `?code=<code>` (the code's
/// alphabet needs no escaping).
std::string pair_status_url(std::string_view base_url, std::string_view code);

/// The request bodies: one JSON object each, UTF-8.
std::string register_body(std::string_view code);
/// The presence report: {"status": "busy"|"free"} from the hardware alone, and while the person
/// has set a status by hand, "manual": {"status", "text" (null: none), "until" (UTC, ISO 8601;
/// null: until changed)}.
std::string presence_body(bool busy, const std::optional<domain::ManualStatus>& manual = {});
std::string battery_body(int level);

/// A member is false-like when it is absent (null pointer), null, false, 0, the empty text, an
/// empty array or an empty object.
bool is_false_like(const boost::json::value* member) noexcept;

/// The JSON object in the answer's body. The body is text in the charset the answer names
/// (UTF-8 when it names none; ISO-8859-1 is also understood) and is read as JSON whatever media
/// type the answer declares: dashboards and proxies label JSON loosely. Throws UnreadableAnswer.
boost::json::object read_object(const HttpAnswer& answer);

/// The live status of a 200 answer of /agent/live-status: `busy` and `upcoming` by the
/// false-like rule; `payload` absent when false-like, the text when it is text, and any other
/// value makes the answer unreadable. Throws UnreadableAnswer.
domain::LiveStatus read_live_status(const HttpAnswer& answer);

/// The display settings of an answer of /agent/config: none unless the status is 200 and the
/// nested object `ble` holds a non-empty `deviceAddress` and `characteristicUuid`; `encoding`,
/// `payloadBusy` and `payloadFree` are read from the top level. A payload that is not text is
/// taken in its JSON text form (the number 7 gives "7", true gives "true"). Throws
/// UnreadableAnswer, or config::ValidationError for values the display settings refuse.
std::optional<config::BleSettings> read_remote_ble_settings(const HttpAnswer& answer);

/// What /agent/pair/status says: `status` ("pending" when absent or not text) and, only when it
/// is "approved", `token` (empty when absent or not text).
struct PairingStatus {
  std::string status = "pending";
  std::string token;

  bool operator==(const PairingStatus&) const = default;
};
/// Throws UnreadableAnswer.
PairingStatus read_pairing_status(const HttpAnswer& answer);

/// The wait that the "Retry-After" header of a 401, 429 or 503 asks for: its value when it is one
/// or more ASCII digits and nothing else (huge values saturate), nullopt for any other form or
/// none. The caller keeps it within its own bounds (0 is read as 0).
std::optional<async::Seconds> retry_after_seconds(const HttpAnswer& answer);

}  // namespace quavir_agent::cloud
