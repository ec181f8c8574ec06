#pragma once

// Raw local sockets for tests that play a client or a server by hand (header-only).

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quavir_agent::testing {

inline sockaddr_un unix_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

/// A client connected to `path` (blocking), nothing sent yet; -1 when it cannot connect.
inline int connect_unix(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = unix_address(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// A socket bound to `path` that listens with `backlog` (or only binds, when `backlog` is
/// negative: a socket file that nobody serves); -1 when either fails.
inline int bind_unix(const std::filesystem::path& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = unix_address(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (backlog >= 0 && ::listen(fd, backlog) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// What another user's client (uid and gid 65534, in a child process) got when it sent `request`
/// to the socket at `path`: "refused" when it was closed without an answer, else what went wrong
/// ("could not change user", "could not connect", "was answered"). Needs root.
inline std::string ask_as_another_user(const std::filesystem::path& path,
                                       const std::string& request) {
  const pid_t child = ::fork();
  if (child < 0) {
    return "could not fork";
  }
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      std::_Exit(10);
    }
    const int fd = connect_unix(path);
    if (fd < 0) {
      std::_Exit(11);
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char answer[16];
    std::_Exit(::recv(fd, answer, sizeof answer, 0) > 0 ? 12 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) {
    return "ended by a signal";
  }
  switch (WEXITSTATUS(status)) {
    case 0:
      return "refused";
    case 10:
      return "could not change user";
    case 11:
      return "could not connect";
    default:
      return "was answered";
  }
}

}  // namespace quavir_agent::testing
