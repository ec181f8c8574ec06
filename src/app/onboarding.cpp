/*
 * Links this computer to an account with a short pairing code, and finds the Bluetooth settings of
 * the display. Pairing registers a fresh code, shows a link that carries it, and then polls for
 * approval while a second task counts down to the same deadline. The countdown reaches the tray, a
 * notification and the output through the progress object, whose calls must come in the order
 * started, waiting, ended. The display's settings come either from the account's remote
 * configuration or from a scan, which settles on a display only when it finds exactly one. Network
 * and scan failures are logged and come back as an empty result, not as exceptions.
 */
#include "app/onboarding.hpp"

#include <algorithm>
#include <cmath>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#else
#include <openssl/rand.h>
#endif

#include "async/clock.hpp"
#include "async/task_scope.hpp"
#include "async/timing.hpp"
#include "cloud/api.hpp"
#include "log/logging.hpp"

namespace quavir_agent::app {
namespace {

constexpr int PAIR_CODE_LENGTH = 6;
constexpr async::Seconds PAIR_POLL_S{5.0};
constexpr async::Seconds DISCOVERY_SCAN_S{10.0};
const std::string RULE(50, '=');

log::Logger app_log() {
  return log::get_logger("app");
}

std::string device_page(const std::string& dashboard_url) {
  return dashboard_url + "/device";
}

}  // namespace

SecureRandom system_random() {
  return [](unsigned char* bytes, std::size_t size) {
#if defined(_WIN32)
    // The call returns a status whose negative values are errors, so zero and above count as
    // drawn. The null algorithm handle is valid only together with this flag.
    const bool drawn = BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size),
                                       BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
#else
    // Compared with 1 and not tested for truth: a failure may also be -1, which would pass as
    // true.
    const bool drawn = RAND_bytes(bytes, static_cast<int>(size)) == 1;
#endif
    // The caller's buffer starts uninitialised, so going on after a failed draw would build a code
    // out of whatever the stack held.
    if (!drawn) {
      throw std::runtime_error("the system's secure random source failed");
    }
  };
}

std::string generate_pairing_code(const SecureRandom& random) {
  // 243 = 9 × 27: bytes from 243 up are drawn again, so that every character is equally likely.
  constexpr unsigned ALPHABET = PAIR_ALPHABET.size();
  // The integer division comes first: 256 / 27 is 9, and 9 × 27 is 243. Without the limit, bytes
  // 243 to 255 would wrap to indexes 0 to 12 and give those 13 characters ten chances in 256
  // instead of nine.
  constexpr unsigned LIMIT = 256 / ALPHABET * ALPHABET;
  std::string code;
  // One batch of 16 bytes is nearly always enough for the six characters. A further batch is drawn
  // only when more than ten bytes of it were refused, and bytes left over once the code is full
  // are dropped.
  while (code.size() < PAIR_CODE_LENGTH) {
    unsigned char bytes[16];
    random(bytes, sizeof(bytes));
    for (unsigned char byte : bytes) {
      if (byte < LIMIT && code.size() < PAIR_CODE_LENGTH) {
        code += PAIR_ALPHABET[byte % ALPHABET];
      }
    }
  }
  return code;
}

