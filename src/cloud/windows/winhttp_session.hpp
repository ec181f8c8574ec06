#pragma once

#include <memory>

#include "async/asio.hpp"
#include "cloud/http.hpp"

namespace quavir_agent::cloud {

/// The cloud's HTTP session on Windows' own HTTP stack (WinHTTP): the system's proxy settings and
/// the Windows certificate store, which a Windows user's network relies on. Each request's
/// blocking calls run on a thread of the session's own; the whole request has 5 s, and a
/// cancelled or timed-out wait closes the request's handle, which ends its calls at once.
class WinHttpSession final : public HttpSession {
 public:
  WinHttpSession(async::Executor loop, Headers default_headers);
  ~WinHttpSession() override;
  WinHttpSession(const WinHttpSession&) = delete;
  WinHttpSession& operator=(const WinHttpSession&) = delete;

  async::Awaitable<HttpAnswer> request(HttpRequest request) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quavir_agent::cloud
