#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "cloud/http.hpp"
#include "cloud/proxy.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quavir_agent::cloud {

/// How TLS peers are checked.
struct TlsTrust {
  /// The certificate authorities to trust instead of the system's roots (PEM file). Tests hand
  /// the session their own authority this way; the agent leaves it empty.
  std::optional<std::filesystem::path> authority_file;
};

/// HttpSession over Boost.Beast: HTTPS with the system's root certificates, host-name
/// verification and SNI, and plain HTTP (which the settings allow only for loopback hosts).
/// One connection, kept alive and reused for requests to the same host; a connection the server
/// closed while it was idle is replaced before the request is sent, resuming the TLS session of the
/// one before it, and no request is ever sent twice.
///
/// HTTPS goes through the proxy that `proxies` chooses for the host, in a tunnel opened with
/// CONNECT: TLS runs end to end inside it, and the cloud's certificate is checked as without one.
/// The tunnel is the connection that is kept alive. A proxy's refusal (an answer other than 2xx, a
/// closed connection, a proxy that cannot be reached or a setting that cannot be used) fails the
/// request and is logged once as a WARNING naming the proxy and its answer (never its
/// credentials), until a tunnel opens again. Plain HTTP, for loopback hosts only, never goes
/// through a proxy.
class HttpsSession final : public HttpSession {
 public:
  HttpsSession(async::Executor executor, Headers default_headers, TlsTrust trust = {},
               ProxySettings proxies = {});
  ~HttpsSession() override;
  HttpsSession(const HttpsSession&) = delete;
  HttpsSession& operator=(const HttpsSession&) = delete;

  async::Awaitable<HttpAnswer> request(HttpRequest request) override;

 private:
  struct Connection;
  struct RequestMemory;
  /// Makes the request's bytes, unless a recent request was the same.
  void _prepare(HttpRequest&& request);
  async::Awaitable<HttpAnswer> _exchange_within_limit();
  async::Awaitable<HttpAnswer> _open_and_exchange();
  struct Response;
  /// The answer to the request just sent, and what the connection tells of the next one.
  HttpAnswer _answer(Response&& response);

  async::Executor executor_;
  Headers default_headers_;
  std::shared_ptr<asio::ssl::context> tls_;
  ProxySettings proxies_;
  std::unique_ptr<RequestMemory> memory_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace quavir_agent::cloud