namespace {

// Polls the pairing status every 5 s until approval brings the token, or "expired" or the
// deadline (nullopt). The token is saved; when it cannot be, it still serves this run: the
// approved code is used up, and waiting on would only end in "expired".
async::Awaitable<std::optional<std::string>> wait_for_approval(cloud::HttpSession& session,
                                                               std::string status_url,
                                                               const config::SettingsStore& store,
                                                               async::TimePoint deadline) {
  // The deadline is checked only before the sleep, so a pass begun just ahead of it still asks
  // once more, and the wait may end some 5 s plus the request's time after it.
  while (async::monotonic() < deadline) {
    co_await async::sleep(PAIR_POLL_S);
    cloud::HttpRequest poll{"GET", status_url, {}, std::nullopt};
    // A failed request, another HTTP status or an unreadable body is taken as passing trouble and
    // only costs this poll. The answer is looked at only when the attempt reported no failure,
    // since it is empty otherwise.
    std::optional<cloud::HttpAnswer> answer;
    if (co_await async::attempt(session.request(std::move(poll)), answer) ||
        answer->status != 200) {
      continue;
    }
    cloud::PairingStatus pairing;
    try {
      pairing = cloud::read_pairing_status(*answer);
    } catch (const cloud::UnreadableAnswer&) {
      continue;
    }
    if (pairing.status == "expired") {
      co_return std::nullopt;
    }
    // An approval without a token is no use yet, so it is polled again like a status still
    // pending.
    if (pairing.status != "approved" || pairing.token.empty()) {
      continue;
    }
    // Loaded now and not before the wait, so that settings saved during those minutes are kept
    // beside the new token.
    auto settings = store.load();
    settings.api.token = pairing.token;
    try {
      store.save(settings);
    } catch (const std::exception& e) {
      app_log()->warn(
          "Could not write the settings file {} to save the agent token ({}); the agent runs "
          "linked until it stops, and the next start will need pairing again",
          store.path().string(), e.what());
    }
    co_return std::move(pairing.token);
  }
  co_return std::nullopt;
}

// Tells `progress` the whole seconds left, at the start and whenever another second has passed,
// until the deadline.
async::Awaitable<void> count_down(async::TimePoint deadline, PairingProgress& progress) {
  // The remaining time is measured afresh on each pass, so late wake-ups do not add up. With 299.4
  // s left it tells 300 and sleeps 0.4 s, to the moment 299 becomes true. With 0.7 s left it tells
  // 1 and sleeps to the deadline; zero is never told.
  for (async::Seconds left = deadline - async::monotonic(); left > async::Seconds::zero();
       left = deadline - async::monotonic()) {
    const double whole = std::ceil(left.count());
    progress.waiting(static_cast<int>(whole));
    co_await async::sleep(left - async::Seconds(whole - 1.0));
  }
}

}  // namespace

// The code is kept for the tray's status text, and it also tells ended() that there may be an
// action to withdraw. The actions hold copies of the opener and the link because they can run long
// after this call. Without an opener the notification is still raised, just with no button.
void PairingCountdown::started(const std::string& code, const std::string& link) {
  code_ = code;
  if (tray_ && prompt_.open_page) {
    tray_->set_action(std::string(ACTION_PAIRING_PAGE),
                      [open = prompt_.open_page, link] { open(link); });
  }
  if (prompt_.attention) {
    std::optional<platform::NotificationAction> button;
    if (prompt_.open_page) {
      button = platform::NotificationAction{std::string(ACTION_PAIRING_PAGE),
                                            [open = prompt_.open_page, link] { open(link); }};
    }
    prompt_.attention->raise(Condition::pairing_needed, std::string(PAIRING_SUMMARY),
                             "Open " + link +
                                 " and log in to link this computer, or enter the code " + code +
                                 " on the dashboard. The code expires in 5 minutes.",
                             std::move(button));
  }
}

// Seconds are padded to two digits: 125 gives "2:05 left".
void PairingCountdown::waiting(int seconds_left) {
  const auto left = fmt::format("{}:{:02} left", seconds_left / 60, seconds_left % 60);
  if (tray_) {
    tray_->set_status(
        std::string(STATUS_PAIRING) + " " + (code_.empty() ? "" : code_ + " \u00b7 ") + left,
        desktop::TrayWord::offline);
  }
  const auto line = "  Waiting for approval… " + left;
  if (terminal_) {
    // One line, rewritten in place; a shorter text is padded over the longer one.
    out_ << '\r' << line << std::string(shown_ > line.size() ? shown_ - line.size() : 0, ' ')
         << std::flush;
    // Keeps the widest line so far, which is how much ended() has to blank.
    shown_ = std::max(shown_, line.size());
    return;
  }
  // Output that is not a terminal, such as a log, gets a new line only after a drop of 30 s or
  // more: a first call with 300 prints nothing, 299 to 271 stay silent, and 270 prints "4:30
  // left".
  if (!last_line_) {
    last_line_ = seconds_left;  // the banner has just said how long
  } else if (*last_line_ - seconds_left >= 30) {
    last_line_ = seconds_left;
    out_ << line << '\n' << std::flush;
  }
}

