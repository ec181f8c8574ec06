#include "cloud/redirects.hpp"

#include <algorithm>
#include <cctype>

namespace quavir_agent::cloud {
namespace {

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "https://host:port" of a whole URL, in lower case; empty when it is not one.
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return {};
  }
  const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
  std::string origin(url.substr(0, authority_end));
  if (origin.size() == scheme_end + 3 || origin.find('@') != std::string::npos) {
    return {};  // no host, or credentials in it: nothing the agent sends its token to
  }
  // Lower-casing keeps the length, which same_origin_redirect relies on to cut the origin out of
  // the URL.
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

// Printable ASCII without spaces: what a Location that is a plain URL holds.
bool plain(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

std::optional<std::string> same_origin_redirect(std::string_view url, const HttpAnswer& answer) {
  const auto* location = answer.header("Location");
  if (!is_redirect(answer.status) || !location || !plain(*location)) {
    return std::nullopt;
  }
  const auto origin = origin_of(url);
  if (origin.empty()) {
    return std::nullopt;
  }
  // A Location starting with "//" names a host of its own, so it is not a path on this server.
  if (location->starts_with('/') && !location->starts_with("//")) {
    return std::string(url.substr(0, origin.size())) + *location;
  }
  if (origin_of(*location) == origin) {
    return *location;
  }
  return std::nullopt;
}

// Looks only at the status, so it also describes a same-server redirect left over at the limit.
std::optional<std::string> unfollowed_redirect(const HttpAnswer& answer) {
  if (!is_redirect(answer.status)) {
    return std::nullopt;
  }
  const auto* location = answer.header("Location");
  if (!location || location->empty()) {
    return "HTTP " + std::to_string(answer.status) + " without a Location";
  }
  return "HTTP " + std::to_string(answer.status) + " to " + *location;
}

async::Awaitable<HttpAnswer> request_following_redirects(HttpSession& session,
                                                         HttpRequest request) {
  for (int followed = 0;; ++followed) {
    const auto url = request.url;
    // The session consumes its copy; the original's method, headers and body are needed for the
    // next hop.
    HttpRequest sent = request;
    auto answer = co_await session.request(std::move(sent));
    // With a limit of 3, the fourth answer is returned as it is, even if it redirects again.
    auto next = followed < MAX_REDIRECTS ? same_origin_redirect(url, answer) : std::nullopt;
    if (!next) {
      co_return answer;
    }
    if (answer.status == 303 ||
        ((answer.status == 301 || answer.status == 302) && request.method != "GET")) {
      request.method = "GET";
      request.json_body.reset();
    }
    request.url = std::move(*next);
  }
}

}  // namespace quavir_agent::cloud
