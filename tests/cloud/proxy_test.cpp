#include "cloud/proxy.hpp"

#include <map>

#include <gtest/gtest.h>

#include "cloud/http.hpp"

namespace quavir_agent::cloud {
namespace {

TEST(ProxySettings, LowerCaseFirstAndEmptyCountsAsUnset) {
  const std::map<std::string, std::string> environment = {
      {"https_proxy", ""},         {"HTTPS_PROXY", "http://upper:3128"},
      {"all_proxy", "http://all"}, {"ALL_PROXY", "http://ALL"},
      {"NO_PROXY", ".corp"},
  };
  const auto settings = ProxySettings::read([&](const char* name) -> const char* {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
  EXPECT_EQ(settings.https_proxy, "http://upper:3128");
  EXPECT_EQ(settings.all_proxy, "http://all");
  EXPECT_EQ(settings.no_proxy, ".corp");
}

TEST(ChooseProxy, TheSettingsAsCurlReadsThem) {
  ProxySettings settings;
  EXPECT_EQ(choose_proxy(settings, "api.quavir.io", "443"), std::nullopt);

  settings.all_proxy = "proxy.corp";  // no scheme, no port
  auto proxy = choose_proxy(settings, "api.quavir.io", "443");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->host, "proxy.corp");
  EXPECT_EQ(proxy->port, "1080");
  EXPECT_EQ(proxy->authorization, std::nullopt);

  settings.https_proxy = " HTTP://us%40er:p%3Ass@[fd00::1]:3128/ ";  // wins over all_proxy
  proxy = choose_proxy(settings, "api.quavir.io", "443");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->host, "fd00::1");
  EXPECT_EQ(proxy->port, "3128");
  EXPECT_EQ(proxy->where(), "[fd00::1]:3128");
  EXPECT_EQ(proxy->authorization, "Basic dXNAZXI6cDpzcw==");  // "us@er:p:ss"

  settings.no_proxy = "quavir.io";
  EXPECT_EQ(choose_proxy(settings, "api.quavir.io", "443"), std::nullopt);
}

TEST(ChooseProxy, SettingsThatCannotBeUsedAreRefusedWithoutTheirText) {
  const char* cases[][2] = {
      {"socks5://me:secret@proxy:1080", "is a socks5:// proxy; only http:// proxies are supported"},
      {"https://me:secret@proxy:443", "is a https:// proxy; only http:// proxies are supported"},
      {"http://me:secret@:3128", "has no host"},
      {"http://me:secret@proxy:port", "has no valid port"},
      {"http://me:secret@proxy:0", "has no valid port"},
      {"http://me:secret@proxy:65536", "has no valid port"},
      {"http://me:secret@proxy:110237", "has no valid port"},
      {"http://me:secret@[fd00::1:3128", "is not a valid URL"},
  };
  for (const auto& [text, problem] : cases) {
    ProxySettings settings;
    settings.https_proxy = text;
    try {
      choose_proxy(settings, "api.quavir.io", "443");
      ADD_FAILURE() << text;
    } catch (const TransportError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(problem), std::string::npos) << text << ": " << what;
      EXPECT_NE(what.find("https_proxy"), std::string::npos) << what;
      EXPECT_EQ(what.find("secret"), std::string::npos) << what;
    }
  }
}

TEST(NoProxy, EntriesAndWhatTheyCover) {
  struct Case {
    const char* no_proxy;
    const char* host;
    const char* port;
    bool matches;
  };
  const Case cases[] = {
      {"", "api.quavir.io", "443", false},
      {"*", "api.quavir.io", "443", true},
      {"quavir.io", "api.quavir.io", "443", true},    // a subdomain
      {"quavir.io", "quavir.io", "443", true},        // the name itself
      {".quavir.io", "quavir.io", "443", true},       // a leading dot is ignored
      {"quavir.io", "notquavir.io", "443", false},    // not a subdomain
      {"quavir.io.", "API.Quavir.IO.", "443", true},  // case and a trailing dot
      {"example.com,  quavir.io ", "api.quavir.io", "443", true},
      {"quavir.io:443", "api.quavir.io", "443", true},  // a port
      {"quavir.io:8443", "api.quavir.io", "443", false},
      {"10.1.2.3", "10.1.2.3", "443", true},
      {"10.1.2.3", "10.1.2.4", "443", false},
      {"10.0.0.0/8", "10.200.3.4", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"192.168.1.0/24:443", "192.168.1.9", "443", true},
      {"192.168.1.0/24:443", "192.168.1.9", "80", false},
      {"0.0.0.0/0", "8.8.8.8", "443", true},
      {"10.0.0.0/8", "ten.example", "443", false},  // a range covers addresses, not names
      {"::1", "::1", "443", true},
      {"[::1]", "[::1]", "443", true},
      {"[::1]:8443", "::1", "8443", true},
      {"[::1]:8443", "::1", "443", false},
      {"fd00::/8", "fd12:3456::1", "443", true},
      {"[fd00::]/8", "fd12:3456::1", "443", true},
      {"fd00::/8", "fe80::1", "443", false},
      {"fd00::/8", "10.0.0.1", "443", false},  // another family
      {"10.0.0.0/99", "10.0.0.1", "443", false},
      {"localhost", "127.0.0.1", "443", false},  // names are not looked up
      {",,", "api.quavir.io", "443", false},
      {".", "api.quavir.io", "443", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.no_proxy, c.host, c.port), c.matches)
        << "no_proxy=\"" << c.no_proxy << "\" host=" << c.host << " port=" << c.port;
  }
}

}  // namespace
}  // namespace quavir_agent::cloud
