#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quavir_agent::app {

/// Status texts: "QUAVIR · " followed by a word or the display's text.
inline constexpr std::string_view STATUS_PREFIX = "QUAVIR · ";
inline constexpr std::string_view STATUS_PAIRING = "QUAVIR · Pairing…";
inline constexpr std::string_view STATUS_DISCONNECTED = "QUAVIR · Disconnected";
inline constexpr std::string_view STATUS_CONNECTED = "QUAVIR · Connected";
inline constexpr std::string_view STATUS_NOT_LINKED = "QUAVIR · Not linked";
/// The tray's menu items for pairing.
inline constexpr std::string_view ACTION_PAIR_AGAIN = "Pair again…";
inline constexpr std::string_view ACTION_PAIRING_PAGE = "Open the pairing page";
/// The colour word of every status that is not the display's FREE, BUSY or UPCOMING (grey).
inline constexpr std::string_view OFFLINE = "OFFLINE";

/// The tray icon as the agent drives it.
class TrayHandle {
 public:
  virtual ~TrayHandle() = default;

  /// Shows `text` as the tray's status, in the colour of `word` ("FREE", "BUSY", "UPCOMING", or
  /// OFFLINE for any other status). Any thread.
  virtual void set_status(std::string text, std::string word) = 0;
  /// Shows a menu item `label` above "Open Dashboard" that calls `picked` from the tray's thread
  /// (which must only post work to the event loop); an empty label removes it. One at a time.
  /// Any thread.
  virtual void set_action(std::string label, std::function<void()> picked) = 0;
  /// Remembers `quit`, which the tray calls from its own thread when the user picks Quit; it
  /// must only post work to the event loop.
  virtual void register_quit(std::function<void()> quit) = 0;
  /// Runs the tray's loop on the calling (main) thread until stop(); once it runs, calls `setup`
  /// on a background thread of its own.
  virtual void start(std::function<void()> setup) = 0;
  /// Dismisses the icon and ends the loop; nothing if it never started. Any thread.
  virtual void stop() = 0;
  /// The icon is on a tray (false while it waits for the desktop's tray host). Any thread.
  virtual bool shown() const = 0;
  /// The graphical session went away under the tray: the tray is gone for good and its loop
  /// never returns; the agent goes on without it, and the process ends when the agent does. Any
  /// thread.
  virtual bool session_lost() const { return false; }
};

/// What runs the agent with a tray (the background thread's event loop) and gives its exit code.
using TrayAgentRun = std::function<int(TrayHandle& tray)>;

/// The tray arrangement: the main thread runs the tray's loop, the agent runs on the tray's
/// background thread. When the loop has ended (Quit, or the agent's end), waits at most
/// `wait_seconds` for the agent and returns its exit code: EXIT_RUN_FAILED when it failed (the
/// failure is reported on standard error, as "quavir-agent: error: …"), 0 when it has not
/// finished (a stop was asked for). `finished` tells whether it finished.
int run_with_tray(TrayHandle& tray, const TrayAgentRun& run_agent, double wait_seconds,
                  bool* finished = nullptr);

}  // namespace quavir_agent::app
