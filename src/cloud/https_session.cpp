#include "cloud/https_session.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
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
async::Awaitable<void> open_tunnel(tcp::socket& tcp, const Endpoint& endpoint, const Proxy& proxy) {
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
http::request<http::string_body> message_of(HttpRequest&& request, const Endpoint& endpoint,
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

// The bytes of a request's message.
std::string wire_of(const http::request<http::string_body>& message) {
  std::ostringstream out;
  out << message;
  return std::move(out).str();
}

bool same_request(const HttpRequest& a, const HttpRequest& b) {
  return a.method == b.method && a.url == b.url && a.headers == b.headers &&
         a.json_body == b.json_body;
}

TransportError no_answer_in_time() {
  return TransportError("no answer within " + std::to_string(int(REQUEST_LIMIT_S.count())) + " s");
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
  bool ticket_taken = false;  // the TLS session to resume next is kept
  // Asio's own socket and TLS stream: no deadline or rate bookkeeping on every read and write (the
  // request's time limit is a timer of its own).
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<ssl::stream<tcp::socket>> secure;
  beast::flat_buffer buffer;

  tcp::socket& socket() { return secure ? secure->next_layer() : *plain; }

  // True when the idle connection cannot carry the next request: the server has closed it, or
  // something is left unread (bytes after the last answer, already read into the buffer or the
  // TLS layer, or still on the socket), which the next answer would be read against.
  bool unusable_while_idle() {
    if (!socket().is_open() || buffer.size() > 0 ||
        (secure && ::SSL_pending(secure->native_handle()) > 0)) {
      return true;
    }
    char byte = 0;
    const auto n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // Resolves the peer, connects, opens the proxy's tunnel and shakes hands, resuming the TLS
  // session `resume` when there is one.
  static async::Awaitable<std::unique_ptr<Connection>> open(async::Executor executor,
                                                            ssl::context& tls,
                                                            const ProxySettings& proxies,
                                                            Endpoint endpoint,
                                                            SSL_SESSION* resume) {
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
    connection->_make_streams(executor, tls, resume);
    try {
      co_await asio::async_connect(connection->socket(), addresses, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      step_failed(
          e, "cannot connect to " + (proxy ? "the proxy " + proxy->where() : where(target)) + ": ",
          proxy);
    }
    if (proxy) {
      co_await open_tunnel(connection->socket(), target, *proxy);
    }
    if (connection->secure) {
      co_await connection->_handshake();
    }
    co_return connection;
  }

  // Sends the request's bytes and reads the answer, passing over interim answers (100 Continue,
  // 103 Early Hints); the request's time limit bounds how many a server may send.
  async::Awaitable<http::response<http::string_body>> exchange(const std::string& wire) {
    std::optional<http::response_parser<http::string_body>> parser;
    try {
      if (secure) {
        co_await asio::async_write(*secure, asio::buffer(wire), asio::use_awaitable);
      } else {
        co_await asio::async_write(*plain, asio::buffer(wire), asio::use_awaitable);
      }
      do {
        parser.emplace();
        parser->body_limit(MAX_ANSWER_BYTES);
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
    co_return parser->release();
  }

  // The TLS session to resume on the next connection to the same origin, once the server has
  // sent a ticket for it (TLS 1.3 sends them after the handshake, and they may come only with an
  // answer after the first), or null.
  SSL_SESSION* resumable_session() const {
    if (!secure) {
      return nullptr;
    }
    SSL* ssl = secure->native_handle();
    const SSL_SESSION* session = SSL_get_session(ssl);
    if (!session || !SSL_SESSION_is_resumable(session) ||
        (SSL_version(ssl) >= TLS1_3_VERSION && !SSL_SESSION_has_ticket(session))) {
      return nullptr;
    }
    // A copy: OpenSSL marks a connection's own session as not to be resumed when the connection
    // goes without a TLS shutdown, which is how an idle connection the server closed goes.
    return SSL_SESSION_dup(session);
  }

 private:
  void _make_streams(const async::Executor& executor, ssl::context& tls, SSL_SESSION* resume) {
    if (!endpoint.secure) {
      plain = std::make_unique<tcp::socket>(executor);
      return;
    }
    secure = std::make_unique<ssl::stream<tcp::socket>>(executor, tls);
    // The server name goes out for a name only: an address is no server name.
    boost::system::error_code not_an_address;
    asio::ip::make_address(endpoint.host, not_an_address);
    if (not_an_address &&
        !SSL_set_tlsext_host_name(secure->native_handle(), endpoint.host.c_str())) {
      throw TransportError("cannot set the TLS server name for " + endpoint.host);
    }
    secure->set_verify_callback(ssl::host_name_verification(endpoint.host));
    if (resume) {
      SSL_set_session(secure->native_handle(),
                      resume);  // a session the peer forgot: a full handshake
    }
  }

  async::Awaitable<void> _handshake() {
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

struct HttpsSession::Response {
  http::response<http::string_body> message;
};

// What the session keeps from one request to the next: the bytes of its last few requests (the
// live-status poll, the presence reports and the battery report take turns on one session), the one
// being sent, and the TLS session that the next connection resumes.
struct HttpsSession::RequestMemory {
  struct Prepared {
    HttpRequest request;
    Endpoint endpoint;
    std::string wire;
    std::uint64_t used = 0;
  };
  static constexpr std::size_t KEPT = 4;
  std::vector<Prepared> prepared;
  std::uint64_t uses = 0;
  std::size_t current = 0;  // in prepared
  std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session{nullptr, &SSL_SESSION_free};
  Endpoint session_origin;

  const Endpoint& endpoint() const { return prepared[current].endpoint; }
  const std::string& wire() const { return prepared[current].wire; }
};

HttpsSession::HttpsSession(async::Executor executor, Headers default_headers, TlsTrust trust,
                           ProxySettings proxies)
    : executor_(std::move(executor)),
      default_headers_(std::move(default_headers)),
      tls_(shared_context(trust)),
      proxies_(std::move(proxies)),
      memory_(std::make_unique<RequestMemory>()) {}

HttpsSession::~HttpsSession() = default;

// A request over a kept-alive connection, the agent's every request at rest, is limited by one
// timer that closes the connection's socket when it fires; opening a connection (resolving,
// connecting, a proxy's tunnel, TLS), which has steps of its own, runs under with_timeout.
async::Awaitable<HttpAnswer> HttpsSession::request(HttpRequest request) {
  std::optional<HttpAnswer> answer;
  std::exception_ptr failure;
  try {
    _prepare(std::move(request));
    if (connection_ && (!connection_->endpoint.same_origin(memory_->endpoint()) ||
                        connection_->unusable_while_idle())) {
      connection_.reset();
    }
    if (connection_) {
      answer = co_await _exchange_within_limit();
    } else {
      answer = co_await async::with_timeout(_open_and_exchange(), REQUEST_LIMIT_S);
    }
  } catch (const async::TimeoutError&) {
    failure = std::make_exception_ptr(no_answer_in_time());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    connection_.reset();  // a connection that failed or was given up is never reused
    std::rethrow_exception(failure);
  }
  co_return std::move(*answer);
}

void HttpsSession::_prepare(HttpRequest&& request) {
  auto& last = *memory_;
  // A request like one shortly before it (every live-status poll) is sent as the same bytes,
  // without reading its URL or writing its message again.
  for (std::size_t i = 0; i < last.prepared.size(); ++i) {
    if (same_request(request, last.prepared[i].request)) {
      last.current = i;
      last.prepared[i].used = ++last.uses;
      return;
    }
  }
  auto endpoint = parse_endpoint(request.url);
  RequestMemory::Prepared made{request, {}, {}, ++last.uses};
  made.wire = wire_of(message_of(std::move(request), endpoint, default_headers_));
  made.endpoint = std::move(endpoint);
  if (last.prepared.size() < RequestMemory::KEPT) {
    last.prepared.push_back(std::move(made));
    last.current = last.prepared.size() - 1;
    return;
  }
  const auto oldest =
      std::min_element(last.prepared.begin(), last.prepared.end(),
                       [](const auto& a, const auto& b) { return a.used < b.used; });
  *oldest = std::move(made);
  last.current = static_cast<std::size_t>(oldest - last.prepared.begin());
}

async::Awaitable<HttpAnswer> HttpsSession::_exchange_within_limit() {
  // The timer's handler may run after this frame is gone: what it shares lives on its own.
  struct Watch {
    tcp::socket* socket;
    bool over = false;
    bool fired = false;
  };
  auto watch = std::make_shared<Watch>(Watch{&connection_->socket()});
  struct Over {
    Watch& watch;
    ~Over() { watch.over = true; }
  } over{*watch};
  async::Timer timer(executor_);
  timer.expires_after(async::to_duration(REQUEST_LIMIT_S));
  async::detail::DeadlineRegistration registration(timer.expiry());
  timer.async_wait([watch](const boost::system::error_code& ec) {
    if (!ec && !watch->over) {
      watch->fired = true;
      // What the exchange waits for ends, and so does any step after it.
      boost::system::error_code ignored;
      watch->socket->close(ignored);
    }
  });
  std::exception_ptr failure;
  std::optional<http::response<http::string_body>> response;
  try {
    response.emplace(co_await connection_->exchange(memory_->wire()));
  } catch (...) {
    failure = std::current_exception();
  }
  watch->over = true;
  timer.cancel();
  if (watch->fired) {
    throw no_answer_in_time();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  Response answered{std::move(*response)};
  co_return _answer(std::move(answered));
}

async::Awaitable<HttpAnswer> HttpsSession::_open_and_exchange() {
  auto& last = *memory_;
  SSL_SESSION* resume = last.session && last.session_origin.same_origin(last.endpoint())
                            ? last.session.get()
                            : nullptr;
  connection_ = co_await Connection::open(executor_, *tls_, proxies_, last.endpoint(), resume);
  auto message = co_await connection_->exchange(last.wire());
  Response answered{std::move(message)};
  co_return _answer(std::move(answered));
}

HttpAnswer HttpsSession::_answer(Response&& answered) {
  auto& response = answered.message;
  auto& last = *memory_;
  if (!connection_->ticket_taken) {
    if (auto* session = connection_->resumable_session()) {
      connection_->ticket_taken = true;
      last.session.reset(session);
      last.session_origin = last.endpoint();
    }
  }
  const bool keep_alive = response.keep_alive();
  auto answer = answer_of(std::move(response));
  if (!keep_alive) {
    connection_.reset();
  }
  return answer;
}

}  // namespace quavir_agent::cloud
