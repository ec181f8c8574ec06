#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/asio.hpp"
#include "async/clock.hpp"
#include "async/event.hpp"
#include "async/task_scope.hpp"

namespace quavir_agent::platform {

/// This system has the agent's control socket (a Unix domain socket).
bool control_socket_available() noexcept;

/// What one client of the control socket may take.
struct ControlLimits {
  /// Clients served at once; more wait in the system's queue until one of them ends.
  std::size_t clients = 4;
  /// The longest request line, its line end included (a "set" request carries a text).
  std::size_t request_bytes = 4096;
  /// How long a client may take from its connection to the end of the answer.
  async::Seconds client_time_limit{2.0};
};

/// The running agent's control socket: a local socket, owner-only, that answers the requests it
/// knows ("status", and "set" followed by a space and an argument, each with a line end) with one
/// document and closes. Clients of other users are
/// refused; anything else sent is closed without an answer. A client gets a bounded read, a
/// bounded write and a time limit, and only a few are served at once, so that none can stall the
/// agent. Runs on the event loop's thread.
class ControlServer {
 public:
  using Limits = ControlLimits;

  /// `answer` gives the document, when a client asks.
  ControlServer(async::Executor executor, std::filesystem::path path,
                std::function<std::string()> answer, Limits limits = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  /// Serves "set <argument>" requests too: `set` gives the answer (one line) to the argument.
  /// Before start().
  void serve_set(std::function<std::string(std::string_view argument)> set) {
    set_ = std::move(set);
  }

  /// Takes the socket's path (a socket left there by an agent that ended is replaced: the caller
  /// holds the agent's lock) and starts serving. Throws std::runtime_error.
  void start();
  /// Ends the serving and every client, and removes the socket. Never fails.
  async::Awaitable<void> stop();

 private:
  struct Listener;
  async::Awaitable<void> _accept_loop();

  async::Executor executor_;
  std::filesystem::path path_;
  std::function<std::string()> _answer;
  std::function<std::string(std::string_view)> set_;
  Limits limits_;
  std::unique_ptr<Listener> listener_;
  async::Event slot_free_;  // a client has ended
  async::TaskScope clients_;
  async::TaskScope loop_;  // last, so that it goes first
};

/// The answer of the agent serving `path` to `request` (a line, its end included); nothing when no
/// agent serves it. Throws std::runtime_error when one does not answer within `seconds`.
std::optional<std::string> ask_agent(const std::filesystem::path& path, std::string_view request,
                                     async::Seconds time_limit);

/// ask_agent with a "status" request.
std::optional<std::string> ask_agent_status(const std::filesystem::path& path,
                                            async::Seconds time_limit);

}  // namespace quavir_agent::platform
