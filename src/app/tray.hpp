#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "async/clock.hpp"
#include "domain/display_state.hpp"
#include "platform/desktop_module.hpp"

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
/// The tray's colour for a display status.
desktop::TrayWord tray_word(domain::StatusWord word) noexcept;

/// What runs the agent with a tray (the background thread's event loop) and gives its exit code.
using TrayAgentRun = std::function<int(desktop::Tray& tray)>;

/// The tray arrangement: the main thread runs the tray's loop, the agent runs on the tray's
/// background thread. When the loop has ended (Quit, or the agent's end), waits at most
/// `wait` for the agent and returns its exit code: EXIT_RUN_FAILED when it failed (the
/// failure is reported on standard error, as "quavir-agent: error: …"), 0 when it has not
/// finished (a stop was asked for). `finished` tells whether it finished.
int run_with_tray(desktop::Tray& tray, const TrayAgentRun& run_agent, async::Seconds wait,
                  bool* finished = nullptr);

}  // namespace quavir_agent::app
