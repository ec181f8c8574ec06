#include "platform/control_socket.hpp"

#include <stdexcept>
#include <string_view>

#include "async/timing.hpp"
#include "util/descriptor.hpp"

#ifndef _WIN32
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace quavir_agent::platform {

#ifdef _WIN32

bool control_socket_available() noexcept {
  return false;
}

struct ControlServer::Listener {};

void ControlServer::start() {
  throw std::runtime_error("this system has no control socket for the agent yet");
}

async::Awaitable<void> ControlServer::stop() {
  co_return;
}

async::Awaitable<void> ControlServer::_accept_loop() {
  co_return;
}

std::optional<std::string> ask_agent(const std::filesystem::path&, std::string_view,
                                     async::Seconds) {
  throw std::runtime_error("asking a running agent is not available on this system yet");
}

#else

namespace {

using local = asio::local::stream_protocol;
constexpr std::string_view REQUEST = "status\n";
// The same request from a client that ends its lines the network's way.
constexpr std::string_view REQUEST_CRLF = "status\r\n";
// A change, with its argument after the space.
constexpr std::string_view SET_REQUEST = "set ";
// More than any status document; a longer answer is not the agent's.
constexpr std::size_t MAX_ANSWER_BYTES = 1 << 20;

std::runtime_error failure(const std::string& what, const std::filesystem::path& path,
                           const std::string& reason) {
  return std::runtime_error(what + " " + path.string() + ": " + reason);
}

// The process at the other end of a local socket runs as this process's user.
bool same_user(int fd) {
#if defined(SO_PEERCRED)
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return false;
  }
  return credentials.uid == ::geteuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) {
    return false;
  }
  return uid == ::geteuid();
#endif
}

// What a client asks: a status document, or a change with its argument.
struct Handlers {
  std::function<std::string()> status;
  std::function<std::string(std::string_view)> set;
};

async::Awaitable<void> answer_request(local::socket& socket, const Handlers& handlers,
                                      std::size_t max_request) {
  std::string request;
  const auto line = co_await asio::async_read_until(
      socket, asio::dynamic_buffer(request, max_request), '\n', asio::use_awaitable);
  if (line != request.size()) {
    co_return;  // more after the line: not a request of this socket's
  }
  std::string document;
  if (request == REQUEST || request == REQUEST_CRLF) {
    document = handlers.status() + "\n";
  } else if (std::string_view text(request); text.starts_with(SET_REQUEST) && handlers.set) {
    text.remove_prefix(SET_REQUEST.size());
    text.remove_suffix(text.ends_with("\r\n") ? 2 : 1);
    document = handlers.set(text) + "\n";
  } else {
    co_return;  // not a request known here
  }
  co_await asio::async_write(socket, asio::buffer(document), asio::use_awaitable);
  boost::system::error_code ignored;
  socket.shutdown(local::socket::shutdown_send, ignored);
}

