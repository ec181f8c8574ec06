// The proxy settings of the environment: any https_proxy and no_proxy text, host and port. A
// setting is used or refused with one of a few fixed messages (never the setting's text, which
// may hold a password: only a scheme, which cannot), and "*" in no_proxy always means a direct
// connection.

#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/http.hpp"
#include "cloud/proxy.hpp"
#include "fields.hpp"

using namespace quavir_agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Fields fields(data, size);
  cloud::ProxySettings settings;
  settings.https_proxy = std::string(fields.next());
  settings.no_proxy = std::string(fields.next());
  const std::string host(fields.next());
  const std::string port(fields.next());
  try {
    const auto proxy = cloud::choose_proxy(settings, host, port);
    if (proxy && (proxy->host.empty() || proxy->port.empty())) {
      std::abort();
    }
  } catch (const cloud::TransportError& e) {
    const std::string_view what = e.what();
    const std::string_view prefix = "the proxy that https_proxy names ";
    const std::string_view scheme_suffix = ":// proxy; only http:// proxies are supported";
    if (!what.starts_with(prefix)) {
      std::abort();
    }
    const auto rest = what.substr(prefix.size());
    const bool fixed =
        rest == "is not a valid URL" || rest == "has no host" || rest == "has no valid port";
    const bool scheme =
        rest.starts_with("is a ") && rest.ends_with(scheme_suffix) &&
        rest.substr(5, rest.size() - 5 - scheme_suffix.size()).find_first_of(":@/ ") ==
            std::string_view::npos;
    if (!fixed && !scheme) {
      std::abort();
    }
  }
  if (!cloud::no_proxy_matches(settings.no_proxy + ",*", host, port)) {
    std::abort();
  }
  return 0;
}
