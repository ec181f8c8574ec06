/*
 * Exercises the first-run steps that link the agent to an account and find its display: drawing a
 * pairing code, pairing through the portal, showing the countdown, fetching the display settings
 * and scanning for a display. The pairing tests go through a fixture that replaces the outside
 * world with scripted HTTP answers, a recorded browser, fixed random bytes and a virtual clock, so
 * banner, requests and elapsed time can be compared exactly. Answers have to be scripted before
 * the coroutine runs on the loop. Output, log, opened links and requests pile up in the fixture
 * and are read afterwards.
 */
#include "app/onboarding.hpp"

#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "ble/simulated.hpp"
#include "log/logging.hpp"
#include "recording_notifier.hpp"
#include "recording_tray.hpp"
#include "scripted_cloud.hpp"
#include "temp_dir.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::app {
namespace {

using Reply = testing::ScriptedCloud::Reply;

// Pearson's statistic of character counts against a uniform draw over the alphabet.
double chi_square(const std::map<char, int>& counts, int characters) {
  // For 120000 characters over 27 symbols this is about 4444.4 a symbol; without the cast the
  // integer division would drop the fraction.
  const double expected = static_cast<double>(characters) / PAIR_ALPHABET.size();
  double sum = 0.0;
  for (const auto& [c, n] : counts) {
    // Only characters present in the map add a term, so one that was never drawn goes unnoticed
    // here and has to be caught by comparing the map's size with the alphabet's.
    sum += (n - expected) * (n - expected) / expected;
  }
  return sum;
}

TEST(PairingCode, SixCharactersOfTheAlphabetAndNoneFavoured) {
  std::map<char, int> counts;
  constexpr int CODES = 20000;
  for (int i = 0; i < CODES; ++i) {
    const auto code = generate_pairing_code();
    ASSERT_EQ(code.size(), 6u);
    for (char c : code) {
      // The code is printed on failure because the offending character alone would not show where
      // it came from.
      ASSERT_NE(PAIR_ALPHABET.find(c), std::string_view::npos) << code;
      ++counts[c];
    }
  }
  // Needed beside the statistic, which skips characters with no count at all.
  EXPECT_EQ(counts.size(), PAIR_ALPHABET.size());
  // Chi-square with 26 degrees of freedom: a fair draw stays far below 80 (p < 1e-6); taking
  // bytes modulo 27 favours the first 13 characters by 10/9 and scores above 400 here.
  EXPECT_LT(chi_square(counts, CODES * 6), 80.0);
}

TEST(PairingCode, TheModuloBiasTheCheckCatches) {
  // The same statistic on a biased draw: bytes taken modulo 27 without rejection.
  std::map<char, int> counts;
  // Wraps from 255 to 0, so the byte values come round evenly and the result is the same on every
  // run, with no random source involved.
  unsigned char byte = 0;
  for (int i = 0; i < 20000 * 6; ++i) {
    ++counts[PAIR_ALPHABET[static_cast<unsigned char>(byte++) % PAIR_ALPHABET.size()]];
  }
  // 256 is 9 * 27 + 13, so the first 13 characters are hit ten times a round and the other 14 nine
  // times. Over 120000 bytes that gives about 4687 against 4219, and a statistic of about 333.
  EXPECT_GT(chi_square(counts, 20000 * 6), 80.0);
}

using testing::RecordingTray;

// Runs pairing against scripted ports on virtual time. Each test gets fresh members, sets up the
// answers, runs the coroutine to its end and then looks at what was recorded.
class PairingTest : public ::testing::Test {
 protected:
  // Debug level lets the tests find DEBUG lines too, and makes the checks that no token is logged
  // cover the most talkative setting.
  void SetUp() override {
    log::configure_logging(log::Level::debug,
                           std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
  }
  // The sink writes to log_ by reference and log_ dies with the fixture, so logging is configured
  // anew before that.
  void TearDown() override { log::configure_logging(log::Level::info); }

  // The callbacks capture the fixture and out is a pointer into it, so the returned ports must not
  // outlive the test.
  PairingPorts ports() {
    PairingPorts p;
    p.sessions = cloud_.factory();
    // The coroutine reads its capture through the lambda object, which therefore has to live until
    // the call has finished. The link is taken by value and so belongs to the coroutine itself.
    p.open_browser = [this](std::string url) -> async::Awaitable<platform::BrowserOpening> {
      opened_.push_back(std::move(url));
      co_return platform::BrowserOpening{browser_opens_, std::nullopt};
    };
    p.out = &out_;
    // Bytes 0 to 5 select the first six characters of the alphabet, which makes the code the same
    // in every test and lets banner and links be written out literally.
    p.random = [](unsigned char* bytes, std::size_t size) {
      for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(i);  // "BCDFGH"
      }
    };
    p.dashboard_url = "https://dash.test";
    return p;
  }
  // The host differs from the dashboard's and from the one a test stores in the settings file, so
  // a request shows which of them it was built from.
  config::ApiSettings api() const {
    config::ApiSettings a;
    a.url = "https://default.test/api/v1";
    return a;
  }
  // True if pairing yielded a token, whether or not it could be saved.
  bool pair(const config::SettingsStore& store) {
    return loop_.run(pair_with_portal(api(), store, ports())).has_value();
  }

