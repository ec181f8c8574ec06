#include "config/settings.hpp"

#include <optional>
#include <random>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "config/json_reader.hpp"
#include "config/settings_file.hpp"
#include "temp_dir.hpp"

namespace quavir_agent::config {
namespace {

AppSettings from_text(const std::string& text) {
  return app_settings_from_json(parse_json(text));
}

struct ValidationCase {
  std::string json;
  // nullopt: accepted; otherwise a part of the failure's message.
  std::optional<std::string> violation;
};

TEST(Validation, TableOfCases) {
  const auto ble = [](const std::string& members) { return R"({"ble": {)" + members + "}}"; };
  const auto runtime = [](const std::string& members) {
    return R"({"runtime": {)" + members + "}}";
  };
  const auto api = [](const std::string& members) { return R"({"api": {)" + members + "}}"; };
  const auto url = [&](const std::string& u) { return api(R"("url": ")" + u + R"(")"); };
  const std::string https_rule = "api.url: API url must use https (the agent token is sent on it)";

  const ValidationCase cases[] = {
      {"{}", std::nullopt},
      {R"({"unknown": 1, "ble": {"extra": [1, 2]}, "telemetry": {"x": null}})", std::nullopt},
      {ble(R"("connect_timeout_seconds": 1.0)"), std::nullopt},
      {ble(R"("connect_timeout_seconds": 60.0)"), std::nullopt},
      {ble(R"("connect_timeout_seconds": 15)"), std::nullopt},
      {ble(R"("connect_timeout_seconds": 0.5)"),
       "ble.connect_timeout_seconds must be from 1.0 to 60.0, not 0.5"},
      {ble(R"("connect_timeout_seconds": 61)"),
       "ble.connect_timeout_seconds must be from 1.0 to 60.0, not 61.0"},
      {ble(R"("connect_timeout_seconds": "10")"),
       "ble.connect_timeout_seconds must be a number, not a string"},
      {ble(R"("connect_timeout_seconds": true)"),
       "ble.connect_timeout_seconds must be a number, not a boolean"},
      {runtime(R"("poll_interval_seconds": 0.25)"), std::nullopt},
      {runtime(R"("poll_interval_seconds": 0.2)"),
       "runtime.poll_interval_seconds must be from 0.25 to 60.0, not 0.2"},
      {runtime(R"("poll_interval_seconds": 60.01)"), "runtime.poll_interval_seconds"},
      {runtime(R"("auto_connect_on_start": 1)"),
       "runtime.auto_connect_on_start must be true or false, not a number"},
      {runtime(R"("ignored_applications": [])"), std::nullopt},
      {runtime(R"("ignored_applications": ["krisp", "NoiseTorch"])"), std::nullopt},
      {runtime(R"("ignored_applications": "krisp")"),
       "runtime.ignored_applications must be a list of strings, not a string"},
      {runtime(R"("ignored_applications": ["krisp", 7])"),
       "runtime.ignored_applications must be a list of strings, not an array"},
      {runtime(R"("ignored_applications": ["krisp", ""])"),
       "runtime.ignored_applications must not hold an empty name"},
      {api(R"("poll_interval_seconds": 1)"), std::nullopt},
      {api(R"("poll_interval_seconds": 0.5)"),
       "api.poll_interval_seconds must be from 1.0 to 60.0, not 0.5"},
      {ble(R"("payload_encoding": "hex")"), std::nullopt},
      {ble(R"("payload_encoding": "HEX")"),
       R"(ble.payload_encoding must be "hex" or "text", not "HEX")"},
      {ble(R"("service_uuid": null)"), std::nullopt},
      {ble(R"("service_uuid": "0000fff0-0000-1000-8000-00805f9b34fb")"), std::nullopt},
      {ble(R"("service_uuid": 5)"), "ble.service_uuid must be a string or null, not a number"},
      {ble(R"("device_address": null)"), "ble.device_address must be a string, not null"},
      {ble(R"("write_with_response": "yes")"),
       "ble.write_with_response must be true or false, not a string"},
      {R"({"ble": null})", "ble must be an object, not null"},
      {R"({"runtime": []})", "runtime must be an object, not an array"},
      {"[]", "the settings must be a JSON object, not an array"},
      {api(R"("token": 12345)"), "api.token must be a string, not a number"},
      {R"({"telemetry": {"enabled": "no"}})", "telemetry.enabled must be true or false"},
      {R"({"telemetry": {"endpoint": "https://t.example", "enabled": true}})", std::nullopt},
      {url("http://localhost"), std::nullopt},
      {url("http://localhost:8080/api/v1"), std::nullopt},
      {url("http://127.0.0.1:5000"), std::nullopt},
      {url("http://user:secret@localhost:80/x"), std::nullopt},
      {url("HTTP://localhost/"), std::nullopt},
      {url("https://api.example.com/api/v1"), std::nullopt},
      {url("ftp://files.example.com"), std::nullopt},
      {url("api.example.com/api/v1"), std::nullopt},
      {url("http://api.example.com/api/v1"), https_rule},
      {url("HTTP://api.example.com"), https_rule},
      {url("Http://api.example.com"), https_rule},
      {url("http://api.example.com/localhost"), https_rule},
      {url("http://api.example.com?next=localhost"), https_rule},
      {url("http://api.example.com#localhost"), https_rule},
      {url("http://localhost.example.com"), https_rule},
      {url("http://localhost@api.example.com"), https_rule},
      {url("http://localhost:"), https_rule},
      {url("http://localhost:80a"), https_rule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    if (!c.violation) {
      EXPECT_NO_THROW(from_text(c.json));
      continue;
    }
    try {
      from_text(c.json);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      EXPECT_NE(std::string(e.what()).find(*c.violation), std::string::npos) << e.what();
    }
  }
}

TEST(Validation, MissingMembersTakeDefaultsAndIntegersBecomeReals) {
  const auto s = from_text(R"({"api": {"token": "tok"}, "ble": {"connect_timeout_seconds": 15}})");
  EXPECT_TRUE(s.api.is_configured());
  EXPECT_EQ(s.api.url, DEFAULT_API_URL);
  EXPECT_EQ(s.api.poll_interval, util::Seconds(5.0));
  EXPECT_EQ(s.ble.connect_timeout, util::Seconds(15.0));
  EXPECT_EQ(s.runtime, RuntimeSettings{});
  EXPECT_EQ(s.telemetry, TelemetrySettings{});
  EXPECT_FALSE(s.ble.is_configured());
}

TEST(Validation, EveryViolationIsNamedAndSecretsAreNot) {
  try {
    from_text(R"({"ble": {"connect_timeout_seconds": 0, "payload_encoding": "utf8"},
                  "api": {"url": "http://leaky.example/?t=SECRET", "poll_interval_seconds": 99}})");
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.violations().size(), 4u) << e.what();
    const std::string message = e.what();
    EXPECT_NE(message.find("ble.connect_timeout_seconds"), std::string::npos);
    EXPECT_NE(message.find("ble.payload_encoding"), std::string::npos);
    EXPECT_NE(message.find("api.url"), std::string::npos);
    EXPECT_NE(message.find("api.poll_interval_seconds"), std::string::npos);
    EXPECT_EQ(message.find("SECRET"), std::string::npos);
    EXPECT_EQ(message.find("leaky"), std::string::npos);
  }
}

TEST(Validation, ATypeErrorDoesNotHideTheValueChecks) {
  try {
    from_text(R"({"ble": {"connect_timeout_seconds": 61, "busy_payload": 5},
                  "runtime": {"auto_connect_on_start": 1, "poll_interval_seconds": 0.1}})");
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.violations(),
              (std::vector<std::string>{
                  "ble.busy_payload must be a string, not a number",
                  "ble.connect_timeout_seconds must be from 1.0 to 60.0, not 61.0",
                  "runtime.auto_connect_on_start must be true or false, not a number",
                  "runtime.poll_interval_seconds must be from 0.25 to 60.0, not 0.1"}));
  }
}

