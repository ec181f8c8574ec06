#include "cloud/https_session.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <thread>

#include <boost/beast/core/detail/base64.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "async/task.hpp"
#include "log/logging.hpp"
#include "loopback_cloud.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::cloud {
namespace {

namespace json = boost::json;
using testing::LoopbackCloud;
using testing::TestAuthority;

// Runs `work` on `loop`, on real time, and gives its result or throws its failure.
template <class T>
T run_now(asio::io_context& loop, async::Awaitable<T> work) {
  loop.restart();
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(loop, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) {
      result = std::move(value);
    }
  });
  loop.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return std::move(*result);
}

// The authority and the server certificates are made once for the whole suite.
class HttpsSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    authority_ = new TestAuthority();
    localhost_ = authority_->server_for("localhost");
    otherhost_ = authority_->server_for("otherhost");
  }
  static void TearDownTestSuite() {
    delete authority_;
    authority_ = nullptr;
  }

  LoopbackCloud::Options serving(
      const std::pair<std::filesystem::path, std::filesystem::path>& identity) {
    LoopbackCloud::Options options;
    options.certificate = identity.first;
    options.key = identity.second;
    return options;
  }
  TlsTrust trust() const { return {authority_->certificate()}; }

  // Sends GET requests for `path` with one session and gives the answers.
  std::vector<HttpAnswer> get(HttpSession& session, const std::string& url, int times) {
    return run_now(
        loop_,
        [](HttpSession& s, std::string u, int n) -> async::Awaitable<std::vector<HttpAnswer>> {
          std::vector<HttpAnswer> answers;
          for (int i = 0; i < n; ++i) {
            HttpRequest request{"GET", u, {}, std::nullopt};  // no braces inside co_await (g++ 12)
            answers.push_back(co_await s.request(std::move(request)));
          }
          co_return answers;
        }(session, url, times));
  }

  // Sends one GET for `url`: its failure's message, or "" when it was answered.
  std::string failure_of(HttpSession& session, const std::string& url) {
    try {
      get(session, url, 1);
      return "";
    } catch (const TransportError& e) {
      return e.what();
    }
  }

  asio::io_context loop_;  // the loop of every session of a test
  static inline TestAuthority* authority_ = nullptr;
  static inline std::pair<std::filesystem::path, std::filesystem::path> localhost_;
  static inline std::pair<std::filesystem::path, std::filesystem::path> otherhost_;
};

json::object live(const char* body) {
  return {
      {"/api/v1/agent/live-status", json::array{json::object{{"status", 200}, {"body", body}}}}};
}

TEST_F(HttpsSessionTest, OneConnectionServesManyRequestsWithTheDefaultHeaders) {
  LoopbackCloud cloud(serving(localhost_));
  cloud.script(live(R"({"busy": true, "payload": "In a meeting"})"));
  HttpsSession session(loop_.get_executor(), {{"x-agent-key", "secret-token"}}, trust());
  const auto url = endpoint_url(cloud.base_url(), LIVE_STATUS_PATH);
  const auto answers = get(session, url, 5);
  ASSERT_EQ(answers.size(), 5u);
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(read_live_status(a).payload, "In a meeting");
  }
  EXPECT_EQ(cloud.connections(), 1);
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].at("path").as_string(), "/api/v1/agent/live-status");
  EXPECT_EQ(requests[0].at("headers").at("x-agent-key").as_string(), "secret-token");
  EXPECT_EQ(requests[0].at("headers").at("host").as_string(),
            cloud.base_url().substr(8, cloud.base_url().find("/api") - 8));
}