  testing::VirtualLoop loop_;
  testing::ScriptedCloud cloud_;
  testing::TempDir dir_;
  std::ostringstream out_;
  std::ostringstream log_;
  std::vector<std::string> opened_;
  // Read when the browser port is called, so a test sets it before it starts pairing.
  bool browser_opens_ = true;
};

// What is printed once the code is registered and the browser has opened. The code is the one the
// fixed random bytes give; outcome lines and countdown follow directly after it.
const char* BANNER =
    "\n"
    "==================================================\n"
    "  QUAVIR — linking to your account…\n"
    "==================================================\n"
    "\n"
    "  A browser window has opened. Log in if needed.\n"
    "  The agent will link automatically once you're logged in.\n"
    "\n"
    "  Manual fallback code: BCDFGH\n"
    "\n"
    "  Waiting… (expires in 5 min)\n"
    "==================================================\n"
    "\n";

TEST_F(PairingTest, ApprovedOnTheThirdPollSavesTheTokenBesideTheOtherFields) {
  config::AppSettings stored;
  stored.api.url = "https://own.test/api/v1";
  // A value set by hand, so that saving only the token and losing the rest would show in the
  // comparison below.
  stored.runtime.poll_interval = util::Seconds(7.5);
  config::SettingsStore store(dir_ / "config.json");
  store.save(stored);
  cloud_.answer("/agent/pair/register", {{201}});
  // The second answer is approved but carries no token. It must not end the attempt; polling goes
  // on until the token itself arrives.
  cloud_.answer("/agent/pair/status", {{200, R"({"status": "pending"})"},
                                       {200, R"({"status": "approved"})"},
                                       {200, R"({"status": "approved", "token": "tok-1"})"}});
  EXPECT_TRUE(pair(store));
  // The clock starts at 1000 and each poll is preceded by a 5 s wait: three polls end at 1015.
  EXPECT_EQ(loop_.now(), 1015.0);
  EXPECT_EQ(out_.str(), std::string(BANNER) + "\n✓ Agent linked successfully!\n\n");
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://dash.test/device?pair=BCDFGH"}));
  // The file must hold exactly what was stored before plus the token, so the other fields are
  // merged and not reset to defaults.
  auto expected = stored;
  expected.api.token = "tok-1";
  EXPECT_EQ(store.load(), expected);
  const auto status = cloud_.requests_to("/agent/pair/status");
  ASSERT_EQ(status.size(), 3u);
  // Requests use the URL passed in, not the one in the settings file.
  EXPECT_EQ(status[0].url, "https://default.test/api/v1/agent/pair/status?code=BCDFGH");
  EXPECT_EQ(cloud_.requests[0].body, R"({"code":"BCDFGH"})");
  EXPECT_EQ(cloud_.sessions_made, 1);  // one session for the attempt
  // The token must not reach the log even at debug level.
  EXPECT_EQ(log_.str().find("tok-1"), std::string::npos);
}

// No browser could be opened (no opener, or it would not start): the banner never says one did,
// and gives the link instead.
TEST_F(PairingTest, WithoutABrowserTheBannerGivesTheLink) {
  browser_opens_ = false;
  config::SettingsStore store(dir_ / "config.json");
  cloud_.answer("/agent/pair/register", {{201}});
  cloud_.answer("/agent/pair/status", {{200, R"({"status": "approved", "token": "tok-1"})"}});
  EXPECT_TRUE(pair(store));
  auto banner = std::string(BANNER);
  const std::string claim = "  A browser window has opened. Log in if needed.\n";
  // Only the line about the browser changes; code, expiry and frame stay as they are, so the
  // expected text is derived from the same banner.
  banner.replace(banner.find(claim), claim.size(),
                 "  Open this link in a web browser and log in:\n"
                 "  https://dash.test/device?pair=BCDFGH\n");
  EXPECT_EQ(out_.str(), banner + "\n✓ Agent linked successfully!\n\n");
}

TEST_F(PairingTest, ExpiredAndDeadline) {
  config::SettingsStore store(dir_ / "config.json");
  cloud_.answer("/agent/pair/register", {{200}});
  cloud_.answer("/agent/pair/status", {{200, R"({"status": "expired"})"}});
  EXPECT_FALSE(pair(store));
  // An expired code ends the attempt at the first poll, 5 s in, without waiting for the deadline.
  EXPECT_EQ(loop_.now(), 1005.0);
  EXPECT_EQ(out_.str(),
            std::string(BANNER) + "\n  Code expired. Restart the agent to try again.\n\n");
  // A failed attempt must not leave a settings file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.json"));

  // Cleared so that the poll count below covers the second attempt alone.
  cloud_.requests.clear();
  // None of these is a usable approval: a token that is not a string, a server error, a lost
  // connection and a body that is not JSON. Each counts as one more wait, not as the end of the
  // attempt.
  cloud_.answer("/agent/pair/status", {{200, R"({"status": "approved", "token": 42})"},
                                       {500},
                                       {0, "", {}, "connection reset"},
                                       {200, "not json"}});
  EXPECT_FALSE(pair(store));
  // 300 s of validity at one poll every 5 s makes 60 polls.
  EXPECT_EQ(cloud_.requests_to("/agent/pair/status").size(), 60u);
}

// Registration comes before banner and browser. If it fails, the user must not be shown a code
// that the portal does not know.
TEST_F(PairingTest, FailedRegistrationPrintsNothing) {
  config::SettingsStore store(dir_ / "config.json");
  cloud_.answer("/agent/pair/register", {{500}});
  EXPECT_FALSE(pair(store));
  // Status 0 with an error text stands for no HTTP answer at all, which is logged in different
  // words from a refusal with a status.
  cloud_.answer("/agent/pair/register", {{0, "", {}, "no answer within 5 s"}});
  EXPECT_FALSE(pair(store));
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(opened_.empty());
  EXPECT_NE(log_.str().find("WARNING app Could not register pairing code (HTTP 500)"),
            std::string::npos);
  EXPECT_NE(log_.str().find(
                "WARNING app Could not reach API to register pairing code: no answer within 5 s"),
            std::string::npos);
}

// The approved code is used up: a token that cannot be saved still links this run, and the user
// is told that the next start pairs again (never the token itself).
TEST_F(PairingTest, TokenThatCannotBeSavedServesThisRunAndIsReported) {
  // With a plain file in the folder's place the folder cannot be created, so saving fails on any
  // platform and under any user.
  testing::write_file(dir_ / "blocker", "a file where the settings folder should be");
  config::SettingsStore store(dir_ / "blocker" / "config.json");
  cloud_.answer("/agent/pair/register", {{200}});
  cloud_.answer("/agent/pair/status", {{200, R"({"status": "pending"})"},
                                       {200, R"({"status": "approved", "token": "SECRET-T"})"}});
  // The token is returned although saving failed, so the caller can use it for this run.
  EXPECT_EQ(loop_.run(pair_with_portal(api(), store, ports())), "SECRET-T");
  // Polling stops at the approval; the failed save does not lead to another request.
  EXPECT_EQ(cloud_.requests_to("/agent/pair/status").size(), 2u);
  EXPECT_EQ(out_.str(), std::string(BANNER) + "\n✓ Agent linked successfully!\n\n");
  const auto log = log_.str();
  // Compared only up to the opening parenthesis, since the system's own reason that follows
  // differs between platforms.
  EXPECT_NE(log.find("WARNING app Could not write the settings file " +
                     (dir_ / "blocker" / "config.json").string() + " to save the agent token ("),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("the next start will need pairing again"), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRET-T"), std::string::npos);
}

// On a terminal the countdown is one line rewritten in place and erased at the end, so that the
// outcome lines follow the banner as they would without it.
TEST_F(PairingTest, CountdownOnATerminalIsOneLineRewrittenAndErased) {
  config::SettingsStore store(dir_ / "config.json");
  cloud_.answer("/agent/pair/register", {{200}});
  cloud_.answer("/agent/pair/status", {{200, R"({"status": "pending"})"},
                                       {200, R"({"status": "approved", "token": "t"})"}});
  // The flag says that the stream is a terminal, which selects rewriting in place over separate
  // lines.
  PairingCountdown countdown(out_, true);
  auto p = ports();
  p.progress = &countdown;
  EXPECT_TRUE(loop_.run(pair_with_portal(api(), store, p)));
  const std::string line = "  Waiting for approval… 5:00 left";
  // size() counts bytes, and the ellipsis takes three in UTF-8, so the blanks reach two columns
  // past the visible text and cover all of it.
  const std::string erase = "\r" + std::string(line.size(), ' ') + "\r";
  const std::string success = "\n✓ Agent linked successfully!\n\n";
  const auto text = out_.str();
  ASSERT_TRUE(text.starts_with(std::string(BANNER) + "\r" + line + "\r")) << text;
  ASSERT_TRUE(text.ends_with(erase + success)) << text;
  // Cuts out what lies between banner and success message, leaving the countdown alone for the
  // checks below.
  const auto between = text.substr(std::string(BANNER).size(),
                                   text.size() - std::string(BANNER).size() - success.size());
  // A line feed here would leave old countdown lines on the screen.
  EXPECT_EQ(between.find('\n'), std::string::npos);
  EXPECT_NE(between.find("\r  Waiting for approval… 4:59 left\r"), std::string::npos);
  // The second poll comes at 10 s, so 4:51 is the last text sure to be shown. Whether 4:50 still
  // appears at that same instant is left open.
  EXPECT_NE(between.find("\r  Waiting for approval… 4:51 left\r"), std::string::npos);
  EXPECT_EQ(between.find("4:49"), std::string::npos);  // approved 10 s after the banner
}

// Elsewhere (a log file, a service journal) a plain line every 30 s; the tray counts each second
// with the code, its menu opens the pairing page, and a notification gives the code and the link
// until the attempt ends.
TEST_F(PairingTest, CountdownInAFileAndInTheTray) {
  config::SettingsStore store(dir_ / "config.json");
  cloud_.answer("/agent/pair/register", {{200}});
  cloud_.answer("/agent/pair/status", {{200, R"({"status": "pending"})"}});
  RecordingTray tray;
  testing::RecordingNotifier::Record notices;
  // Attention owns the notifier, while the record stays with the test and can be read after the
  // notifier has done its work.
  Attention attention(std::make_unique<testing::RecordingNotifier>(notices));
  std::vector<std::string> pages;
  PairingPrompt prompt{&attention, [&](const std::string& link) { pages.push_back(link); }};
  PairingCountdown countdown(out_, false, &tray, prompt);
  auto p = ports();
  p.progress = &countdown;
  EXPECT_FALSE(loop_.run(pair_with_portal(api(), store, p)));
  const std::string link = "https://dash.test/device?pair=BCDFGH";
  // The second, empty label takes the menu entry away again when the attempt ends.
  EXPECT_EQ(tray.action_labels, (std::vector<std::string>{"Open the pairing page", ""}));
  ASSERT_EQ(notices.steps,
            (std::vector<std::string>{"show:pairing-needed", "withdraw:pairing-needed"}));
  const auto& notice = notices.shown.front();
  EXPECT_EQ(notice.summary, "Link QUAVIR to your account");
  EXPECT_NE(notice.body.find(link), std::string::npos) << notice.body;
  EXPECT_NE(notice.body.find("BCDFGH"), std::string::npos) << notice.body;
  ASSERT_TRUE(notice.action);
  // Picks the notification's action by hand; it has to pass on the same link that was shown.
  notice.action->picked();
  EXPECT_EQ(pages, std::vector<std::string>{link});
  std::string lines;
  // Nine lines, from 4:30 down to 0:30. The start at 5:00 and the end at 0:00 get none, the banner
  // and the expiry message already mark them.
  for (int left = 270; left > 0; left -= 30) {
    lines += fmt::format("  Waiting for approval… {}:{:02} left\n", left / 60, left % 60);
  }
  EXPECT_EQ(out_.str(), BANNER + lines + "\n  Code expired. Restart the agent to try again.\n\n");
  // One status a second from 5:00 to 0:01, so index i shows 300 - i seconds: index 61 is 239 s, or
  // 3:59.
  ASSERT_EQ(tray.statuses.size(), 300u);
  EXPECT_EQ(tray.statuses.front(), "QUAVIR · Pairing… BCDFGH · 5:00 left");
  EXPECT_EQ(tray.statuses[61], "QUAVIR · Pairing… BCDFGH · 3:59 left");
  EXPECT_EQ(tray.statuses.back(), "QUAVIR · Pairing… BCDFGH · 0:01 left");
}

TEST(PairingCountdown, LongerTextsAreOverwrittenWhole) {
  std::ostringstream out;
  PairingCountdown countdown(out, true);
  countdown.waiting(600);
  countdown.waiting(599);
  countdown.ended();
  countdown.ended();  // once erased, nothing more
  const std::string wide = "  Waiting for approval… 10:00 left";
  // The text for 9:59 is one character shorter than the one for 10:00 and gets a trailing blank to
  // cover the old last letter. Erasing uses the widest text written.
  EXPECT_EQ(out.str(), "\r" + wide + "\r  Waiting for approval… 9:59 left " + "\r" +
                           std::string(wide.size(), ' ') + "\r");
}

TEST_F(PairingTest, RemoteDisplaySettings) {
  auto a = api();
  a.token = "t";
  // Three answers for three calls in order: complete settings, none stored, and settings that name
  // an encoding which is not accepted. The last two both give no settings.
  cloud_.answer(
      "/agent/config",
      {{200, R"({"ble": {"deviceAddress": "AA", "characteristicUuid": "cc"}})"},
       {404},
       {200,
        R"({"ble": {"deviceAddress": "AA", "characteristicUuid": "cc"}, "encoding": "base64"})"}});
  const auto found = loop_.run(fetch_remote_ble_config(a, cloud_.factory()));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->device_address, "AA");
  EXPECT_EQ(loop_.run(fetch_remote_ble_config(a, cloud_.factory())), std::nullopt);
  EXPECT_EQ(loop_.run(fetch_remote_ble_config(a, cloud_.factory())), std::nullopt);
  EXPECT_NE(log_.str().find("DEBUG app Could not fetch remote BLE config: "), std::string::npos);
  // The token travels in this header, so it must be set before the call.
  EXPECT_EQ(cloud_.requests[0].headers, (cloud::Headers{{"x-agent-key", "t"}}));
}

TEST_F(PairingTest, AutoDiscovery) {
  ble::InMemoryDisplay central("C0:FF:EE:00:00:01");
  // An empty name has to appear as "unnamed" in the log.
  central.name = "";
  RecordingTray tray;
  testing::RecordingNotifier::Record notices;
  Attention attention(std::make_unique<testing::RecordingNotifier>(notices));
  auto one = loop_.run(auto_discover_ble(&central, &tray, "https://dash.test", &attention));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->device_address, "C0:FF:EE:00:00:01");
  EXPECT_EQ(one->characteristic_uuid, QUAVIR_CHAR_UUID);
  EXPECT_NE(log_.str().find("INFO app QUAVIR display found: unnamed (C0:FF:EE:00:00:01). "
                            "Configuring automatically."),
            std::string::npos);
  // The search is limited to the display's service, so other devices nearby are not candidates.
  EXPECT_EQ(central.scans().back(), (std::pair<async::Seconds, std::optional<std::string>>{
                                        async::Seconds(10.0), std::string(QUAVIR_SERVICE_UUID)}));

