#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "async/asio.hpp"
#include "cloud/api.hpp"

namespace quavir_agent::cloud {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// One request of the agent API.
struct HttpRequest {
  std::string method;  // "GET", "POST", "PATCH"
  std::string url;     // the whole URL, query included
  Headers headers;     // sent after the session's default headers
  /// A JSON object's text, sent with "Content-Type: application/json" unless a header sets it.
  std::optional<std::string> json_body;
};

/// Any failure of the HTTP client itself: an invalid URL, name resolution, a refused or reset
/// connection, TLS, the time limit, a malformed answer. Its message is one line that names the
/// host and what failed, never a header's value.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A client that keeps its connections and default headers between its requests. Used by one
/// task at a time, on the event loop's thread.
class HttpSession {
 public:
  virtual ~HttpSession() = default;

  /// Sends `request` and gives the answer, body included, within 5 s in total; throws
  /// TransportError. Cancelling the wait ends the request at once and drops its connection.
  virtual async::Awaitable<HttpAnswer> request(HttpRequest request) = 0;
};

}  // namespace quavir_agent::cloud