// An answer larger than any of the agent's is refused before it is read; one just under the
// limit is read whole.
TEST_F(HttpsSessionTest, AnAnswerLargerThanAnyOfTheAgentsIsNotRead) {
  LoopbackCloud cloud(serving(localhost_));
  auto body = [](std::size_t pad) {
    return R"({"busy": true, "pad": ")" + std::string(pad, 'x') + R"("})";
  };
  cloud.script({{"/api/v1/agent/live-status",
                 json::array{json::object{{"status", 200}, {"body", body(60 * 1024)}},
                             json::object{{"status", 200}, {"body", body(65 * 1024)}}}}});
  HttpsSession session(loop_.get_executor(), {}, trust());
  const auto url = endpoint_url(cloud.base_url(), LIVE_STATUS_PATH);
  const auto read = get(session, url, 1);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(read_live_status(read[0]).busy);
  try {
    get(session, url, 1);
    ADD_FAILURE() << "an answer over 64 KiB was read";
  } catch (const TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("body limit exceeded"), std::string::npos) << e.what();
  }
}

TEST_F(HttpsSessionTest, JsonBodyAndRequestHeaders) {
  LoopbackCloud cloud(serving(localhost_));
  cloud.script({{"/api/v1/agent/battery", json::array{json::object{{"status", 204}}}}});
  HttpsSession session(loop_.get_executor(), {}, trust());
  HttpRequest request{"PATCH",
                      endpoint_url(cloud.base_url(), BATTERY_PATH),
                      {{"x-agent-key", "k"}},
                      battery_body(87)};
  const auto answer = run_now(loop_, session.request(request));
  EXPECT_EQ(answer.status, 204);
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("method").as_string(), "PATCH");
  EXPECT_EQ(requests[0].at("body").as_string(), R"({"level":87})");
  EXPECT_EQ(requests[0].at("headers").at("content-type").as_string(), "application/json");
  EXPECT_EQ(requests[0].at("headers").at("x-agent-key").as_string(), "k");
}

// The session keeps the bytes of its last few requests: requests that take turns on it (the poll,
// the presence reports, the battery reports) each go out as themselves, more of them than it keeps.
TEST_F(HttpsSessionTest, RequestsThatTakeTurnsOnOneSessionAreEachSentAsThemselves) {
  LoopbackCloud cloud(serving(localhost_));
  cloud.script({{"/api/v1/agent/live-status", json::array{json::object{{"status", 200}}}},
                {"/api/v1/agent/presence", json::array{json::object{{"status", 201}}}},
                {"/api/v1/agent/battery", json::array{json::object{{"status", 204}}}}});
  HttpsSession session(loop_.get_executor(), {{"x-agent-key", "k"}}, trust());
  const std::vector<HttpRequest> turns = {
      {"GET", endpoint_url(cloud.base_url(), LIVE_STATUS_PATH), {}, std::nullopt},
      {"POST", endpoint_url(cloud.base_url(), PRESENCE_PATH), {}, presence_body(true)},
      {"GET", endpoint_url(cloud.base_url(), LIVE_STATUS_PATH), {}, std::nullopt},
      {"POST", endpoint_url(cloud.base_url(), PRESENCE_PATH), {}, presence_body(false)},
      {"PATCH", endpoint_url(cloud.base_url(), BATTERY_PATH), {}, battery_body(80)},
      {"PATCH", endpoint_url(cloud.base_url(), BATTERY_PATH), {}, battery_body(79)},
      {"GET",
       endpoint_url(cloud.base_url(), LIVE_STATUS_PATH),
       {{"x-agent-key", "other"}},
       std::nullopt},
      {"POST", endpoint_url(cloud.base_url(), PRESENCE_PATH), {}, presence_body(true)},
      {"GET", endpoint_url(cloud.base_url(), LIVE_STATUS_PATH), {}, std::nullopt},
  };
  const auto answers = run_now(
      loop_,
      [](HttpSession& s, std::vector<HttpRequest> all) -> async::Awaitable<std::vector<int>> {
        std::vector<int> statuses;
        for (auto& request : all) {
          const auto answer = co_await s.request(std::move(request));
          statuses.push_back(answer.status);
        }
        co_return statuses;
      }(session, turns));
  EXPECT_EQ(answers, (std::vector<int>{200, 201, 200, 201, 204, 204, 200, 201, 200}));
  const auto sent = cloud.requests();
  ASSERT_EQ(sent.size(), turns.size());
  for (std::size_t i = 0; i < turns.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].at("method").as_string(), turns[i].method);
    EXPECT_EQ(turns[i].url.substr(turns[i].url.find("/api")), sent[i].at("path").as_string());
    EXPECT_EQ(sent[i].at("body").as_string(), turns[i].json_body.value_or(""));
    EXPECT_EQ(sent[i].at("headers").at("x-agent-key").as_string(), i == 6 ? "other" : "k");
  }
  EXPECT_EQ(cloud.connections(), 1);
}

