#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cloud/http.hpp"

namespace quavir_agent::cloud {

/// The most redirects one request follows.
inline constexpr int MAX_REDIRECTS = 3;

/// Where a redirect (301, 302, 303, 307, 308) of a request for `url` may be followed: its
/// Location, when that is on the same scheme, host and port (a whole URL, or a path on the same
/// server). None for any other answer, a Location elsewhere, or one that is not a plain URL.
std::optional<std::string> same_origin_redirect(std::string_view url, const HttpAnswer& answer);

/// A redirect that was not followed, in words for the log and the status: "HTTP 301 to
/// https://elsewhere.example/…", "HTTP 302 without a Location"; none when `answer` is no redirect.
std::optional<std::string> unfollowed_redirect(const HttpAnswer& answer);

/// Sends `request` over `session`, following up to MAX_REDIRECTS redirects on the same server,
/// and gives the last answer: the session's headers (the agent's token) go to no other server. A
/// 303, or a 301 or 302 of anything but GET, is followed with a GET without a body, as browsers
/// do; the others keep the method and the body.
async::Awaitable<HttpAnswer> request_following_redirects(HttpSession& session, HttpRequest request);

}  // namespace quavir_agent::cloud