// The writer gives the shortest text that reads back as the same double; the reader must read
// exactly that double back, or a saved file would not load unchanged.
TEST(SettingsFile, RandomNumbersReadBackExactly) {
  std::mt19937_64 random(20261215);
  std::uniform_real_distribution<double> runtime(0.25, 60.0);
  std::uniform_real_distribution<double> api(1.0, 60.0);
  AppSettings settings;
  settings.ble.connect_timeout =
      util::Seconds(9.2394460022014187);  // Boost 1.81 reads it 1 ulp off
  for (int i = 0; i < 20000; ++i) {
    const auto text = to_settings_text(settings);
    ASSERT_EQ(from_text(text), settings) << text;
    settings.ble.connect_timeout = util::Seconds(api(random));
    settings.runtime.poll_interval = util::Seconds(runtime(random));
    settings.api.poll_interval = util::Seconds(api(random));
  }
}

TEST(JsonReader, SyntaxErrorsSayWhatAndWhere) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\"a\": 1} x", "unexpected data after the JSON value at line 1, column 10"},
      {"{\"a\": }", "not valid JSON ("},
      {"{\"a\": \"\\uZZZZ\"}", "not valid JSON ("},
      {"", "not valid JSON ("},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_json(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const JsonSyntaxError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  EXPECT_NO_THROW(parse_json("{\"a\": 1}  \n"));  // trailing white space is fine
}