TEST_F(HttpsSessionTest, ConnectionTheServerClosedWhileIdleIsReplaced) {
  auto options = serving(localhost_);
  options.idle_close_seconds = 0.2;
  LoopbackCloud cloud(options);
  cloud.script(live(R"({"busy": false})"));
  HttpsSession session(loop_.get_executor(), {}, trust());
  const auto url = endpoint_url(cloud.base_url(), LIVE_STATUS_PATH);
  get(session, url, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto answers = get(session, url, 1);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(cloud.connections(), 2);
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 2u);  // nothing was sent twice
  // The new connection resumed the TLS session of the one before it: no full handshake.
  EXPECT_FALSE(requests[0].at("resumed").as_bool());
  EXPECT_TRUE(requests[1].at("resumed").as_bool());
}

TEST_F(HttpsSessionTest, PeersThatCannotBeTrustedAreRefused) {
  struct Case {
    const char* name;
    std::pair<std::filesystem::path, std::filesystem::path> identity;
    bool trust_test_authority;
  };
  const Case cases[] = {
      {"certificate for another host", otherhost_, true},
      {"unknown authority", localhost_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackCloud cloud(serving(c.identity));
    cloud.script(live(R"({"busy": true})"));
    HttpsSession session(loop_.get_executor(), {{"x-agent-key", "secret-token"}},
                         c.trust_test_authority ? trust() : TlsTrust{});
    try {
      get(session, endpoint_url(cloud.base_url(), LIVE_STATUS_PATH), 1);
      ADD_FAILURE() << "trusted";
    } catch (const TransportError& e) {
      EXPECT_NE(std::string(e.what()).find("TLS with localhost:"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("secret-token"), std::string::npos);
    }
    EXPECT_TRUE(cloud.requests().empty());
  }
}

TEST_F(HttpsSessionTest, PlainHttpOnLoopbackAndGarbage) {
  LoopbackCloud::Options options;
  options.plain = true;
  LoopbackCloud cloud(options);
  cloud.script({{"/api/v1/agent/live-status",
                 json::array{json::object{{"status", 200}, {"garbage", 1 << 15}}}}});
  HttpsSession session(loop_.get_executor(), {}, trust());
  const auto answers = get(session, endpoint_url(cloud.base_url("127.0.0.1"), LIVE_STATUS_PATH), 1);
  EXPECT_EQ(answers[0].body.size(), 1u << 15);
  EXPECT_THROW(read_live_status(answers[0]), UnreadableAnswer);
}

// A numeric address needs no name lookup: no resolver thread is started for it, while a name
// starts one (which shows that the count sees it).
TEST_F(HttpsSessionTest, NumericAddressStartsNoResolverThread) {
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  LoopbackCloud::Options options;
  options.plain = true;
  LoopbackCloud cloud(options);
  cloud.script(live(R"({"busy": true})"));
  HttpsSession session(loop_.get_executor(), {}, trust());
  const auto before = threads();
  get(session, endpoint_url(cloud.base_url("127.0.0.1"), LIVE_STATUS_PATH), 2);
  EXPECT_EQ(threads(), before);
  HttpsSession by_name(loop_.get_executor(), {}, trust());
  get(by_name, endpoint_url(cloud.base_url("localhost"), LIVE_STATUS_PATH), 1);
  EXPECT_GT(threads(), before);  // the resolver's (and, under ThreadSanitizer, its own)
}

// 100 Continue and 103 Early Hints come before the answer: they are passed over, and the
// connection serves the next request as usual.
TEST_F(HttpsSessionTest, InterimAnswersArePassedOver) {
  LoopbackCloud cloud(serving(localhost_));
  cloud.script({{"/api/v1/agent/live-status",
                 json::array{json::object{{"status", 200},
                                          {"interim", json::array{100, 103, 103}},
                                          {"body", R"({"busy": true})"}},
                             json::object{{"status", 200}, {"body", R"({"busy": false})"}}}}});
  HttpsSession session(loop_.get_executor(), {}, trust());
  const auto answers = get(session, endpoint_url(cloud.base_url(), LIVE_STATUS_PATH), 2);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body, R"({"busy": true})");
  EXPECT_EQ(answers[1].body, R"({"busy": false})");
  EXPECT_EQ(cloud.connections(), 1);
}

TEST_F(HttpsSessionTest, FailuresOfTheTransport) {
  HttpsSession session(loop_.get_executor(), {}, trust());
  const char* urls[] = {"not a url", "ftp://localhost/x", "https://127.0.0.1:1/api"};
  for (const char* url : urls) {
    EXPECT_THROW(get(session, url, 1), TransportError) << url;
  }
}

TEST_F(HttpsSessionTest, ServerThatNeverAnswersFailsAtTheTimeLimit) {
  LoopbackCloud cloud(serving(localhost_));
  cloud.script({{"/api/v1/agent/live-status", json::array{json::object{{"hang", true}}}}});
  HttpsSession session(loop_.get_executor(), {}, trust());
  const auto started = std::chrono::steady_clock::now();
  try {
    get(session, endpoint_url(cloud.base_url(), LIVE_STATUS_PATH), 1);
    ADD_FAILURE() << "answered";
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(), "no answer within 5 s");
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(7));
}

