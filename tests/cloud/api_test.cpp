/*
 * Checks the functions that build the cloud's request URLs and bodies and those that read its
 * answers, with no network involved. Requests are compared as exact strings. Answers are made in
 * memory by one helper and handed straight to a reader, mostly from tables of body and expected
 * result. The readers have three outcomes that callers must tell apart: a value, an empty optional
 * when there is nothing to use, and an exception, where UnreadableAnswer stands for a body that
 * can't be read and ValidationError for settings that are readable but not acceptable.
 */
#include "cloud/api.hpp"

#include <gtest/gtest.h>

namespace quavir_agent::cloud {
namespace {

// The headers come last here so that they can be left out, while HttpAnswer takes them before the
// body. An answer built without them carries no content type at all.
HttpAnswer answer(int status, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  return HttpAnswer{status, std::move(headers), std::move(body)};
}

// Base and path are joined without normalising, so a base that ends in a slash yields a double
// slash, as the second case pins down.
TEST(Requests, UrlsAreConcatenatedAsTheyAre) {
  EXPECT_EQ(endpoint_url("https://api.example/api/v1", LIVE_STATUS_PATH),
            "https://api.example/api/v1/agent/live-status");
  EXPECT_EQ(endpoint_url("https://api.example/api/v1/", PRESENCE_PATH),
            "https://api.example/api/v1//agent/presence");
  EXPECT_EQ(pair_status_url("http://localhost:8080/api/v1", "ABC234"),
            "http://localhost:8080/api/v1/agent/pair/status?code=ABC234");
}

// The comparison is on text, so member order and the absence of spaces count too. The time
// 1800000000 is written as UTC, 2027-01-15T08:00:00Z. An empty text and a missing end time are
// sent as null, and their keys stay in the body.
TEST(Requests, Bodies) {
  EXPECT_EQ(register_body("ABC234"), R"({"code":"ABC234"})");
  EXPECT_EQ(presence_body(true), R"({"status":"busy"})");
  EXPECT_EQ(presence_body(false), R"({"status":"free"})");
  // What the person set goes beside the hardware's status.
  EXPECT_EQ(presence_body(false, domain::ManualStatus{domain::StatusWord::busy, "Focus \"time\"",
                                                      1'800'000'000}),
            R"({"status":"free","manual":{"status":"busy","text":"Focus \"time\"",)"
            R"("until":"2027-01-15T08:00:00Z"}})");
  EXPECT_EQ(presence_body(true, domain::ManualStatus{domain::StatusWord::free, "", std::nullopt}),
            R"({"status":"busy","manual":{"status":"free","text":null,"until":null}})");
  EXPECT_EQ(battery_body(87), R"({"level":87})");
}

// The two flags go by truthiness: 1 and "soon" count as true; 0, null, an empty list and an empty
// object as false. The payload is stricter: a non-empty string is kept, the empty values "", 0 and
// null mean no payload, and 5, true or a filled list make the whole answer unreadable.
TEST(LiveStatusAnswer, TableOfBodies) {
  struct Case {
    const char* body;
    std::optional<domain::LiveStatus> expected;  // nullopt: unreadable
  };
  const Case cases[] = {
      {R"({"busy": true, "upcoming": false, "payload": "In a meeting"})",
       domain::LiveStatus{true, false, "In a meeting"}},
      {R"({"busy": true})", domain::LiveStatus{true, false, std::nullopt}},
      {R"({"busy": 1, "upcoming": "soon"})", domain::LiveStatus{true, true, std::nullopt}},
      {R"({"busy": 0, "upcoming": [], "payload": 0})", domain::LiveStatus{}},
      {R"({"busy": {}, "upcoming": null, "payload": null})", domain::LiveStatus{}},
      {R"({"payload": ""})", domain::LiveStatus{}},
      {R"({"busy": true, "payload": "Im Gespräch", "other": 1})",
       domain::LiveStatus{true, false, "Im Gespräch"}},
      {R"({"payload": 5})", std::nullopt},
      {R"({"payload": true})", std::nullopt},
      {R"({"payload": ["x"]})", std::nullopt},
      {R"([{"busy": true}])", std::nullopt},
      {"", std::nullopt},
      {"<html>Bad gateway</html>", std::nullopt},
      {"{\"busy\": true} trailing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.expected) {
      EXPECT_EQ(read_live_status(answer(200, c.body)), *c.expected);
    } else {
      EXPECT_THROW(read_live_status(answer(200, c.body)), UnreadableAnswer);
    }
  }
}

// The byte E4 stands in a literal of its own because raw literals take no escapes, and in an
// ordinary one the following "f" would be read as a further hex digit.
TEST(LiveStatusAnswer, CharsetAndMediaType) {
  // JSON labelled as text is still read; a Latin-1 body becomes UTF-8.
  EXPECT_EQ(read_live_status(answer(200,
                                    R"({"busy": true, "payload": "Besch)"
                                    "\xE4"
                                    R"(ftigt"})",
                                    {{"content-type", "text/plain; charset=ISO-8859-1"}}))
                .payload,
            "Beschäftigt");
  // The header name is matched whatever its case, and the charset may be quoted.
  EXPECT_EQ(read_live_status(answer(200, R"({"busy": true})",
                                    {{"Content-Type", "application/json; charset=\"utf-8\""}}))
                .busy,
            true);
  // The body is plain ASCII, so it is the declared charset alone that gets it refused.
  EXPECT_THROW(read_live_status(answer(200, R"({"busy": true})",
                                       {{"Content-Type", "application/json; charset=utf-16"}})),
               UnreadableAnswer);
  // With no charset declared, a lone E4 byte is not valid UTF-8 and the answer is refused, where
  // the Latin-1 label above made it readable.
  EXPECT_THROW(read_live_status(answer(200, "{\"payload\": \"\xE4\"}")), UnreadableAnswer);
}

