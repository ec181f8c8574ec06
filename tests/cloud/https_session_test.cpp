#include "cloud/https_session.hpp"

#include <chrono>
#include <filesystem>
#include <iterator>

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "loopback_cloud.hpp"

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
  EXPECT_EQ(cloud.requests().size(), 2u);  // nothing was sent twice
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
                 json::array{json::object{{"status", 200}, {"garbage", 1 << 20}}}}});
  HttpsSession session(loop_.get_executor(), {}, trust());
  const auto answers = get(session, endpoint_url(cloud.base_url("127.0.0.1"), LIVE_STATUS_PATH), 1);
  EXPECT_EQ(answers[0].body.size(), 1u << 20);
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
