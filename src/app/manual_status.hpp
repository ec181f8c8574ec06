#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "async/asio.hpp"
#include "async/event.hpp"
#include "domain/manual_status.hpp"
#include "log/logging.hpp"

namespace quavir_agent::app {

/// The manual status's words, as the control socket's "set" request and the file carry them:
/// "busy", "free"; "auto" for none.
std::string_view manual_word(const std::optional<domain::ManualStatus>& manual) noexcept;

/// `manual` as a person reads it beside `now`: "busy · Focus time, until 15:30", "free, until
/// changed", "automatic".
std::string manual_words(const std::optional<domain::ManualStatus>& manual, std::int64_t now);

/// The request's argument for `manual` (none: back to automatic): {"status", "text", "until"}.
std::string set_request(const std::optional<domain::ManualStatus>& manual);

/// The tray's choices: their keys, their labels, and the status each sets from `now`.
struct ManualChoice {
  std::string_view key;
  std::string_view label;
  std::optional<domain::StatusWord> word;  // none: automatic
  std::int64_t for_s;                      // 0: until changed
  bool asks_text = false;                  // "Busy with a text…"
};
inline constexpr ManualChoice MANUAL_CHOICES[] = {
    {"busy-30m", "Busy for 30 min", domain::StatusWord::busy, 1800},
    {"busy-1h", "Busy for 1 h", domain::StatusWord::busy, 3600},
    {"busy", "Busy until I change it", domain::StatusWord::busy, 0},
    {"busy-text", "Busy with a text\u2026", domain::StatusWord::busy, 0, true},
    {"free-30m", "Free for 30 min", domain::StatusWord::free, 1800},
    {"free", "Free until I change it", domain::StatusWord::free, 0},
    {"auto", "Automatic", std::nullopt, 0},
};

/// The tray's choice that a status set `for_s` seconds long (0: until changed) is: its key, or
/// empty when it is none of them (an end given as a time of day, an unusual length).
std::string_view choice_of(const std::optional<domain::ManualStatus>& manual, std::int64_t for_s);

/// The status the person sets by hand, for one agent run: kept in a file of the agent's own
/// folder (so that it holds across a restart, its end too), ended by its own timer at its end,
/// and told to whoever follows it. The event loop's thread.
class ManualStatusKeeper {
 public:
  /// The wall clock, in seconds since the Unix epoch.
  using WallClock = std::function<std::int64_t()>;
  /// A change: the new status (none: automatic), and whether it ended because its time came.
  using Changed = std::function<void(const std::optional<domain::ManualStatus>&, bool ended)>;

  /// The display's longest text, which a text set by hand must fit.
  static constexpr std::size_t TEXT_LIMIT = 512;
  /// More than the file ever holds (its text at most 512 bytes, escaped).
  static constexpr std::uintmax_t MAX_FILE_BYTES = 8192;

  ManualStatusKeeper(std::filesystem::path file, WallClock wall_now);

  /// Reads what was set before this run; one whose end has passed, or an unreadable file, is
  /// forgotten (and said at INFO).
  void load();
  const std::optional<domain::ManualStatus>& current() const noexcept { return current_; }
  /// The tray's choice that the current status is (choice_of), kept with it.
  const std::string& choice() const noexcept { return choice_; }
  /// Sets it (none: back to automatic), keeps it in the file and tells the follower; why not,
  /// changing nothing, when it cannot be set. The status already in force changes nothing.
  std::optional<std::string> set(std::optional<domain::ManualStatus> manual);
  /// Why the last change cannot be kept for a restart (the file cannot be written); none when it
  /// is kept. The change holds for this run all the same.
  const std::optional<std::string>& not_kept() const noexcept { return not_kept_; }
  /// The control socket's "set" request: its JSON argument in, the JSON answer out
  /// ({"ok": true, "manual": …} or {"ok": false, "error": …}).
  std::string answer(std::string_view argument);
  /// Called at each change from now on.
  void on_change(Changed changed) { changed_ = std::move(changed); }
  /// Ends a timed status when its time comes, until cancelled.
  async::Awaitable<void> run();
  /// The wall clock may have moved (set, or the computer woke): the end is looked at again.
  void clock_changed();

 private:
  std::optional<std::string> _save();
  std::optional<std::string> _forget_file();
  void _change(std::optional<domain::ManualStatus> manual, bool ended);

  const std::filesystem::path file_;
  const WallClock wall_now_;
  std::optional<domain::ManualStatus> current_;
  std::string choice_ = "auto";
  std::optional<std::string> not_kept_;
  Changed changed_;
  async::Event rearm_;
  log::Logger log_;
};

}  // namespace quavir_agent::app
