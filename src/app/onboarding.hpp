#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/attention.hpp"
#include "app/tray.hpp"
#include "async/clock.hpp"
#include "ble/platform.hpp"
#include "config/settings.hpp"
#include "config/store.hpp"
#include "orchestration/cloud_loops.hpp"
#include "platform/browser.hpp"

namespace quavir_agent::app {

/// The 27 characters of a pairing code: no vowels, no L, no 0, 1 or 7.
inline constexpr std::string_view PAIR_ALPHABET = "BCDFGHJKMNPQRSTVWXYZ2345689";
/// How long one pairing code is waited for.
inline constexpr async::Seconds PAIR_TTL{300.0};
/// The display's service and payload characteristic.
inline constexpr std::string_view QUAVIR_SERVICE_UUID = "a1b2c3d4-e5f6-7890-abcd-ef1234567891";
inline constexpr std::string_view QUAVIR_CHAR_UUID = "a1b2c3d4-e5f6-7890-abcd-ef1234567892";

/// Fills `size` bytes with cryptographically secure random bytes; throws when the source fails.
using SecureRandom = std::function<void(unsigned char* bytes, std::size_t size)>;
/// The operating system's secure source (through OpenSSL).
SecureRandom system_random();

/// Six characters drawn independently and uniformly from PAIR_ALPHABET (rejection sampling: no
/// character is favoured).
std::string generate_pairing_code(const SecureRandom& random = system_random());

/// What the user sees of a pairing attempt's wait besides the banner.
class PairingProgress {
 public:
  virtual ~PairingProgress() = default;
  /// The code is registered and the banner printed: `link` is the dashboard's page for it.
  virtual void started(const std::string& code, const std::string& link) = 0;
  /// Called when the attempt starts waiting and then each time a whole second of the time left
  /// has passed.
  virtual void waiting(int seconds_left) = 0;
  /// The wait is over; called before the outcome lines are printed.
  virtual void ended() = 0;
};

/// Where a pairing's code and link are offered besides standard output, for a person who does
/// not see it (an agent started by the desktop).
struct PairingPrompt {
  /// Raises "pairing needed" with the code and the link (and a button that opens it) while the
  /// code waits; none: no notification.
  Attention* attention = nullptr;
  /// Opens the pairing page in the browser: the tray's "Open the pairing page" and the
  /// notification's button. Any thread.
  std::function<void(const std::string& link)> open_page;
};

/// The summary of the "pairing needed" notification.
inline constexpr std::string_view PAIRING_SUMMARY = "Link QUAVIR to your account";

/// The time left to approve a pairing code: on a terminal one line rewritten in place each
/// second (and erased at the end); otherwise a plain line at most every 30 s. With a tray, its
/// status says it too with the code ("QUAVIR · Pairing… BCDFGH · 4:59 left") and its menu offers
/// "Open the pairing page"; `prompt` adds the notification.
class PairingCountdown final : public PairingProgress {
 public:
  PairingCountdown(std::ostream& out, bool terminal, desktop::Tray* tray = nullptr,
                   PairingPrompt prompt = {})
      : out_(out), terminal_(terminal), tray_(tray), prompt_(std::move(prompt)) {}
  void started(const std::string& code, const std::string& link) override;
  void waiting(int seconds_left) override;
  void ended() override;

 private:
  std::ostream& out_;
  bool terminal_;
  desktop::Tray* tray_;
  PairingPrompt prompt_;
  std::string code_;
  std::optional<int> last_line_;  // seconds left at the last plain line
  std::size_t shown_ = 0;         // length of the line shown in place
};

/// What pairing needs of the world outside.
struct PairingPorts {
  /// The cloud's HTTP sessions.
  orchestration::SessionFactory sessions;
  /// Opens a URL in the user's browser; an opener still watched after the banner is watched
  /// while the code waits.
  std::function<async::Awaitable<platform::BrowserOpening>(std::string url)> open_browser;
  /// Where the banner and the outcome lines go (standard output).
  std::ostream* out = nullptr;
  SecureRandom random = system_random();
  /// The web dashboard's root.
  std::string dashboard_url = std::string(config::DASHBOARD_URL);
  /// Shows the time left while the attempt waits; none when null.
  PairingProgress* progress = nullptr;
  /// What the person can do once the code has expired, after "Code expired.".
  std::string when_expired = "Restart the agent to try again.";
  /// Told, when the attempt fails, why, as a sentence for the person ("The code expired before it
  /// was approved."); may be empty.
  std::function<void(const std::string& why)> failed;
};

/// One pairing attempt at `api.url`: registers a new code, opens the dashboard's pairing link,
/// prints the banner, and polls every 5 s for at most 300 s until the user's approval brings the
/// token, which is saved through `store` next to every other field of the file. Gives the token
/// once approved, also when it could not be saved (a WARNING names the file and the reason: it
/// then serves this run only); nullopt when the attempt failed.
async::Awaitable<std::optional<std::string>> pair_with_portal(config::ApiSettings api,
                                                              const config::SettingsStore& store,
                                                              PairingPorts ports);

/// The display settings that the user entered on the dashboard, or nullopt (none there, or the
/// fetch failed: DEBUG line).
async::Awaitable<std::optional<config::BleSettings>> fetch_remote_ble_config(
    config::ApiSettings api, orchestration::SessionFactory sessions);

/// A 10 s scan for the display's service: the one display found, configured with the payload
/// characteristic; nullopt when none, several, or the scan failed (each with its log line and,
/// with a tray, its status; none and several are also raised on `attention`, when given). No
/// `central` (no BLE facility here) is a failed scan.
async::Awaitable<std::optional<config::BleSettings>> auto_discover_ble(
    ble::BleCentral* central, desktop::Tray* tray,
    std::string dashboard_url = std::string(config::DASHBOARD_URL), Attention* attention = nullptr);

}  // namespace quavir_agent::app
