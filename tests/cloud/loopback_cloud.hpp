#pragma once

// Test peers of the cloud session: a certificate authority made with the openssl tool, and the
// scripted loopback cloud (tests/support/loopback_cloud.py) run as a child process.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace quavir_agent::testing {

/// A test certificate authority and server certificates it signed, in a temporary folder.
class TestAuthority {
 public:
  TestAuthority();
  /// The authority's certificate (PEM), to trust.
  std::filesystem::path certificate() const { return dir_ / "ca.pem"; }
  /// A certificate and key for `host` (a DNS name, or an IP address), signed by this authority.
  std::pair<std::filesystem::path, std::filesystem::path> server_for(const std::string& host);

 private:
  TempDir dir_;
};

/// The CONNECT proxy (tests/support/connect_proxy.py), running while this object lives: its
/// tunnels and what went through them.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>", with `credentials` ("user:pass") when given.
  std::string url(const std::string& credentials = "") const;
  /// Replaces the script (see connect_proxy.py).
  void script(const boost::json::object& script);
  /// Ends the proxy, and every tunnel with it, at once (SIGKILL).
  void kill();
  /// Starts it again on the same port.
  void restart();
  /// The tunnels asked for so far: request line, Proxy-Authorization, answer.
  std::vector<boost::json::object> tunnels() const;
  /// Every byte the client sent into tunnel `n`.
  std::string sent_into(std::int64_t n) const;

 private:
  void start();
  std::vector<boost::json::object> records() const;

  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

/// The loopback cloud, running while this object lives; stopped (and waited for) on every path.
class LoopbackCloud {
 public:
  struct Options {
    bool plain = false;
    std::filesystem::path certificate;
    std::filesystem::path key;
    double idle_close_seconds = 30.0;
    /// The address it listens on: "::1" for IPv6.
    std::string host = "127.0.0.1";
  };
  explicit LoopbackCloud(Options options);
  ~LoopbackCloud();
  LoopbackCloud(const LoopbackCloud&) = delete;
  LoopbackCloud& operator=(const LoopbackCloud&) = delete;

  /// The base URL, e.g. "https://localhost:40123/api/v1".
  std::string base_url(const std::string& host = "localhost") const;
  /// Replaces the script (see loopback_cloud.py).
  void script(const boost::json::object& script);
  /// The requests received so far, in order.
  std::vector<boost::json::object> requests() const;
  /// How many connections were accepted so far.
  int connections() const;
  /// The faults injected so far (a script's "faults"), by kind.
  std::map<std::string, int> faults() const;

 private:
  std::vector<boost::json::object> records() const;

  TempDir dir_;
  bool plain_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace quavir_agent::testing