// The garbage comes from a fixed multiplication, not a random source, so a failure repeats with
// the same bytes. It starts with 0, then 187.
TEST(LiveStatusAnswer, AMegabyteOfGarbageIsUnreadableAndNothingWorse) {
  std::string garbage(1 << 20, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) {
    garbage[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  EXPECT_THROW(read_live_status(answer(200, garbage)), UnreadableAnswer);
  // A million open brackets test nesting depth: the reader has to give up with its own exception
  // and not run out of stack.
  EXPECT_THROW(read_live_status(answer(200, std::string(1 << 20, '['))), UnreadableAnswer);
}

TEST(RemoteDisplaySettings, TableOfAnswers) {
  struct Case {
    int status;
    const char* body;
    std::optional<config::BleSettings> expected;
  };
  config::BleSettings base;
  base.device_address = "C0:FF:EE:00:00:01";
  base.characteristic_uuid = "a1b2c3d4-e5f6-7890-abcd-ef1234567892";
  // Changes a copy, so base stays as it is for the later rows. Fields a row doesn't touch keep
  // their defaults, which is how absent members and the empty payloadFree are checked.
  auto with = [&](auto change) {
    auto s = base;
    change(s);
    return s;
  };
  const Case cases[] = {
      {200,
       R"({"ble": {"deviceAddress": "C0:FF:EE:00:00:01",
                   "characteristicUuid": "a1b2c3d4-e5f6-7890-abcd-ef1234567892"}})",
       base},
      {200,
       R"({"ble": {"deviceAddress": "C0:FF:EE:00:00:01",
                   "characteristicUuid": "a1b2c3d4-e5f6-7890-abcd-ef1234567892"},
           "encoding": "hex", "payloadBusy": "01", "payloadFree": "00"})",
       with([](auto& s) {
         s.payload_encoding = "hex";
         s.busy_payload = "01";
         s.free_payload = "00";
       })},
      {200,
       R"({"ble": {"deviceAddress": "C0:FF:EE:00:00:01",
                   "characteristicUuid": "a1b2c3d4-e5f6-7890-abcd-ef1234567892"},
           "payloadBusy": 7, "payloadFree": ""})",
       with([](auto& s) { s.busy_payload = "7"; })},
      {200,
       R"({"ble": {"deviceAddress": "C0:FF:EE:00:00:01",
                   "characteristicUuid": "a1b2c3d4-e5f6-7890-abcd-ef1234567892",
                   "encoding": "hex", "payloadBusy": "01"}})",
       base},  // members inside ble are not seen
      {200, R"({"encoding": "hex"})", std::nullopt},
      {200, R"({"ble": null})", std::nullopt},
      {200, R"({"ble": {"deviceAddress": "", "characteristicUuid": "x"}})", std::nullopt},
      {404, "not json at all", std::nullopt},
  };
  // The 404 row has a body that isn't JSON and still gives an empty optional, so that status must
  // be handled before a parse failure can surface.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_remote_ble_settings(answer(c.status, c.body)), c.expected);
  }
}

