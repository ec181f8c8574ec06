/*
 * Works out which HTTP proxy, if any, an HTTPS request should tunnel through. The settings are
 * kept as raw text, and a proxy URL is checked only when choose_proxy needs it for a given host
 * and port. The no_proxy list is consulted before that, so an exempt host gets a direct connection
 * even when the proxy URL is unusable. Matching normalises the host once and then tries the list's
 * entries in turn until one fits.
 */
#include "cloud/proxy.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <openssl/evp.h>

#include "cloud/http.hpp"

namespace quavir_agent::cloud {
namespace {

namespace ip = boost::asio::ip;

// The unsigned char parameter matters: std::tolower is undefined for negative values other than
// EOF, which a plain char may hold for bytes above 0x7f.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string base64(std::string_view bytes) {
  // Base64 makes 4 characters of each 3 bytes or part of 3, and EVP_EncodeBlock adds a terminating
  // NUL. For 5 bytes that is 4 * 2 + 1 = 9; the resize to the returned 8 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

// Gives nothing for text that is not an IP address, which is how callers tell names from
// addresses; the error_code overload keeps make_address from throwing.
std::optional<ip::address> address_of(std::string_view text) {
  boost::system::error_code error;
  auto address = ip::make_address(std::string(text), error);
  if (error) {
    return std::nullopt;
  }
  return address;
}

// The first `bits` bits of two addresses of one family are the same.
bool same_prefix(const ip::address& a, const ip::address& b, unsigned bits) {
  if (a.is_v4() != b.is_v4()) {
    return false;
  }
  const auto bytes = [](const ip::address& x) {
    if (x.is_v4()) {
      const auto v4 = x.to_v4().to_bytes();
      return std::vector<unsigned char>(v4.begin(), v4.end());
    }
    const auto v6 = x.to_v6().to_bytes();
    return std::vector<unsigned char>(v6.begin(), v6.end());
  };
  const auto x = bytes(a);
  const auto y = bytes(b);
  // Keeps the loop inside the byte arrays: an IPv4 address has 32 bits, so a /33 matches nothing.
  // A length of 0 skips the loop and matches any address of the same family.
  if (bits > x.size() * 8) {
    return false;
  }
  for (unsigned i = 0; i < bits; ++i) {
    // Bits count from the most significant one: i = 10 looks at byte 1 with the mask 0x80 >> 2 =
    // 0x20.
    const unsigned mask = 0x80u >> (i % 8);
    if ((x[i / 8] & mask) != (y[i / 8] & mask)) {
      return false;
    }
  }
  return true;
}

// One no_proxy entry against a host (lower case, no brackets, no trailing dot) and its port.
bool entry_matches(std::string_view entry, const std::string& host,
                   const std::optional<ip::address>& host_address, std::string_view port) {
  std::string_view pattern = entry;
  std::string_view wanted_port;
  if (pattern.starts_with('[')) {
    const auto close = pattern.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    auto rest = pattern.substr(close + 1);
    pattern = pattern.substr(1, close - 1);
    if (rest.starts_with(':')) {
      wanted_port = rest.substr(1);
    } else if (rest.starts_with('/')) {
      // "[fd00::]/8": the range's length stays with the address
      return entry_matches(std::string(pattern) + std::string(rest), host, host_address, port);
    }
  } else if (const auto colon = pattern.rfind(':'); colon != std::string_view::npos &&
                                                    pattern.find(':') == colon &&
                                                    all_digits(pattern.substr(colon + 1))) {
    wanted_port = pattern.substr(colon + 1);  // one colon: name or IPv4 address, and a port
    pattern = pattern.substr(0, colon);
  }
  // An entry without a port covers every port. Ports compare as text, not as numbers.
  if (!wanted_port.empty() && wanted_port != port) {
    return false;
  }
  if (const auto slash = pattern.find('/'); slash != std::string_view::npos) {
    const auto network = address_of(pattern.substr(0, slash));
    const auto length = pattern.substr(slash + 1);
    // Three digits are enough for the longest prefix, 128, and keep atoi within range. A host
    // given by name has no address here, since nothing is resolved, so it never matches a range.
    if (!network || !host_address || !all_digits(length) || length.size() > 3) {
      return false;
    }
    return same_prefix(*network, *host_address,
                       static_cast<unsigned>(std::atoi(std::string(length).c_str())));
  }
  // Addresses compare by value, so "0:0:0:0:0:0:0:1" matches the host "::1".
  if (const auto address = address_of(pattern)) {
    return host_address && *address == *host_address;
  }
  auto name = lower(pattern);
  while (name.starts_with('.')) {
    name.erase(0, 1);
  }
  while (name.ends_with('.')) {
    name.pop_back();
  }
  if (name.empty()) {
    return false;
  }
  // The character before the suffix must be a dot. For "example.com" (11 characters),
  // "api.example.com" (15) has its dot at index 3 and matches, while "badexample.com" (14) has a
  // 'd' at index 2 and does not.
  return host == name || (host.size() > name.size() && host.ends_with(name) &&
                          host[host.size() - name.size() - 1] == '.');
}

}  // namespace

ProxySettings ProxySettings::read(const std::function<const char*(const char* name)>& lookup) {
  auto pick = [&lookup](const char* lower_name, const char* upper_name) {
    for (const char* name : {lower_name, upper_name}) {
      // An empty lower-case variable does not hide the upper-case one: the loop goes on to it.
      if (const char* value = lookup(name); value && *value) {
        return std::string(value);
      }
    }
    return std::string();
  };
  ProxySettings settings;
  settings.https_proxy = pick("https_proxy", "HTTPS_PROXY");
  settings.all_proxy = pick("all_proxy", "ALL_PROXY");
  settings.no_proxy = pick("no_proxy", "NO_PROXY");
  return settings;
}

ProxySettings ProxySettings::from_environment() {
  return read([](const char* name) { return std::getenv(name); });
}

std::string Proxy::where() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::string_view port) {
  std::string name = lower(host);
  // Brings the host to the form entry_matches expects, so that "[::1]" can parse as an address and
  // "Example.com." equals "example.com".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  while (name.ends_with('.')) {
    name.pop_back();
  }
  const auto host_address = address_of(name);
  while (!no_proxy.empty()) {
    const auto comma = no_proxy.find(',');
    // Without a comma, find gives npos and substr takes the whole rest, so the last entry needs no
    // case of its own.
    const auto entry = trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry == "*") {
      return true;
    }
    if (!entry.empty() && entry_matches(entry, name, host_address, port)) {
      return true;
    }
  }
  return false;
}