TEST(Validation, RecordsMadeFromGivenValues) {
  BleSettings ble;
  ble.device_address = "AA:BB:CC:DD:EE:FF";
  ble.characteristic_uuid = "abcd";
  EXPECT_TRUE(BleSettings::validated(ble).is_configured());
  ble.payload_encoding = "Text";
  EXPECT_THROW(BleSettings::validated(ble), ValidationError);

  ApiSettings api;
  api.url = "http://cloud.example/api/v1";
  EXPECT_THROW(ApiSettings::validated(api), ValidationError);
  api.url = "http://localhost:8000/api/v1";
  EXPECT_EQ(ApiSettings::validated(api).url, "http://localhost:8000/api/v1");

  EXPECT_THROW(RuntimeSettings::validated({false, util::Seconds(0.1)}), ValidationError);
  AppSettings app;
  app.ble.connect_timeout = util::Seconds(0.0);
  EXPECT_THROW(AppSettings::validated(app), ValidationError);
}

TEST(Validation, DisplaySettingsFromJson) {
  const auto ble = ble_settings_from_json(boost::json::parse(
      R"({"device_address": "AA", "characteristic_uuid": "cc", "payload_encoding": "hex"})"));
  EXPECT_TRUE(ble.is_configured());
  EXPECT_EQ(ble.payload_encoding, "hex");
  EXPECT_THROW(ble_settings_from_json(boost::json::parse(R"({"connect_timeout_seconds": 0})")),
               ValidationError);
  EXPECT_THROW(ble_settings_from_json(boost::json::parse("null")), ValidationError);
}

TEST(IsConfigured, AnyNonEmptyTextCounts) {
  BleSettings ble;
  EXPECT_FALSE(ble.is_configured());
  ble.device_address = " ";
  EXPECT_FALSE(ble.is_configured());
  ble.characteristic_uuid = " ";
  EXPECT_TRUE(ble.is_configured());
  ApiSettings api;
  EXPECT_FALSE(api.is_configured());
  api.token = copy_with(api, [](ApiSettings& a) { a.token = "t"; }).token;
  EXPECT_TRUE(api.is_configured());
}