TEST(RemoteDisplaySettings, FailuresTheCallerLogs) {
  const char* unreadable[] = {"", "[]", R"({"ble": "C0:FF"})", R"({"ble": [1]})"};
  for (const char* body : unreadable) {
    EXPECT_THROW(read_remote_ble_settings(answer(200, body)), UnreadableAnswer) << body;
  }
  // These are well-formed JSON with a value that is refused. A number is no address or encoding,
  // although payloadBusy 7 in the table above is accepted and becomes "7".
  const char* invalid[] = {
      R"({"ble": {"deviceAddress": "A", "characteristicUuid": "c"}, "encoding": "base64"})",
      R"({"ble": {"deviceAddress": 5, "characteristicUuid": "c"}})",
      R"({"ble": {"deviceAddress": "A", "characteristicUuid": "c"}, "encoding": 1})",
  };
  for (const char* body : invalid) {
    EXPECT_THROW(read_remote_ble_settings(answer(200, body)), config::ValidationError) << body;
  }
}

// A token is passed on with the approved status and if it is a string; the early one sent with
// pending is dropped. A missing or non-string status reads as pending.
TEST(PairingStatusAnswer, TableOfBodies) {
  const std::pair<const char*, PairingStatus> cases[] = {
      {R"({"status": "approved", "token": "tok"})", {"approved", "tok"}},
      {R"({"status": "approved"})", {"approved", ""}},
      {R"({"status": "approved", "token": 42})", {"approved", ""}},
      {R"({"status": "pending", "token": "early"})", {"pending", ""}},
      {R"({"status": "expired"})", {"expired", ""}},
      {R"({})", {"pending", ""}},
      {R"({"status": 3})", {"pending", ""}},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(read_pairing_status(answer(200, body)), expected) << body;
  }
  EXPECT_THROW(read_pairing_status(answer(200, "oops")), UnreadableAnswer);
}

// Signs, spaces, fractions and dates give no value. Leading zeros are decimal, so 0045 is 45, and
// a number too long to hold is cut to 1e9 instead of failing.
TEST(RetryAfter, OnlyDigitsCount) {
  const std::pair<std::optional<std::string>, std::optional<double>> cases[] = {
      {"120", 120.0},
      {"0", 0.0},
      {"0045", 45.0},
      {"600", 600.0},  // the caller caps it
      {"99999999999999999999999999", 1e9},
      {"", std::nullopt},
      {"1.5", std::nullopt},
      {"+30", std::nullopt},
      {" 30", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // The last row sends no header, which is a different case from the row with an empty value.
    if (value) {
      headers.emplace_back("retry-after", *value);
    }
    const auto read = retry_after_seconds(answer(401, "", headers));
    // The duration is unwrapped to a plain number so that a missing value and a number compare in
    // one step.
    EXPECT_EQ(read ? std::optional(read->count()) : std::nullopt, expected)
        << value.value_or("none");
  }
}

}  // namespace
}  // namespace quavir_agent::cloud
