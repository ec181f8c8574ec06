// Redirects of the agent's requests: followed on the same server only, a few at most, so that the
// token in the session's headers goes to no other server.

#include "cloud/redirects.hpp"

#include <gtest/gtest.h>

#include "scripted_cloud.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::cloud {
namespace {

HttpAnswer redirect(int status, std::string location) {
  return {status, {{"Location", std::move(location)}}, ""};
}

TEST(Redirects, OnlyOnTheSameServerAreFollowed) {
  const std::string url = "https://api.test:8443/api/v1/agent/live-status";
  struct Case {
    HttpAnswer answer;
    std::optional<std::string> followed;
  };
  const Case cases[] = {
      {redirect(301, "https://api.test:8443/api/v2/agent/live-status"),
       "https://api.test:8443/api/v2/agent/live-status"},
      {redirect(308, "HTTPS://API.TEST:8443/x"), "HTTPS://API.TEST:8443/x"},
      {redirect(302, "/api/v2/agent/live-status?x=1"),
       "https://api.test:8443/api/v2/agent/live-status?x=1"},
      {redirect(307, "https://api.test/x"), std::nullopt},        // another port
      {redirect(303, "http://api.test:8443/x"), std::nullopt},    // another scheme
      {redirect(301, "https://evil.test:8443/x"), std::nullopt},  // another host
      {redirect(301, "https://api.test:8443@evil.test/x"), std::nullopt},
      {redirect(301, "//evil.test/x"), std::nullopt},  // a network path
      {redirect(301, "x"), std::nullopt},              // a relative path
      {redirect(301, "/x y"), std::nullopt},           // not a plain URL
      {redirect(300, "/x"), std::nullopt},             // not a redirect
      {HttpAnswer{302, {}, ""}, std::nullopt},         // no Location
      {redirect(200, "/x"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto* location = c.answer.header("Location");
    SCOPED_TRACE(location ? *location : std::string("none"));
    EXPECT_EQ(same_origin_redirect(url, c.answer), c.followed);
  }
  EXPECT_EQ(unfollowed_redirect(redirect(301, "https://evil.test/x")),
            "HTTP 301 to https://evil.test/x");
  EXPECT_EQ(unfollowed_redirect(HttpAnswer{302, {}, ""}), "HTTP 302 without a Location");
  EXPECT_EQ(unfollowed_redirect(HttpAnswer{200, {}, ""}), std::nullopt);
}

// Followed with the session's headers, a 303 as a GET without its body, at most three times; a
// redirect elsewhere comes back as it is.
TEST(Redirects, AreFollowedAFewTimesAndNeverElsewhere) {
  testing::VirtualLoop loop;
  testing::ScriptedCloud cloud;
  cloud.answer("/agent/presence", {{303, "", {{"Location", "/api/v1/agent/moved"}}}});
  cloud.answer("/agent/moved", {{200, "{}"}});
  cloud.answer("/agent/loop", {{302, "", {{"Location", "/api/v1/agent/loop"}}}});
  cloud.answer("/agent/away", {{301, "", {{"Location", "https://evil.test/agent/x"}}}});
  auto session = cloud.factory()({{"x-agent-key", "token"}});
  auto send = [&](std::string method, std::string path, std::optional<std::string> body) {
    HttpRequest request{std::move(method), "https://api.test/api/v1" + path, {}, std::move(body)};
    return loop.run(request_following_redirects(*session, std::move(request)));
  };
  EXPECT_EQ(send("POST", "/agent/presence", "{\"status\": \"busy\"}").status, 200);
  ASSERT_EQ(cloud.requests.size(), 2u);
  EXPECT_EQ(cloud.requests[1].method, "GET");
  EXPECT_EQ(cloud.requests[1].url, "https://api.test/api/v1/agent/moved");
  EXPECT_EQ(cloud.requests[1].body, std::nullopt);

  EXPECT_EQ(send("GET", "/agent/loop", std::nullopt).status, 302);
  EXPECT_EQ(cloud.requests_to("/agent/loop").size(), 4u);  // the request and three redirects

  EXPECT_EQ(send("GET", "/agent/away", std::nullopt).status, 301);
  for (const auto& seen : cloud.requests) {
    EXPECT_EQ(seen.url.find("evil"), std::string::npos) << seen.url;
  }
}

}  // namespace
}  // namespace quavir_agent::cloud