  // A single display is taken without asking, so the user is not disturbed.
  EXPECT_TRUE(notices.steps.empty());
  // With two candidates none is picked; the choice is left to the user and both addresses are
  // named.
  central.other_devices = {{"C0:FF:EE:00:00:02", "QUAVIR", -60, nullptr}};
  EXPECT_EQ(loop_.run(auto_discover_ble(&central, &tray, "https://dash.test", &attention)),
            std::nullopt);
  EXPECT_NE(log_.str().find("WARNING app Multiple QUAVIR displays found (C0:FF:EE:00:00:02, "
                            "C0:FF:EE:00:00:01). Select one in the dashboard: "
                            "https://dash.test/device"),
            std::string::npos);

  // Neither the display nor another device answers now, which leaves the scan empty.
  central.reachable = false;
  central.other_devices.clear();
  EXPECT_EQ(loop_.run(auto_discover_ble(&central, &tray, "https://dash.test", &attention)),
            std::nullopt);
  // Each with what to do: where to choose or enter the display.
  ASSERT_EQ(notices.steps, (std::vector<std::string>{"show:several-displays", "show:no-display"}));
  EXPECT_NE(notices.shown[0].body.find("C0:FF:EE:00:00:02, C0:FF:EE:00:00:01"), std::string::npos);
  for (const auto& notice : notices.shown) {
    EXPECT_NE(notice.body.find("https://dash.test/device"), std::string::npos) << notice.body;
  }
  EXPECT_NE(log_.str().find("INFO app No QUAVIR display found nearby. Configure the BLE address "
                            "in the dashboard: https://dash.test/device"),
            std::string::npos);

  central.fail_call(ble::DisplayCall::scan, 1, "adapter off");
  EXPECT_EQ(loop_.run(auto_discover_ble(&central, &tray, "https://dash.test")), std::nullopt);
  EXPECT_NE(log_.str().find("WARNING app BLE scan failed: adapter off"), std::string::npos);
  // A missing BLE facility is reported like a failed scan and the null pointer is not used.
  EXPECT_EQ(loop_.run(auto_discover_ble(nullptr, &tray, "https://dash.test")), std::nullopt);
  EXPECT_NE(log_.str().find("WARNING app BLE scan failed: the BLE facility is not available"),
            std::string::npos);
  // Five runs, each starting with "Scanning…". Only the runs with several displays and with none
  // add a status; success and a failed scan leave the tray for others to update.
  EXPECT_EQ(tray.statuses,
            (std::vector<std::string>{"QUAVIR · Scanning…", "QUAVIR · Scanning…",
                                      "QUAVIR · Select display", "QUAVIR · Scanning…",
                                      "QUAVIR · No display found", "QUAVIR · Scanning…",
                                      "QUAVIR · Scanning…"}));
}

}  // namespace
}  // namespace quavir_agent::app