std::optional<Proxy> choose_proxy(const ProxySettings& settings, std::string_view host,
                                  std::string_view port) {
  const bool https = !settings.https_proxy.empty();
  const std::string& text = https ? settings.https_proxy : settings.all_proxy;
  const char* setting = https ? "https_proxy" : "all_proxy";
  if (text.empty() || no_proxy_matches(settings.no_proxy, host, port)) {
    return std::nullopt;
  }
  std::string url(trim(text));
  // Must come before parsing: in "proxy.example:8080" the part before the colon would otherwise be
  // read as a scheme.
  if (url.find("://") == std::string::npos) {
    url = "http://" + url;
  }
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    throw TransportError(std::string("the proxy that ") + setting + " names is not a valid URL");
  }
  if (parsed->scheme_id() != boost::urls::scheme::http) {
    throw TransportError(std::string("the proxy that ") + setting + " names is a " +
                         lower(parsed->scheme()) + ":// proxy; only http:// proxies are supported");
  }
  Proxy proxy;
  proxy.host = parsed->host_address();
  if (proxy.host.empty()) {
    throw TransportError(std::string("the proxy that ") + setting + " names has no host");
  }
  proxy.port = parsed->has_port() ? std::string(parsed->port()) : std::string("1080");
  // The order guards std::stoi, which throws on text without digits and on overflow. "99999"
  // passes the length test and is then turned down by the range.
  const bool port_valid = all_digits(proxy.port) && proxy.port.size() <= 5 &&
                          std::stoi(proxy.port) >= 1 && std::stoi(proxy.port) <= 65535;
  if (!port_valid) {
    throw TransportError(std::string("the proxy that ") + setting + " names has no valid port");
  }
  if (parsed->has_userinfo()) {
    // Boost.URL's user() and password() undo percent-encoding, so a password written "a%40b" is
    // sent as "a@b".
    proxy.authorization = "Basic " + base64(parsed->user() + ":" + parsed->password());
  }
  return proxy;
}

}  // namespace quavir_agent::cloud