// A request over a kept-alive connection has a time limit of its own (not the connection's
// opening's), on the loop's clock: here a virtual one, moved past the limit once the request is
// out.
TEST_F(HttpsSessionTest, AKeptAliveConnectionThatStopsAnsweringFailsAtTheTimeLimit) {
  LoopbackCloud cloud(serving(localhost_));
  cloud.script({{"/api/v1/agent/live-status",
                 json::array{json::object{{"status", 200}, {"body", json::object{{"busy", false}}}},
                             json::object{{"hang", true}}}}});
  testing::VirtualLoop loop;
  HttpsSession session(loop.executor(), {}, trust());
  const auto url = endpoint_url(cloud.base_url(), LIVE_STATUS_PATH);
  // Runs the loop in real time until `done`, for the loopback cloud's answers.
  auto run_real = [&](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) {
      loop.run_ready();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto ask = [&](std::optional<async::Task::Result>& ended) {
    return loop.spawn(
        [](HttpSession& s, std::string u) -> async::Awaitable<void> {
          HttpRequest request{"GET", std::move(u), {}, std::nullopt};
          co_await s.request(std::move(request));
        }(session, url),
        [&ended](const async::Task::Result& r) { ended = r; });
  };
  std::optional<async::Task::Result> first;
  ask(first);
  run_real([&] { return first.has_value(); });
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->outcome, async::Task::Outcome::finished);

  std::optional<async::Task::Result> second;
  ask(second);
  run_real([&] { return cloud.requests().size() == 2; });
  ASSERT_EQ(cloud.requests().size(), 2u);
  loop.advance(4.9);
  EXPECT_FALSE(second.has_value());
  loop.advance(0.2);
  run_real([&] { return second.has_value(); });
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->outcome, async::Task::Outcome::failed);
  try {
    std::rethrow_exception(second->failure);
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(), "no answer within 5 s");
  }
  EXPECT_EQ(cloud.connections(), 1);
}

