#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "cloud/http.hpp"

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
/// closed while it was idle is replaced before the request is sent, and no request is ever sent
/// twice.
class HttpsSession final : public HttpSession {
 public:
  HttpsSession(async::Executor executor, Headers default_headers, TlsTrust trust = {});
  ~HttpsSession() override;
  HttpsSession(const HttpsSession&) = delete;
  HttpsSession& operator=(const HttpsSession&) = delete;

  async::Awaitable<HttpAnswer> request(HttpRequest request) override;

 private:
  struct Connection;
  async::Awaitable<HttpAnswer> _exchange(HttpRequest request);

  async::Executor _executor;
  Headers _default_headers;
  std::shared_ptr<asio::ssl::context> _tls;
  std::unique_ptr<Connection> _connection;
};

}  // namespace quavir_agent::cloud
