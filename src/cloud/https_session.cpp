#include "cloud/https_session.hpp"

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <sys/socket.h>

#include "async/timing.hpp"
#include "log/logging.hpp"

namespace quavir_agent::cloud {
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The agent's answers are a few hundred bytes. A larger one is refused before it is read: a
// spell of huge answers would otherwise leave the process's heap grown for good.
constexpr std::uint64_t MAX_ANSWER_BYTES = 64 * 1024;

}  // namespace

namespace {

constexpr async::Seconds REQUEST_LIMIT_S{5.0};
constexpr const char* USER_AGENT = "quavir-agent";

// 1xx but 101 (which switches protocols and is the final answer of its request).
bool is_interim(unsigned status) {
  return status >= 100 && status < 200 && status != 101;
}

struct Endpoint {
  bool secure = true;
  std::string host;
  std::string port;
  std::string target;  // path and query
  std::string host_header;

  bool same_origin(const Endpoint& other) const {
    return secure == other.secure && host == other.host && port == other.port;
  }
};

Endpoint parse_endpoint(const std::string& url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    throw TransportError("invalid URL");
  }
  Endpoint endpoint;
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::https && scheme != boost::urls::scheme::http) {
    throw TransportError("unsupported URL scheme " + std::string(parsed->scheme()));
  }
  endpoint.secure = scheme == boost::urls::scheme::https;
  endpoint.host = std::string(parsed->encoded_host_address());
  if (endpoint.host.empty()) {
    throw TransportError("invalid URL: no host");
  }
  endpoint.port = parsed->has_port() ? std::string(parsed->port())
                                     : std::string(endpoint.secure ? "443" : "80");
  endpoint.host_header = std::string(parsed->encoded_host_and_port());
  endpoint.target = std::string(parsed->encoded_path());
  if (endpoint.target.empty()) {
    endpoint.target = "/";
  }
  if (parsed->has_query()) {
    endpoint.target += "?" + std::string(parsed->encoded_query());
  }
  return endpoint;
}

// One TLS context per way of trusting peers, for the whole process: loading the system's root
// certificates costs milliseconds, and a battery report opens a session every ten minutes.
std::shared_ptr<ssl::context> shared_context(const TlsTrust& trust) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<ssl::context>> contexts;
  const auto key = trust.authority_file ? trust.authority_file->string() : std::string();
  std::lock_guard lock(mutex);
  auto& context = contexts[key];
  if (!context) {
    auto made = std::make_shared<ssl::context>(ssl::context::tls_client);
    made->set_verify_mode(ssl::verify_peer);
    if (trust.authority_file) {
      made->load_verify_file(key);
    } else {
      made->set_default_verify_paths();
    }
    context = std::move(made);
  }
  return context;
}

// "host:port", an IPv6 address in brackets: the authority a tunnel is asked for, and the peer as
// messages name it.
std::string authority(const Endpoint& endpoint) {
  const bool v6 = endpoint.host.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + endpoint.port;
}

std::string where(const Endpoint& endpoint) {
  return authority(endpoint);
}

// What proxies refused: each refusal is told once, until a tunnel opens again. Shared by every
// session of the process (the poll's, the presence reports', the battery reports').
class ProxyComplaints {
 public:
  void tell(const std::string& what) {
    std::lock_guard lock(mutex_);
    if (what != last_) {
      last_ = what;
      log::get_logger("quavir_agent.cloud")->warn("{}", what);
    }
  }
  void clear() {
    std::lock_guard lock(mutex_);
    last_.clear();
  }

 private:
  std::mutex mutex_;
  std::string last_;
};

ProxyComplaints& proxy_complaints() {
  static ProxyComplaints complaints;
  return complaints;
}

// A proxy's refusal: told once, then thrown.
[[noreturn]] void refused_by_proxy(const std::string& what) {
  proxy_complaints().tell(what);
  throw TransportError(what);
}

// The addresses of `host`:`port`: a numeric address is taken as it is (no lookup, and no resolver
// thread).
async::Awaitable<tcp::resolver::results_type> addresses_of(async::Executor executor,
                                                           const std::string& host,
                                                           const std::string& port) {
  boost::system::error_code not_numeric;
  const auto address = asio::ip::make_address(host, not_numeric);
  unsigned short number = 0;
  const auto* port_end = port.data() + port.size();
  if (!not_numeric && std::from_chars(port.data(), port_end, number).ptr == port_end) {
    co_return tcp::resolver::results_type::create(tcp::endpoint(address, number), host, port);
  }
  tcp::resolver resolver(executor);
  co_return co_await resolver.async_resolve(host, port, asio::use_awaitable);
}

