#pragma once

// A scripted stand-in for the cloud's HTTP sessions, on the event loop's clock (header-only: its
// users link the cloud layer).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/clock.hpp"
#include "async/event.hpp"
#include "async/timing.hpp"
#include "cloud/http.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::testing {

class ScriptedCloud {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    cloud::Headers headers;
    /// Fails the request with this transport failure instead of answering.
    std::optional<std::string> failure;
    double delay = 0.0;
    bool hang = false;
  };
  struct Seen {
    std::string method;
    std::string url;
    cloud::Headers headers;  // the session's defaults, then the request's own
    std::optional<std::string> body;
    double at;
    int session;
  };

  /// The replies for an endpoint path ("/agent/live-status"), used in turn; the last repeats.
  void answer(const std::string& path, std::vector<Reply> replies) {
    scripts_[path] = {std::move(replies), 0};
  }

  /// Replies for an endpoint path made afresh for each request (before any scripted list).
  void respond(const std::string& path, std::function<Reply()> responder) {
    responders_[path] = std::move(responder);
  }

  /// Every request, in order.
  std::vector<Seen> requests;
  int sessions_made = 0;
  int sessions_open = 0;

  std::vector<Seen> requests_to(const std::string& path) const {
    std::vector<Seen> out;
    for (const auto& r : requests) {
      if (path_of(r.url) == path) {
        out.push_back(r);
      }
    }
    return out;
  }

  std::function<std::unique_ptr<cloud::HttpSession>(cloud::Headers)> factory() {
    return [this](cloud::Headers defaults) -> std::unique_ptr<cloud::HttpSession> {
      return std::make_unique<Session>(*this, std::move(defaults), ++sessions_made);
    };
  }

 private:
  struct Script {
    std::vector<Reply> replies;
    std::size_t used;
  };

  // The endpoint path of a URL: what follows "/api/v1" (or the host), without the query.
  static std::string path_of(const std::string& url) {
    auto path = url.substr(0, url.find('?'));
    const auto agent = path.find("/agent/");
    return agent == std::string::npos ? path : path.substr(agent);
  }

  class Session final : public cloud::HttpSession {
   public:
    Session(ScriptedCloud& cloud, cloud::Headers defaults, int number)
        : cloud_(cloud), defaults_(std::move(defaults)), number_(number) {
      ++cloud_.sessions_open;
    }
    ~Session() override { --cloud_.sessions_open; }

    async::Awaitable<cloud::HttpAnswer> request(cloud::HttpRequest request) override {
      auto headers = defaults_;
      headers.insert(headers.end(), request.headers.begin(), request.headers.end());
      cloud_.requests.push_back({request.method, request.url, headers, request.json_body,
                                 seconds_of(async::monotonic()), number_});
      Reply reply{404};
      if (auto r = cloud_.responders_.find(path_of(request.url)); r != cloud_.responders_.end()) {
        reply = r->second();
      } else if (auto it = cloud_.scripts_.find(path_of(request.url));
                 it != cloud_.scripts_.end()) {
        auto& script = it->second;
        reply = script.replies[std::min(script.used, script.replies.size() - 1)];
        ++script.used;
      }
      if (reply.delay > 0.0) {
        co_await async::sleep(async::Seconds(reply.delay));
      }
      if (reply.hang) {
        async::Event never;
        co_await never.wait();
      }
      if (reply.failure) {
        throw cloud::TransportError(*reply.failure);
      }
      co_return cloud::HttpAnswer{reply.status, reply.headers, reply.body};
    }

   private:
    ScriptedCloud& cloud_;
    cloud::Headers defaults_;
    int number_;
  };

  std::map<std::string, Script> scripts_;
  std::map<std::string, std::function<Reply()>> responders_;
};

}  // namespace quavir_agent::testing