TEST(SettingsFile, DefaultsMatchTheGoldenFileByteForByte) {
  EXPECT_EQ(to_settings_text(AppSettings{}),
            testing::read_file(std::string(QUAVIR_TEST_DATA) + "/defaults.json"));
}

TEST(SettingsFile, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"Besetzt – Café", R"("Besetzt \u2013 Caf\u00e9")"},
      {"QUAVIR · BUSY…", R"("QUAVIR \u00b7 BUSY\u2026")"},
      {"😀", R"("\ud83d\ude00")"},
      {"\xff", R"("\ufffd")"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(json_string(text), expected);
  }
}

TEST(SettingsFile, EveryFieldRoundTripsAndTheTextIsPureAscii) {
  AppSettings s;
  s.ble = {"AA:BB:CC:DD:EE:FF",
           "0000fff1-0000-1000-8000-00805f9b34fb",
           "0000fff0-0000-1000-8000-00805f9b34fb",
           "hex",
           "Beschäftigt 😀",
           "Frei \"ok\"\n",
           false,
           util::Seconds(12.5),
           "Au revoir \u2014 parti"};
  s.runtime = {true, util::Seconds(0.25), {"krisp", "Noise \"Torch\""}};
  s.api = {"http://localhost:8080/api/v1", "tök\\en", util::Seconds(7.75)};
  s.telemetry = {true, "https://telemetry.example/ingest"};
  const auto text = to_settings_text(s);
  for (unsigned char c : text) {
    ASSERT_LT(c, 0x80);
  }
  EXPECT_NE(text.find(R"("connect_timeout_seconds": 12.5)"), std::string::npos);
  EXPECT_NE(text.find(R"("poll_interval_seconds": 0.25)"), std::string::npos);
  EXPECT_NE(text.find("    \"poll_interval_seconds\": 0.25,\n"
                      "    \"ignored_applications\": [\n"
                      "      \"krisp\",\n"
                      "      \"Noise \\\"Torch\\\"\"\n"
                      "    ]\n"
                      "  },"),
            std::string::npos)
      << text;
  EXPECT_EQ(from_text(text), s);
  EXPECT_NE(text.find("    \"offline_payload\": \"Au revoir \\u2014 parti\"\n  },"),
            std::string::npos)
      << text;
}

// The offline text is written only when set, so that every other file keeps its layout; an empty
// one (the display keeps its text) is kept as it is.
TEST(SettingsFile, TheOfflineTextIsWrittenOnlyWhenSet) {
  AppSettings s;
  EXPECT_EQ(to_settings_text(s).find("offline_payload"), std::string::npos);
  EXPECT_EQ(s.ble.offline_text(), "OFFLINE");
  s.ble.offline_payload = "";
  const auto text = to_settings_text(s);
  EXPECT_NE(text.find("\"offline_payload\": \"\""), std::string::npos) << text;
  EXPECT_EQ(from_text(text).ble.offline_text(), "");
}

TEST(SettingsFile, WholeNumbersKeepTheirPointAndOtherLineEndingsAreWhole) {
  AppSettings s;
  s.ble.connect_timeout = util::Seconds(15);
  EXPECT_NE(to_settings_text(s).find(R"("connect_timeout_seconds": 15.0)"), std::string::npos);

  const auto crlf = to_settings_text(s, "\r\n");
  EXPECT_TRUE(crlf.ends_with("}\r\n"));
  for (std::size_t i = 0; i < crlf.size(); ++i) {
    if (crlf[i] == '\n') {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(crlf[i - 1], '\r');
    }
  }
  EXPECT_EQ(from_text(crlf), s);
}

TEST(SettingsFile, NumbersThatNoFileCouldHoldAreRefused) {
  AppSettings s;
  s.api.poll_interval = util::Seconds(std::numeric_limits<double>::quiet_NaN());
  EXPECT_THROW(to_settings_text(s), std::invalid_argument);
}

}  // namespace
}  // namespace quavir_agent::config