// Opens a tunnel to `endpoint` through the proxy that `tcp` is connected to.
async::Awaitable<void> open_tunnel(beast::tcp_stream& tcp, const Endpoint& endpoint,
                                   const Proxy& proxy) {
  http::request<http::empty_body> connect{http::verb::connect, authority(endpoint), 11};
  connect.set(http::field::host, authority(endpoint));
  connect.set(http::field::user_agent, USER_AGENT);
  if (proxy.authorization) {
    connect.set(http::field::proxy_authorization, *proxy.authorization);
  }
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a tunnel's answer has no body
  try {
    co_await http::async_write(tcp, connect, asio::use_awaitable);
    co_await http::async_read(tcp, buffer, parser, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      throw;
    }
    refused_by_proxy("The proxy " + proxy.where() + " gave no tunnel to " + where(endpoint) + ": " +
                     e.code().message());
  }
  const auto status = parser.get().result_int();
  if (status < 200 || status > 299) {
    std::string reason(parser.get().reason());
    refused_by_proxy("The proxy " + proxy.where() + " refused a tunnel to " + where(endpoint) +
                     ": " + std::to_string(status) + (reason.empty() ? "" : " " + reason));
  }
  if (buffer.size() != 0) {
    refused_by_proxy("The proxy " + proxy.where() + " sent data of its own into the tunnel to " +
                     where(endpoint));
  }
  proxy_complaints().clear();
}

using Deadline = std::chrono::steady_clock::time_point;

// A failure of a step on the way to the peer, in words that name the peer; a step given up
// (cancelled) stays what it is.
[[noreturn]] void step_failed(const boost::system::system_error& e, const std::string& what,
                              const std::optional<Proxy>& proxy) {
  if (e.code() == asio::error::operation_aborted) {
    throw;
  }
  if (proxy) {
    refused_by_proxy("Cannot use the proxy: " + what + e.code().message());
  }
  throw TransportError(what + e.code().message());
}

// The request's message: the target and host of `endpoint`, the session's headers, then the
// request's own.
http::request<http::string_body> message_of(HttpRequest request, const Endpoint& endpoint,
                                            const Headers& default_headers) {
  const http::verb verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) {
    throw TransportError("unknown method " + request.method);
  }
  http::request<http::string_body> message{verb, endpoint.target, 11};
  message.set(http::field::host, endpoint.host_header);
  message.set(http::field::user_agent, USER_AGENT);
  for (const auto& [name, value] : default_headers) {
    message.set(name, value);
  }
  for (const auto& [name, value] : request.headers) {
    message.set(name, value);
  }
  if (request.json_body) {
    if (message.find(http::field::content_type) == message.end()) {
      message.set(http::field::content_type, "application/json");
    }
    message.body() = std::move(*request.json_body);
  }
  message.prepare_payload();
  return message;
}

HttpAnswer answer_of(http::response<http::string_body>&& response) {
  HttpAnswer answer;
  answer.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  answer.body = std::move(response.body());
  return answer;
}

}  // namespace

// One kept-alive connection to one origin, plain or TLS, perhaps through a proxy's tunnel.
struct HttpsSession::Connection {
  Endpoint endpoint;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;

  beast::tcp_stream& tcp() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