// One client, within its time limit; whatever it does, it ends closed.
async::Awaitable<void> serve(local::socket socket, Handlers handlers,
                             ControlServer::Limits limits) {
  try {
    co_await async::with_timeout(answer_request(socket, handlers, limits.request_bytes),
                                 limits.client_time_limit);
  } catch (...) {
    // a client that failed, dawdled or left: closed below, like one that was answered
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

bool control_socket_available() noexcept {
  return true;
}

struct ControlServer::Listener {
  explicit Listener(const async::Executor& executor) : acceptor(executor) {}
  local::acceptor acceptor;
};

namespace {

// What stands at a socket's path when it is no socket, in words; empty when it is one.
std::string not_a_socket(const struct stat& info) {
  if (S_ISSOCK(info.st_mode)) {
    return {};
  }
  return S_ISLNK(info.st_mode) ? "a link is there, which the agent does not follow; remove it"
                               : "something else is in the way; remove it";
}

// The longest path a local socket's address holds.
constexpr std::size_t MAX_SOCKET_PATH = sizeof(sockaddr_un::sun_path) - 1;

std::string too_long(const std::filesystem::path& path) {
  return "the path is " + std::to_string(path.string().size()) +
         " bytes long, more than a socket's " + std::to_string(MAX_SOCKET_PATH);
}

}  // namespace

void ControlServer::start() {
  if (path_.string().size() > MAX_SOCKET_PATH) {
    throw failure("cannot serve the control socket", path_, too_long(path_));
  }
  struct stat info {};
  if (::lstat(path_.c_str(), &info) == 0) {
    if (const auto what = not_a_socket(info); !what.empty()) {
      throw failure("cannot serve the control socket", path_, what);
    }
    ::unlink(path_.c_str());  // left by an agent that ended without removing it
  }
  auto listener = std::make_unique<Listener>(executor_);
  boost::system::error_code error;
  listener->acceptor.open(local(), error);
  if (!error) {
    listener->acceptor.bind(local::endpoint(path_.string()), error);
  }
  if (!error && ::chmod(path_.c_str(), 0600) != 0) {
    error.assign(errno, boost::system::system_category());
  }
  if (!error) {
    // Clients beyond the few served at once wait in the system's queue, however many come.
    listener->acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    boost::system::error_code ignored;
    listener->acceptor.close(ignored);
    throw failure("cannot serve the control socket", path_, error.message());
  }
  listener_ = std::move(listener);
  loop_.spawn(_accept_loop());
}

async::Awaitable<void> ControlServer::_accept_loop() {
  for (;;) {
    // A client more than are served at once stays in the system's queue until one ends.
    while (clients_.running() >= limits_.clients) {
      slot_free_.clear();
      co_await slot_free_.wait();
    }
    auto [error, socket] =
        co_await listener_->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) {
      co_return;
    }
    if (error) {
      // Out of descriptors, or the like: the clients wait a moment instead of a busy loop.
      co_await async::sleep(async::Seconds(0.5));
      continue;
    }
    if (!same_user(socket.native_handle())) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    clients_.spawn(serve(std::move(socket), Handlers{_answer, set_}, limits_),
                   [this](const async::Task::Result&) { slot_free_.set(); });
  }
}

async::Awaitable<void> ControlServer::stop() {
  if (listener_) {
    boost::system::error_code ignored;
    listener_->acceptor.close(ignored);  // the accept under way ends with it
  }
  co_await loop_.close();
  co_await clients_.close();
  if (listener_) {
    listener_.reset();
    ::unlink(path_.c_str());
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// One question to the agent at `address`: its answer; empty when it closed without one (it was
// serving as many clients as it takes); nothing when nobody serves the socket.
std::optional<std::string> ask_once(const std::filesystem::path& path, const sockaddr_un& address,
                                    std::string_view request, Clock::time_point deadline,
                                    async::Seconds time_limit) {
  // Non-blocking from the start: a connection to an agent that does not accept would otherwise
  // wait for ever.
  const util::Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd < 0) {
    throw failure("cannot reach the agent at", path, std::strerror(errno));
  }
  auto timed_out = [&] {
    return failure("no answer within " + std::to_string(static_cast<int>(time_limit.count())) +
                       " s from the agent at",
                   path, "it may be stuck");
  };
  while (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) {
      return std::nullopt;  // no socket, or one that nobody serves any more
    }
    if (errno != EAGAIN && errno != EINTR) {
      throw failure("cannot reach the agent at", path, std::strerror(errno));
    }
    if (Clock::now() >= deadline) {
      throw timed_out();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // its backlog is full
  }
  // Only an agent of this user is asked: another user's process serving there gets no request
  // and its answer is never shown.
  if (!same_user(socket.fd)) {
    throw failure("cannot ask the agent at", path,
                  "it is served by another user's process, not by this user's agent");
  }
  auto wait_for = [&](short events) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        throw timed_out();
      }
      pollfd one{socket.fd, events, 0};
      const int ready = ::poll(&one, 1, static_cast<int>(left.count()));
      if (ready > 0) {
        return;
      }
      if (ready < 0 && errno != EINTR) {
        throw failure("cannot reach the agent at", path, std::strerror(errno));
      }
    }
  };
  std::string_view rest = request;
  while (!rest.empty()) {
    wait_for(POLLOUT);
    const auto sent = ::send(socket.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      return std::string();  // closed at once
    }
    if (sent < 0 && errno != EAGAIN && errno != EINTR) {
      throw failure("cannot reach the agent at", path, std::strerror(errno));
    }
    rest.remove_prefix(sent > 0 ? static_cast<std::size_t>(sent) : 0);
  }
  std::string answer;
  char chunk[4096];
  for (;;) {
    wait_for(POLLIN);
    const auto got = ::recv(socket.fd, chunk, sizeof chunk, 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET && answer.empty())) {
      return answer;
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        continue;
      }
      throw failure("cannot read the answer of the agent at", path, std::strerror(errno));
    }
    answer.append(chunk, static_cast<std::size_t>(got));
    if (answer.size() > MAX_ANSWER_BYTES) {
      throw failure("cannot read the answer of the agent at", path, "the answer is too long");
    }
  }
}

}  // namespace

std::optional<std::string> ask_agent(const std::filesystem::path& path, std::string_view request,
                                     async::Seconds time_limit) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.string();
  if (name.size() > MAX_SOCKET_PATH) {
    throw failure("cannot reach the agent at", path, too_long(path));
  }
  if (struct stat info{}; ::lstat(name.c_str(), &info) == 0) {
    if (const auto what = not_a_socket(info); !what.empty()) {
      throw failure("cannot reach the agent at", path, what);
    }
  }
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  const auto deadline = Clock::now() + std::chrono::ceil<Clock::duration>(time_limit);
  // An agent busy with as many clients as it serves closes a new one at once: asked again a
  // moment later, until the time is up.
  for (;;) {
    auto answer = ask_once(path, address, request, deadline, time_limit);
    if (!answer || !answer->empty()) {
      return answer;
    }
    if (Clock::now() >= deadline) {
      throw failure("the agent at", path, "closed every connection without an answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

#endif

std::optional<std::string> ask_agent_status(const std::filesystem::path& path,
                                            async::Seconds time_limit) {
#if defined(_WIN32)
  return ask_agent(path, "status\n", time_limit);
#else
  return ask_agent(path, REQUEST, time_limit);
#endif
}

ControlServer::ControlServer(async::Executor executor, std::filesystem::path path,
                             std::function<std::string()> answer, Limits limits)
    : executor_(executor),
      path_(std::move(path)),
      _answer(std::move(answer)),
      limits_(limits),
      clients_(executor),
      loop_(executor) {}

ControlServer::~ControlServer() = default;

}  // namespace quavir_agent::platform