TEST_F(HttpsSessionTest, CancellingARequestEndsItAtOnce) {
  LoopbackCloud cloud(serving(localhost_));
  cloud.script({{"/api/v1/agent/live-status", json::array{json::object{{"hang", true}}}}});
  HttpsSession session(loop_.get_executor(), {}, trust());
  std::optional<async::Task::Result> ended;
  auto request = [](HttpSession& s, std::string url) -> async::Awaitable<void> {
    HttpRequest get{"GET", std::move(url), {}, std::nullopt};
    co_await s.request(std::move(get));
  };
  auto task = async::Task::start(loop_.get_executor(),
                                 request(session, endpoint_url(cloud.base_url(), LIVE_STATUS_PATH)),
                                 [&](const async::Task::Result& r) { ended = r; });
  asio::steady_timer timer(loop_, std::chrono::milliseconds(300));
  std::chrono::steady_clock::time_point cancelled_at;
  timer.async_wait([&](boost::system::error_code) {
    cancelled_at = std::chrono::steady_clock::now();
    task.cancel();
  });
  loop_.run();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->outcome, async::Task::Outcome::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace quavir_agent::cloud

namespace quavir_agent::cloud {
namespace {

std::string base64(const std::string& text) {
  std::string out(boost::beast::detail::base64::encoded_size(text.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), text.data(), text.size()));
  return out;
}

// "CONNECT localhost:<port> HTTP/1.1" for the cloud at `base_url`.
std::string connect_line(const std::string& base_url) {
  const auto authority = base_url.substr(8, base_url.find("/api") - 8);
  return "CONNECT " + authority + " HTTP/1.1";
}

// Requests through the proxy share one tunnel, which carries nothing the proxy can read: the
// cloud's certificate is checked end to end, the token travels only inside TLS, and the proxy's
// credentials go to the proxy alone.
TEST_F(HttpsSessionTest, ThroughAProxyOneTunnelCarriesOnlyTls) {
  LoopbackCloud cloud(serving(localhost_));
  cloud.script(live(R"({"busy": true, "payload": "In a meeting"})"));
  testing::ConnectProxy proxy;
  ProxySettings proxies;
  proxies.https_proxy = proxy.url("office%5Cme:p%40ss%20word");
  HttpsSession session(loop_.get_executor(), {{"x-agent-key", "SECRET-TOKEN"}}, trust(), proxies);
  const auto answers = get(session, endpoint_url(cloud.base_url(), LIVE_STATUS_PATH), 3);
  for (const auto& answer : answers) {
    EXPECT_EQ(read_live_status(answer).payload, "In a meeting");
  }
  const auto tunnels = proxy.tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].at("request"), json::value(connect_line(cloud.base_url())));
  EXPECT_EQ(tunnels[0].at("proxy_authorization"),
            json::value("Basic " + base64("office\\me:p@ss word")));
  const auto carried = proxy.sent_into(1);
  EXPECT_GT(carried.size(), 200u);
  for (const char* clear : {"SECRET-TOKEN", "x-agent-key", "live-status", "p@ss"}) {
    EXPECT_EQ(carried.find(clear), std::string::npos) << clear;
  }
  EXPECT_EQ(cloud.connections(), 1);
  EXPECT_EQ(cloud.requests().size(), 3u);

  // A proxy whose tunnel leads to a server the authority did not sign is no way around the check.
  LoopbackCloud impostor(serving(otherhost_));
  impostor.script(live(R"({"busy": true})"));
  HttpsSession fooled(loop_.get_executor(), {{"x-agent-key", "SECRET-TOKEN"}}, trust(), proxies);
  EXPECT_NE(failure_of(fooled, endpoint_url(impostor.base_url(), LIVE_STATUS_PATH)).find("TLS"),
            std::string::npos);
  EXPECT_TRUE(impostor.requests().empty());
}