// Takes back what started() and waiting() put up, whether the code was approved, expired or
// cancelled. The terminal line is blanked and the cursor returned to its start, so that the next
// message does not land on the remains of the countdown.
void PairingCountdown::ended() {
  if (tray_ && !code_.empty()) {
    tray_->set_action({}, {});
  }
  if (prompt_.attention) {
    prompt_.attention->clear(Condition::pairing_needed);
  }
  if (terminal_ && shown_ > 0) {
    out_ << '\r' << std::string(shown_, ' ') << '\r' << std::flush;
    shown_ = 0;
  }
}

// Gives the token, or nothing when registration fails or the code expires; a cancellation leaves
// as an exception. The output stream must be set, while the opener, the progress and the failure
// callback may be absent. The store is held by reference across the whole wait, so it must outlive
// this coroutine.
async::Awaitable<std::optional<std::string>> pair_with_portal(config::ApiSettings api,
                                                              const config::SettingsStore& store,
                                                              PairingPorts ports) {
  auto log = app_log();
  auto& out = *ports.out;
  const auto code = generate_pairing_code(ports.random);
  // No agent key goes with these requests: this exchange is what obtains one.
  const auto session = ports.sessions({});

  cloud::HttpRequest registration{"POST",
                                  cloud::endpoint_url(api.url, cloud::PAIR_REGISTER_PATH),
                                  {},
                                  cloud::register_body(code)};
  std::optional<cloud::HttpAnswer> registered;
  if (const auto failure =
          co_await async::attempt(session->request(std::move(registration)), registered)) {
    log->warn("Could not reach API to register pairing code: {}", log::failure_message(failure));
    if (ports.failed) {
      ports.failed("The pairing service could not be reached.");
    }
    co_return std::nullopt;
  }
  if (registered->status != 200 && registered->status != 201) {
    log->warn("Could not register pairing code (HTTP {})", registered->status);
    if (ports.failed) {
      ports.failed("The pairing service did not take a new code (HTTP " +
                   std::to_string(registered->status) + ").");
    }
    co_return std::nullopt;
  }

  const auto link = ports.dashboard_url + "/device?pair=" + code;
  platform::BrowserOpening opening;
  if (ports.open_browser) {
    opening = co_await ports.open_browser(link);
  }
  const bool opened = opening.opened;
  out << '\n'
      << RULE << '\n'
      << "  QUAVIR — linking to your account…\n"
      << RULE << "\n\n"
      << (opened ? "  A browser window has opened. Log in if needed.\n"
                 : "  Open this link in a web browser and log in:\n  " + link + "\n")
      << "  The agent will link automatically once you're logged in.\n\n"
      << "  Manual fallback code: " << code << "\n\n"
      << "  Waiting… (expires in 5 min)\n"
      << RULE << "\n\n"
      << std::flush;

  // Counted from here, after the registration and the browser's opening. The service may therefore
  // call the code expired earlier, and the wait ends at whichever comes first.
  const auto deadline = async::monotonic() + async::to_duration(PAIR_TTL);
  async::TaskScope countdown(co_await asio::this_coro::executor);
  if (ports.progress) {
    ports.progress->started(code, link);
    countdown.spawn(count_down(deadline, *ports.progress));
  }
  if (opening.later) {
    countdown.spawn(std::move(*opening.later));  // an opener that fails late says so meanwhile
  }
  // A stop request during the wait cancels it: the countdown ends and its line is closed all the
  // same before the cancellation goes on.
  std::optional<std::string> linked;
  // The exception is carried out of the handler because a coroutine cannot await inside a catch
  // block, and closing the countdown has to be awaited.
  std::exception_ptr failure;
  try {
    linked = co_await wait_for_approval(*session, cloud::pair_status_url(api.url, code), store,
                                        deadline);
  } catch (...) {
    failure = std::current_exception();
  }
  // After a cancellation the coroutine's state stays cancelled and the next await would throw at
  // once, so it is reset to let the countdown close.
  co_await asio::this_coro::reset_cancellation_state();
  // Closed before ended() is called: a countdown still running could write its line again after it
  // was cleared, or use the progress object after this coroutine has returned.
  co_await countdown.close();
  if (ports.progress) {
    ports.progress->ended();
  }
  // Passed on only after the clean-up, and ahead of the messages below, so a stop is not reported
  // as an expired code.
  if (failure) {
    std::rethrow_exception(failure);
  }
  if (linked) {
    out << "\n✓ Agent linked successfully!\n\n" << std::flush;
    co_return linked;
  }
  out << "\n  Code expired. " << ports.when_expired << "\n\n" << std::flush;
  if (ports.failed) {
    ports.failed("The code expired before it was approved.");
  }
  co_return std::nullopt;
}

