#include "app/manual_status.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <boost/json.hpp>

#include "util/atomic_file.hpp"
#include "util/utf8.hpp"
#include "util/wall_time.hpp"

namespace quavir_agent::app {

namespace json = boost::json;

namespace {

// The longest the end of a timed status goes without a look at the wall clock.
constexpr std::int64_t RECHECK_S = 60;

json::value manual_json(const std::optional<domain::ManualStatus>& manual);

// The file's form: the status, and the tray's choice that it is.
std::string file_json(const std::optional<domain::ManualStatus>& manual, std::string_view choice) {
  auto value = manual_json(manual);
  value.as_object()["choice"] = choice;
  return json::serialize(value);
}

json::value manual_json(const std::optional<domain::ManualStatus>& manual) {
  if (!manual) {
    return nullptr;
  }
  json::object out{{"status", manual_word(manual)}};
  out["text"] = manual->text.empty() ? json::value(nullptr) : json::value(manual->text);
  out["until"] = manual->until_s ? json::value(*manual->until_s) : json::value(nullptr);
  return out;
}

// A manual status from its JSON form; why not when it is not one. "auto": none.
std::optional<std::optional<domain::ManualStatus>> from_json(const json::value& value,
                                                             std::string& why_not) {
  const auto* object = value.if_object();
  if (!object) {
    why_not = "the request is not a JSON object";
    return std::nullopt;
  }
  for (const auto& [key, member] : *object) {
    if (key != "status" && key != "text" && key != "until" && key != "choice") {
      why_not = "the request has an unknown field \"" + std::string(key) + "\"";
      return std::nullopt;
    }
  }
  const auto* word = object->if_contains("status");
  if (!word || !word->is_string()) {
    why_not = "the request names no status (busy, free or auto)";
    return std::nullopt;
  }
  const auto* text = object->if_contains("text");
  const auto* until = object->if_contains("until");
  if (text && !text->is_null() && !text->is_string()) {
    why_not = "the text is not a string";
    return std::nullopt;
  }
  if (until && !until->is_null() && !until->is_int64()) {
    why_not = "the end is not a whole number of seconds";
    return std::nullopt;
  }
  domain::ManualStatus manual;
  if (word->as_string() == "auto") {
    if ((text && !text->is_null()) || (until && !until->is_null())) {
      why_not = "automatic takes neither a text nor an end";
      return std::nullopt;
    }
    return std::optional<domain::ManualStatus>();
  }
  if (word->as_string() == "busy") {
    manual.word = domain::StatusWord::busy;
  } else if (word->as_string() == "free") {
    manual.word = domain::StatusWord::free;
  } else {
    why_not = "the status is busy, free or auto";
    return std::nullopt;
  }
  if (text && text->is_string()) {
    manual.text = std::string(text->as_string());
  }
  if (until && until->is_int64()) {
    manual.until_s = until->as_int64();
  }
  return std::optional(manual);
}

// The file belongs to the agent's user.
bool owned_by_this_user(const std::filesystem::path& file) {
#if defined(_WIN32)
  (void)file;
  return true;  // the folder is the user's own
#else
  struct stat info {};
  return ::lstat(file.c_str(), &info) == 0 && info.st_uid == ::geteuid();
#endif
}

// The file has a name besides this one (a hard link).
bool has_other_names(const std::filesystem::path& file) {
#if defined(_WIN32)
  (void)file;
  return false;
#else
  struct stat info {};
  return ::lstat(file.c_str(), &info) == 0 && info.st_nlink > 1;
#endif
}

}  // namespace

std::string_view manual_word(const std::optional<domain::ManualStatus>& manual) noexcept {
  if (!manual) {
    return "auto";
  }
  return manual->word == domain::StatusWord::busy ? "busy" : "free";
}

std::string_view choice_of(const std::optional<domain::ManualStatus>& manual, std::int64_t for_s) {
  if (!manual) {
    return "auto";
  }
  if (manual->word == domain::StatusWord::busy && !manual->text.empty()) {
    return manual->until_s ? "" : "busy-text";
  }
  for (const auto& choice : MANUAL_CHOICES) {
    // A length asked for on the command line a moment before it reached the agent is that
    // length still.
    const bool length = choice.for_s == 0
                            ? !manual->until_s
                            : manual->until_s && for_s <= choice.for_s && for_s > choice.for_s - 60;
    if (choice.word == manual->word && !choice.asks_text && length) {
      return choice.key;
    }
  }
  return "";
}

std::string manual_words(const std::optional<domain::ManualStatus>& manual, std::int64_t now) {
  if (!manual) {
    return "automatic";
  }
  return std::string(manual_word(manual)) +
         (manual->text.empty() ? "" : " \u00b7 " + util::printable(manual->text)) +
         (manual->until_s ? ", until " + util::local_clock(*manual->until_s, now)
                          : std::string(", until changed"));
}

std::string set_request(const std::optional<domain::ManualStatus>& manual) {
  if (!manual) {
    return json::serialize(json::object{{"status", "auto"}});
  }
  return json::serialize(manual_json(manual));
}

ManualStatusKeeper::ManualStatusKeeper(std::filesystem::path file, WallClock wall_now)
    : file_(std::move(file)), wall_now_(std::move(wall_now)), log_(log::get_logger("app")) {}

void ManualStatusKeeper::load() {
  // Only a small regular file of this user's is read: a link, a pipe (which would hold the start
  // for ever), a folder, a huge or another user's file is not the agent's.
  std::error_code error_code;
  const auto kind = std::filesystem::symlink_status(file_, error_code);
  if (error_code || kind.type() == std::filesystem::file_type::not_found) {
    return;  // automatic
  }
  std::string refused;
  if (kind.type() != std::filesystem::file_type::regular) {
    refused = "it is not a plain file";
  } else if (std::filesystem::file_size(file_, error_code) > MAX_FILE_BYTES || error_code) {
    refused = "it is larger than such a file ever is";
  } else if (!owned_by_this_user(file_)) {
    refused = "it belongs to another user";
  } else if (has_other_names(file_)) {
    refused = "it has another name (a hard link), so it may be another file";
  }
  if (!refused.empty()) {
    log_->warn("The status set by hand in {} is not read: {}; it is removed", file_.string(),
               refused);
    std::filesystem::remove(file_, error_code);
    return;
  }
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string why_not;
  boost::system::error_code error;
  const auto value = json::parse(text.str(), error);
  auto manual = error ? std::nullopt : from_json(value, why_not);
  if (manual && *manual && domain::has_ended(**manual, wall_now_())) {
    log_->info("The status set by hand ended while the agent was stopped: back to automatic");
    std::filesystem::remove(file_, error_code);
    return;
  }
  if (manual && *manual) {
    if (auto problem = domain::manual_problem(**manual, wall_now_(), TEXT_LIMIT)) {
      why_not = *problem;
      manual.reset();
    }
  }
  if (!manual || !*manual) {
    if (error) {
      why_not = "it is not JSON";
    }
    if (!why_not.empty()) {
      log_->warn("The status set by hand in {} cannot be read ({}); it is removed", file_.string(),
                 why_not);
    }
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
    return;
  }
  current_ = std::move(*manual);
  const auto* choice = value.as_object().if_contains("choice");
  choice_ = choice && choice->is_string() ? std::string(choice->as_string()) : "";
  log_->info("The status set by hand holds: {}", manual_words(current_, wall_now_()));
}

std::optional<std::string> ManualStatusKeeper::set(std::optional<domain::ManualStatus> manual) {
  if (manual) {
    if (auto problem = domain::manual_problem(*manual, wall_now_(), TEXT_LIMIT)) {
      return problem;
    }
  }
  if (manual == current_) {
    return std::nullopt;  // already in force: nothing changes, nothing is written
  }
  const auto for_s = manual && manual->until_s ? *manual->until_s - wall_now_() : 0;
  choice_ = std::string(choice_of(manual, for_s));
  _change(std::move(manual), false);
  return std::nullopt;
}

std::string ManualStatusKeeper::answer(std::string_view argument) {
  std::string why_not;
  boost::system::error_code error;
  const auto value = json::parse(argument, error);
  auto manual = error ? std::nullopt : from_json(value, why_not);
  if (error) {
    why_not = "the request is not JSON";
  }
  if (manual) {
    if (auto problem = set(*manual)) {
      why_not = *problem;
      manual.reset();
    }
  }
  if (!manual) {
    return json::serialize(json::object{{"ok", false}, {"error", why_not}});
  }
  json::object taken{{"ok", true}, {"manual", manual_json(current_)}};
  if (not_kept_) {
    taken["not_kept"] = *not_kept_;
  }
  return json::serialize(taken);
}

async::Awaitable<void> ManualStatusKeeper::run() {
  for (;;) {
    rearm_.clear();
    if (current_ && current_->until_s) {
      const auto left = *current_->until_s - wall_now_();
      if (left <= 0) {
        choice_ = "auto";
        _change(std::nullopt, true);
        continue;
      }
      // The end is a moment of the wall clock, which may move unlike the loop's timers (set, or
      // still while the computer sleeps): it is looked at again at least every minute, and at
      // once when the clock is said to have moved.
      co_await rearm_.wait_for(async::Seconds(static_cast<double>(std::min(left, RECHECK_S))));
    } else {
      co_await rearm_.wait();
    }
  }
}

void ManualStatusKeeper::_change(std::optional<domain::ManualStatus> manual, bool ended) {
  current_ = std::move(manual);
  if (ended) {
    log_->info("The status set by hand has ended: back to automatic");
  } else {
    log_->info("Status set by hand: {}", manual_words(current_, wall_now_()));
  }
  not_kept_ = _save();
  if (not_kept_) {
    log_->warn("The status set by hand cannot be kept for a restart ({}): {}", file_.string(),
               *not_kept_);
  }
  rearm_.set();
  if (changed_) {
    changed_(current_, ended);
  }
}

void ManualStatusKeeper::clock_changed() {
  rearm_.set();
}

// Written whole through the shared atomic write, which nothing planted in the folder redirects.
// A status that cannot be written leaves no older one behind either: a status the person ended
// never comes back at the next start.
std::optional<std::string> ManualStatusKeeper::_save() {
  if (!current_) {
    return _forget_file();
  }
  try {
    util::write_file_atomically(file_, file_json(current_, choice_) + "\n");
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error& e) {
    _forget_file();
    return e.code().message();
  }
}

// Removes the file; where its folder has become read-only, it is overwritten in place with
// "automatic" instead: only a plain file of this user's with no other name (a hard link planted
// there would carry the write to another file), never through a link, made writable first when
// it was made read-only.
std::optional<std::string> ManualStatusKeeper::_forget_file() {
  std::error_code error;
  if (std::filesystem::remove(file_, error) || !error) {
    return std::nullopt;
  }
#if !defined(_WIN32)
  const int held = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat info {};
  bool overwritten = false;
  if (held >= 0 && ::fstat(held, &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_uid == ::geteuid() && info.st_nlink == 1) {
    if ((info.st_mode & S_IWUSR) == 0) {
      ::fchmod(held, S_IRUSR | S_IWUSR);
    }
    const int out = ::open(file_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat again {};
    const std::string text = set_request(std::nullopt) + "\n";
    overwritten = out >= 0 && ::fstat(out, &again) == 0 && again.st_dev == info.st_dev &&
                  again.st_ino == info.st_ino && ::ftruncate(out, 0) == 0 &&
                  ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(out) == 0;
    if (out >= 0) {
      ::close(out);
    }
  }
  if (held >= 0) {
    ::close(held);
  }
  if (overwritten) {
    return std::nullopt;
  }
#endif
  return error.message();
}

}  // namespace quavir_agent::app