// Each way a proxy says no fails the request with the proxy's host and answer, is logged once as
// a WARNING however often it repeats, and never shows the proxy's password.
TEST_F(HttpsSessionTest, AProxysRefusalIsToldOnceAndFailsTheRequest) {
  LoopbackCloud cloud(serving(localhost_));
  cloud.script(live(R"({"busy": false})"));
  testing::ConnectProxy proxy;
  std::ostringstream log;
  log::configure_logging(log::Level::info, std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  ProxySettings proxies;
  proxies.https_proxy = proxy.url("me:hunter2");
  const auto url = endpoint_url(cloud.base_url(), LIVE_STATUS_PATH);
  const auto where = "The proxy 127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    json::object script;
    std::string failure;
  };
  const Case cases[] = {
      {{{"status", 407}}, where + " refused a tunnel to localhost:"},
      {{{"status", 403}}, where + " refused a tunnel to localhost:"},
      {{{"status", 502}}, where + " refused a tunnel to localhost:"},
      {{{"close", true}}, where + " gave no tunnel to localhost:"},
      {{{"require", "Basic " + base64("someone:else")}}, where + " refused a tunnel to localhost:"},
  };
  for (const auto& c : cases) {
    proxy.script(c.script);
    log.str("");
    HttpsSession session(loop_.get_executor(), {}, trust(), proxies);
    const auto first = failure_of(session, url);
    const auto second = failure_of(session, url);
    EXPECT_TRUE(first.starts_with(c.failure)) << first;
    EXPECT_EQ(first, second);
    if (const auto* status = c.script.if_contains("status")) {
      EXPECT_NE(first.find(": " + std::to_string(status->as_int64()) + " "), std::string::npos)
          << first;
    }
    const auto logged = log.str();
    EXPECT_NE(logged.find("WARNING quavir_agent.cloud " + first), std::string::npos) << logged;
    EXPECT_EQ(logged.find("WARNING", logged.find("WARNING") + 1), std::string::npos) << logged;
    EXPECT_EQ(logged.find("hunter2"), std::string::npos) << logged;
    // The next case's refusal differs from this one's, or a tunnel in between clears it.
    proxy.script({{"status", 200}});
    EXPECT_EQ(failure_of(session, url), "");
  }
  EXPECT_TRUE(cloud.requests().size() == std::size(cases));

  // A proxy nobody listens on, and a setting that cannot be used.
  const auto port = proxy.port();
  proxy.kill();
  log.str("");
  HttpsSession unreachable(loop_.get_executor(), {}, trust(), proxies);
  EXPECT_TRUE(failure_of(unreachable, url)
                  .starts_with("Cannot use the proxy: cannot connect to "
                               "the proxy 127.0.0.1:" +
                               std::to_string(port)));
  ProxySettings socks;
  socks.https_proxy = "socks5://me:hunter2@127.0.0.1:1080";
  HttpsSession unusable(loop_.get_executor(), {}, trust(), socks);
  EXPECT_EQ(failure_of(unusable, url),
            "Cannot use the proxy: the proxy that https_proxy names is a socks5:// proxy; only "
            "http:// proxies are supported");
  EXPECT_EQ(log.str().find("hunter2"), std::string::npos) << log.str();
  log::configure_logging(log::Level::info);
}

// The proxy goes away with the tunnel open: the next request finds the tunnel closed and opens a
// new one, without sending anything twice.
TEST_F(HttpsSessionTest, AProxyThatDiesMidTunnelIsReplacedByANewTunnel) {
  LoopbackCloud cloud(serving(localhost_));
  cloud.script(live(R"({"busy": false})"));
  testing::ConnectProxy proxy;
  ProxySettings proxies;
  proxies.https_proxy = proxy.url();
  HttpsSession session(loop_.get_executor(), {}, trust(), proxies);
  const auto url = endpoint_url(cloud.base_url(), LIVE_STATUS_PATH);
  get(session, url, 2);
  proxy.restart();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the close reaches the client
  EXPECT_EQ(get(session, url, 1)[0].status, 200);
  EXPECT_EQ(proxy.tunnels().size(), 2u);
  EXPECT_EQ(cloud.requests().size(), 3u);
}

TEST_F(HttpsSessionTest, NoProxyNamesTheHostsThatAreReachedDirectly) {
  LoopbackCloud cloud(serving(localhost_));
  cloud.script(live(R"({"busy": false})"));
  testing::ConnectProxy proxy;
  const auto url = endpoint_url(cloud.base_url(), LIVE_STATUS_PATH);
  const auto port =
      url.substr(url.find("localhost:") + 10, url.find("/api") - url.find("localhost:") - 10);
  struct Case {
    std::string no_proxy;
    bool tunnel;
  };
  const Case cases[] = {
      {"", true},
      {"example.com, .quavir.io", true},
      {"localhost", false},
      {"LOCALHOST:" + port, false},
      {"localhost:1", true},
      {"*", false},
  };
  std::size_t tunnels = 0;
  for (const auto& c : cases) {
    ProxySettings proxies;
    proxies.all_proxy = proxy.url();
    proxies.no_proxy = c.no_proxy;
    HttpsSession session(loop_.get_executor(), {}, trust(), proxies);
    EXPECT_EQ(get(session, url, 1)[0].status, 200) << c.no_proxy;
    tunnels += c.tunnel ? 1 : 0;
    EXPECT_EQ(proxy.tunnels().size(), tunnels) << c.no_proxy;
  }
}