  // True when the server has closed the idle connection (or sent something unasked).
  bool closed_while_idle() {
    if (!tcp().socket().is_open()) {
      return true;
    }
    char byte = 0;
    const auto n = ::recv(tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // Resolves the peer, connects, opens the proxy's tunnel and shakes hands, each step by
  // `deadline`.
  static async::Awaitable<std::unique_ptr<Connection>> open(async::Executor executor,
                                                            ssl::context& tls,
                                                            const ProxySettings& proxies,
                                                            Endpoint endpoint, Deadline deadline) {
    auto connection = std::make_unique<Connection>();
    connection->endpoint = std::move(endpoint);
    const auto& target = connection->endpoint;
    std::optional<Proxy> proxy;
    if (target.secure) {
      try {
        proxy = choose_proxy(proxies, target.host, target.port);
      } catch (const TransportError& e) {
        refused_by_proxy(std::string("Cannot use the proxy: ") + e.what());
      }
    }
    const auto& peer_host = proxy ? proxy->host : target.host;
    tcp::resolver::results_type addresses;
    try {
      addresses = co_await addresses_of(executor, peer_host, proxy ? proxy->port : target.port);
    } catch (const boost::system::system_error& e) {
      step_failed(e, "cannot resolve " + (proxy ? "the proxy " + peer_host : peer_host) + ": ",
                  proxy);
    }
    connection->_make_streams(executor, tls);
    connection->tcp().expires_at(deadline);
    try {
      co_await connection->tcp().async_connect(addresses, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      step_failed(
          e, "cannot connect to " + (proxy ? "the proxy " + proxy->where() : where(target)) + ": ",
          proxy);
    }
    if (proxy) {
      connection->tcp().expires_at(deadline);
      co_await open_tunnel(connection->tcp(), target, *proxy);
    }
    if (connection->secure) {
      co_await connection->_handshake(deadline);
    }
    co_return connection;
  }

  // Sends `message` and reads the answer, passing over interim answers (100 Continue, 103 Early
  // Hints); the deadline bounds how many a server may send.
  async::Awaitable<http::response<http::string_body>> exchange(
      const http::request<http::string_body>& message, Deadline deadline) {
    std::optional<http::response_parser<http::string_body>> parser;
    tcp().expires_at(deadline);
    try {
      if (secure) {
        co_await http::async_write(*secure, message, asio::use_awaitable);
      } else {
        co_await http::async_write(*plain, message, asio::use_awaitable);
      }
      do {
        parser.emplace();
        parser->body_limit(MAX_ANSWER_BYTES);
        tcp().expires_at(deadline);
        if (secure) {
          co_await http::async_read(*secure, buffer, *parser, asio::use_awaitable);
        } else {
          co_await http::async_read(*plain, buffer, *parser, asio::use_awaitable);
        }
      } while (is_interim(parser->get().result_int()));
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        throw;
      }
      throw TransportError("request to " + where(endpoint) + " failed: " + e.code().message());
    }
    tcp().expires_never();
    co_return parser->release();
  }

 private:
  void _make_streams(const async::Executor& executor, ssl::context& tls) {
    if (!endpoint.secure) {
      plain = std::make_unique<beast::tcp_stream>(executor);
      return;
    }
    secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(executor, tls);
    // The server name goes out for a name only: an address is no server name.
    boost::system::error_code not_an_address;
    asio::ip::make_address(endpoint.host, not_an_address);
    if (not_an_address &&
        !SSL_set_tlsext_host_name(secure->native_handle(), endpoint.host.c_str())) {
      throw TransportError("cannot set the TLS server name for " + endpoint.host);
    }
    secure->set_verify_callback(ssl::host_name_verification(endpoint.host));
  }

  async::Awaitable<void> _handshake(Deadline deadline) {
    tcp().expires_at(deadline);
    try {
      co_await secure->async_handshake(ssl::stream_base::client, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        throw;
      }
      throw TransportError("TLS with " + where(endpoint) + " failed: " + e.code().message());
    }
  }
};

HttpsSession::HttpsSession(async::Executor executor, Headers default_headers, TlsTrust trust,
                           ProxySettings proxies)
    : executor_(std::move(executor)),
      default_headers_(std::move(default_headers)),
      tls_(shared_context(trust)),
      proxies_(std::move(proxies)) {}

HttpsSession::~HttpsSession() = default;

async::Awaitable<HttpAnswer> HttpsSession::request(HttpRequest request) {
  std::optional<HttpAnswer> answer;
  std::exception_ptr failure;
  try {
    answer = co_await async::with_timeout(_exchange(std::move(request)), REQUEST_LIMIT_S);
  } catch (const async::TimeoutError&) {
    failure = std::make_exception_ptr(
        TransportError("no answer within " + std::to_string(int(REQUEST_LIMIT_S.count())) + " s"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    connection_.reset();  // a connection that failed or was given up is never reused
    std::rethrow_exception(failure);
  }
  co_return std::move(*answer);
}

async::Awaitable<HttpAnswer> HttpsSession::_exchange(HttpRequest request) {
  auto endpoint = parse_endpoint(request.url);
  // Beast's own deadline backs up the time limit for each step on the socket.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::ceil<std::chrono::milliseconds>(REQUEST_LIMIT_S);
  if (connection_ &&
      (!connection_->endpoint.same_origin(endpoint) || connection_->closed_while_idle())) {
    connection_.reset();
  }
  auto message = message_of(std::move(request), endpoint, default_headers_);
  if (!connection_) {
    connection_ =
        co_await Connection::open(executor_, *tls_, proxies_, std::move(endpoint), deadline);
  }
  auto response = co_await connection_->exchange(message, deadline);
  const bool keep_alive = response.keep_alive();
  auto answer = answer_of(std::move(response));
  if (!keep_alive) {
    connection_.reset();
  }
  co_return answer;
}

}  // namespace quavir_agent::cloud