// Asks with the agent's token in a header. A failed request and an answer that cannot be read
// share one path, a debug line and no settings, so the caller can turn to another source.
async::Awaitable<std::optional<config::BleSettings>> fetch_remote_ble_config(
    config::ApiSettings api, orchestration::SessionFactory sessions) {
  const auto session = sessions({{std::string(cloud::AGENT_KEY_HEADER), api.token}});
  cloud::HttpRequest request{
      "GET", cloud::endpoint_url(api.url, cloud::CONFIG_PATH), {}, std::nullopt};
  std::optional<cloud::HttpAnswer> answer;
  auto failure = co_await async::attempt(session->request(std::move(request)), answer);
  std::optional<config::BleSettings> settings;
  if (!failure) {
    try {
      settings = cloud::read_remote_ble_settings(*answer);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    app_log()->debug("Could not fetch remote BLE config: {}", log::failure_message(failure));
    co_return std::nullopt;
  }
  co_return settings;
}

// The central, the tray and the attention may each be null. The settings found are only returned;
// nothing is saved here.
async::Awaitable<std::optional<config::BleSettings>> auto_discover_ble(ble::BleCentral* central,
                                                                       desktop::Tray* tray,
                                                                       std::string dashboard_url,
                                                                       Attention* attention) {
  auto log = app_log();
  log->info("No BLE config found — scanning for QUAVIR display (10 s)…");
  if (tray) {
    tray->set_status(std::string(STATUS_PREFIX) + "Scanning…", desktop::TrayWord::offline);
  }
  std::optional<std::vector<ble::DiscoveredDevice>> devices;
  std::exception_ptr failure;
  // A missing central becomes the same kind of failure as a scan that throws, so both are logged
  // in one place.
  if (!central) {
    failure = std::make_exception_ptr(ble::BleUnavailable());
  } else {
    std::optional<std::string> service(QUAVIR_SERVICE_UUID);
    failure = co_await async::attempt(central->scan(DISCOVERY_SCAN_S, std::move(service)), devices);
  }
  if (failure) {
    log->warn("BLE scan failed: {}", log::failure_message(failure));
    co_return std::nullopt;
  }
  if (devices->empty()) {
    log->info("No QUAVIR display found nearby. Configure the BLE address in the dashboard: {}",
              device_page(dashboard_url));
    if (tray) {
      tray->set_status(std::string(STATUS_PREFIX) + "No display found", desktop::TrayWord::offline);
    }
    if (attention) {
      attention->raise(Condition::no_display, "No QUAVIR display found",
                       "No display answered a 10-second scan. Switch it on near this computer and "
                       "start the agent again, or enter its address on the dashboard: " +
                           device_page(dashboard_url));
    }
    co_return std::nullopt;
  }
  // Nothing in the scan tells which display is this person's, so none is picked and the addresses
  // are listed for a choice on the dashboard.
  if (devices->size() > 1) {
    std::string addresses;
    for (const auto& device : *devices) {
      addresses += (addresses.empty() ? "" : ", ") + device.address;
    }
    log->warn("Multiple QUAVIR displays found ({}). Select one in the dashboard: {}", addresses,
              device_page(dashboard_url));
    if (tray) {
      tray->set_status(std::string(STATUS_PREFIX) + "Select display", desktop::TrayWord::offline);
    }
    if (attention) {
      attention->raise(Condition::several_displays, "Several QUAVIR displays found",
                       "The scan found " + addresses +
                           ". Choose yours on the dashboard, and start the agent again: " +
                           device_page(dashboard_url));
    }
    co_return std::nullopt;
  }
  const auto& device = devices->front();
  // A display may send no name or an empty one; both are logged as "unnamed".
  const bool named = device.name && !device.name->empty();
  log->info("QUAVIR display found: {} ({}). Configuring automatically.",
            named ? *device.name : "unnamed", device.address);
  // Only the address comes from the scan. The characteristic is the fixed one of these displays,
  // and the other settings keep their defaults.
  config::BleSettings settings;
  settings.device_address = device.address;
  settings.characteristic_uuid = std::string(QUAVIR_CHAR_UUID);
  co_return settings;
}

}  // namespace quavir_agent::app