// Answers as real servers give them: "Connection: close" and HTTP/1.0 answers end their
// connection, and the next request opens another without sending anything twice.
TEST_F(HttpsSessionTest, AnswersThatCloseTheirConnection) {
  LoopbackCloud cloud(serving(localhost_));
  cloud.script(
      {{"/api/v1/agent/live-status",
        json::array{json::object{{"status", 200},
                                 {"headers", json::object{{"Connection", "close"}}},
                                 {"body", R"({"busy": true})"}},
                    json::object{{"status", 200}, {"http10", true}, {"body", R"({"busy": false})"}},
                    json::object{{"status", 200}, {"body", R"({"upcoming": true})"}}}}});
  HttpsSession session(loop_.get_executor(), {}, trust());
  const auto answers = get(session, endpoint_url(cloud.base_url(), LIVE_STATUS_PATH), 4);
  EXPECT_TRUE(read_live_status(answers[0]).busy);
  EXPECT_FALSE(read_live_status(answers[1]).busy);
  EXPECT_TRUE(read_live_status(answers[2]).upcoming);
  EXPECT_TRUE(read_live_status(answers[3]).upcoming);
  EXPECT_EQ(cloud.requests().size(), 4u);
  EXPECT_EQ(cloud.connections(), 3);  // the third connection serves the last two
}

// An answer followed by bytes it does not hold (a server's garbage after a 200): the answer is
// taken, and the connection, with bytes left unread in it, is never used again, so the next
// answer is not read against them; a connection with nothing left over is kept.
TEST_F(HttpsSessionTest, AConnectionWithBytesLeftUnreadIsNotReused) {
  LoopbackCloud cloud(serving(localhost_));
  cloud.script({{"/api/v1/agent/live-status",
                 json::array{json::object{{"status", 200},
                                          {"body", R"({"busy": true})"},
                                          {"trailing", "HTTP/1.1 999 Garbage\r\n\r\nnoise"}},
                             json::object{{"status", 200}, {"body", R"({"upcoming": true})"}}}}});
  HttpsSession session(loop_.get_executor(), {}, trust());
  const auto answers = get(session, endpoint_url(cloud.base_url(), LIVE_STATUS_PATH), 3);
  EXPECT_TRUE(read_live_status(answers[0]).busy);
  EXPECT_TRUE(read_live_status(answers[1]).upcoming);
  EXPECT_TRUE(read_live_status(answers[2]).upcoming);
  EXPECT_EQ(cloud.requests().size(), 3u);  // nothing sent twice
  EXPECT_EQ(cloud.connections(), 2);       // the second serves the last two
}

// A base URL with an IPv6 address: the connection, the certificate check against the address,
// and the Host header in brackets.
TEST_F(HttpsSessionTest, AnIpv6AddressInTheBaseUrl) {
  TestAuthority authority;
  auto options = serving(authority.server_for("::1"));
  options.host = "::1";
  LoopbackCloud cloud(options);
  cloud.script(live(R"({"busy": true})"));
  HttpsSession session(loop_.get_executor(), {}, TlsTrust{authority.certificate()});
  const auto base = cloud.base_url("[::1]");
  const auto answers = get(session, endpoint_url(base, LIVE_STATUS_PATH), 2);
  EXPECT_TRUE(read_live_status(answers[1]).busy);
  EXPECT_EQ(cloud.requests().at(0).at("headers").at("host"),
            json::value(base.substr(8, base.find("/api") - 8)));
  EXPECT_EQ(cloud.connections(), 1);
}

}  // namespace
}  // namespace quavir_agent::cloud
