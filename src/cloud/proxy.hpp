#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quavir_agent::cloud {

/// The proxy settings of the user's environment, as curl and the other tools on the machine read
/// them: `https_proxy` (else `HTTPS_PROXY`), `all_proxy` (else `ALL_PROXY`) and `no_proxy` (else
/// `NO_PROXY`). Texts as found; empty ones count as unset.
struct ProxySettings {
  std::string https_proxy;
  std::string all_proxy;
  std::string no_proxy;

  /// Reads them through `lookup` (getenv's shape: null when unset).
  static ProxySettings read(const std::function<const char*(const char* name)>& lookup);
  /// Reads them from the process's environment.
  static ProxySettings from_environment();
};

/// An HTTP proxy that opens tunnels with CONNECT.
struct Proxy {
  std::string host;  // an IPv6 address without its brackets
  std::string port;
  /// "Basic …" from the credentials in the proxy's URL, when it has any.
  std::optional<std::string> authorization;

  /// "host:port", for messages (never the credentials).
  std::string where() const;
};

/// The proxy a request to `host`:`port` over HTTPS goes through, or nothing (a direct
/// connection): `https_proxy`, else `all_proxy`, unless `no_proxy` names the host. A proxy URL
/// may leave out its scheme (http is meant) and its port (1080, as curl takes it). Throws
/// TransportError, naming the setting but never its text (which may hold a password), for a proxy
/// that cannot be used: another scheme than http, or no host.
std::optional<Proxy> choose_proxy(const ProxySettings& settings, std::string_view host,
                                  std::string_view port);

/// Whether `no_proxy` (a comma-separated list) exempts `host`:`port` from the proxy: `*`; a host
/// name, which also covers its subdomains (a leading dot is ignored); an IP address, or a range
/// in CIDR form ("10.0.0.0/8", "fd00::/8"); IPv6 addresses with or without brackets; any entry
/// may name a port, and then covers only that port. Names compare without regard to case.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::string_view port);

}  // namespace quavir_agent::cloud
