// The cloud's HTTP session on WinHTTP, under Wine, against the loopback cloud on 127.0.0.1 (a
// fixture of the test run starts it).

#include "cloud/windows/winhttp_session.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "cloud/api.hpp"
#include "temp_dir.hpp"

namespace quavir_agent::cloud {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The tests and the loopback cloud talk through files in this directory: the cloud's port is read
// from it, scripted answers are put into it, and the requests the cloud saw are read back.
const fs::path CLOUD = QUAVIR_WINDOWS_CLOUD;

class WinHttpUnderWine : public ::testing::Test {
 protected:
  // The record is not emptied between tests, so its length at the start is noted here and
  // new_records() skips that many.
  void SetUp() override {
    port_ = std::stoi(testing::read_file(CLOUD / "port"));
    first_record_ = records().size();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The script is written under another name and then renamed over the real one, so the cloud
  // can't read a half-written file.
  void script(const json::object& script) {
    testing::write_file(CLOUD / "script.json.new", json::serialize(script));
    fs::rename(CLOUD / "script.json.new", CLOUD / "script.json");
  }
  // Lines without a "method" key are not requests and are left out. A line that is not a JSON
  // object throws and fails the test.
  std::vector<json::object> records() const {
    std::vector<json::object> out;
    std::istringstream in(testing::read_file(CLOUD / "record.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto value = json::parse(line);
      if (value.as_object().contains("method")) {
        out.push_back(value.as_object());
      }
    }
    return out;
  }
  // With 3 requests recorded at SetUp and 5 now, this gives the last 2. The record must never
  // shrink during a test, or the start would lie past the end.
  std::vector<json::object> new_records() const {
    auto all = records();
    return {all.begin() + static_cast<std::ptrdiff_t>(first_record_), all.end()};
  }
  // The request on a loop of real time; its answer, or its failure's text.
  std::variant<HttpAnswer, std::string> send(Headers defaults, HttpRequest request) {
    asio::io_context loop;
    // This text stays if the request has not finished when the loop stops, or if it throws
    // something other than TransportError, which asio::detached drops. It names no host, so the
    // failure tests don't take it for a real failure.
    std::variant<HttpAnswer, std::string> outcome = std::string("not ended");
    WinHttpSession session(loop.get_executor(), std::move(defaults));
    asio::co_spawn(
        loop,
        [&]() -> async::Awaitable<void> {
          try {
            outcome = co_await session.request(std::move(request));
          } catch (const TransportError& e) {
            outcome = std::string(e.what());
          }
        },
        asio::detached);
    // Returns as soon as the loop runs out of work; the 30 s only bound a request that hangs.
    loop.run_for(std::chrono::seconds(30));
    return outcome;
  }

  int port_ = 0;
  std::size_t first_record_ = 0;
};

TEST_F(WinHttpUnderWine, AGetWithItsHeadersAndTheWholeAnswer) {
  script({{"/api/v1/agent/live-status",
           json::array{{{"status", 200},
                        {"body", {{"busy", true}, {"payload", "In a meeting"}}},
                        {"headers", {{"Retry-After", "45"}}}}}}});
  // One header comes from the session's defaults and one from the request; both must arrive.
  const auto outcome =
      send({{"x-agent-key", "wine-token"}},
           {"GET", base() + "/api/v1/agent/live-status?x=1", {{"X-Extra", "yes"}}, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<HttpAnswer>(outcome)) << std::get<std::string>(outcome);
  const auto& answer = std::get<HttpAnswer>(outcome);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(json::parse(answer.body), json::parse(R"({"busy": true, "payload": "In a meeting"})"));
  // Scripted as "Retry-After" and looked up in lower case, so the lookup must ignore case.
  ASSERT_NE(answer.header("retry-after"), nullptr);
  EXPECT_EQ(*answer.header("retry-after"), "45");
  const auto seen = new_records();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("method"), "GET");
  EXPECT_EQ(seen[0].at("path"), "/api/v1/agent/live-status?x=1");
  EXPECT_EQ(seen[0].at("headers").at("x-agent-key"), "wine-token");
  EXPECT_EQ(seen[0].at("headers").at("x-extra"), "yes");
}

TEST_F(WinHttpUnderWine, APostCarriesItsJsonBodyAndAStatusIsPassedOn) {
  // A 401 must come back as an HttpAnswer, not as a TransportError.
  script({{"/api/v1/agent/presence", json::array{{{"status", 401}}}}});
  const auto outcome = send(
      {}, {"POST", base() + "/api/v1/agent/presence", {}, std::string(R"({"present": true})")});
  ASSERT_TRUE(std::holds_alternative<HttpAnswer>(outcome)) << std::get<std::string>(outcome);
  EXPECT_EQ(std::get<HttpAnswer>(outcome).status, 401);
  const auto seen = new_records();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("method"), "POST");
  // The test passes no headers, so the session itself must add this one for a body.
  EXPECT_EQ(seen[0].at("headers").at("content-type"), "application/json");
  EXPECT_EQ(json::parse(seen[0].at("body").as_string()), json::parse(R"({"present": true})"));
}

TEST_F(WinHttpUnderWine, FailuresNameTheHost) {
  struct Case {
    const char* url;
    const char* said;
  };
  // The first case gets as far as connecting, to a port where no server is expected; the second
  // must fail on the URL itself.
  for (const auto& c : {Case{"http://127.0.0.1:1/api/v1/agent/live-status", "127.0.0.1"},
                        Case{"not a url", "invalid URL"}}) {
    const auto outcome = send({}, {"GET", c.url, {}, std::nullopt});
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << c.url;
    EXPECT_NE(std::get<std::string>(outcome).find(c.said), std::string::npos)
        << std::get<std::string>(outcome);
  }
}

// An answer that takes longer than the request's 5 s ends the request, at 5 s.
TEST_F(WinHttpUnderWine, ASlowAnswerEndsTheRequestAtItsLimit) {
  // The 15 s delay lies beyond the 12 s upper bound below, so a session that waited for the answer
  // would fail the test.
  script({{"/api/v1/agent/live-status", json::array{{{"status", 200}, {"delay", 15}}}}});
  const auto began = std::chrono::steady_clock::now();
  const auto outcome = send({}, {"GET", base() + "/api/v1/agent/live-status", {}, std::nullopt});
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_NE(std::get<std::string>(outcome).find("127.0.0.1"), std::string::npos)
      << std::get<std::string>(outcome);
  // A refused connection would also name the host, but at once; the lower bound tells the two
  // apart, with a second's slack under the 5 s limit.
  EXPECT_GE(took, std::chrono::seconds(4)) << std::get<std::string>(outcome);  // it did wait
  EXPECT_LT(took, std::chrono::seconds(12));
  EXPECT_EQ(new_records().size(), 1u);  // the request reached the cloud
}

}  // namespace
}  // namespace quavir_agent::cloud
