/*
 * Gathers what the running agent knows of itself into one JSON document, and turns such a document
 * into lines for a person or into one line of JSON. Handlers on the session's events store the
 * latest values with monotonic times; document() turns those times into ages and adds what it
 * reads at that moment from the cloud report, the link, the tray, the attention list and the
 * status set by hand. Those sources are borrowed pointers that may be null, and a null one leaves
 * its part empty or at a default. The printing half works from the JSON alone and tests presence
 * and type before it reads a value, so a missing member becomes a default word.
 */
#include "app/status.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <boost/json.hpp>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "app/attention.hpp"
#include "app/manual_status.hpp"
#include "app/session.hpp"
#include "app/tray.hpp"
#include "async/clock.hpp"
#include "util/utf8.hpp"
#include "util/wall_time.hpp"

namespace quavir_agent::app {
namespace json = boost::json;
namespace {

long process_id() {
#ifdef _WIN32
  return static_cast<long>(::_getpid());
#else
  return static_cast<long>(::getpid());
#endif
}

// An age in whole seconds.
// Whole seconds from `since` to `now`, for the document.
std::int64_t age(async::TimePoint since, async::TimePoint now) {
  // A `since` later than `now` gives 0, and a fraction is cut off: 12.9 s becomes 12.
  return static_cast<std::int64_t>(std::max(0.0, async::Seconds(now - since).count()));
}

}  // namespace

std::string sent_text(const std::vector<std::uint8_t>& payload) {
  return util::decode_utf8_lossy(std::string(payload.begin(), payload.end()));
}

AgentStatus::AgentStatus(std::string version, std::string settings_file, std::string tray)
    : version_(std::move(version)),
      settings_file_(std::move(settings_file)),
      tray_(std::move(tray)),
      started_at_(async::monotonic()) {
  // The link begins as down, so until its first event its age counts from the agent's start.
  display_.link_since = started_at_;
}

AgentStatus::~AgentStatus() = default;

void AgentStatus::follow(Session& session) {
  session_ = &session;
  // Read once, when the session is followed: the address in the document stays this one until the
  // next follow().
  display_.address = session.container().settings.ble.device_address;
  session.on<events::BleConnected>([this](const events::BleConnected&) -> async::Pending {
    display_.link_up = true;
    display_.link_since = async::monotonic();
    // Only a connection clears the error. A disconnection leaves it, so the reason for a lost link
    // can still be told while the link is down.
    display_.last_error.reset();
    return std::nullopt;
  });
  session.on<events::BleError>([this](const events::BleError& error) -> async::Pending {
    display_.last_error = error.error;
    return std::nullopt;
  });
  session.on<events::BleDisconnected>([this](const events::BleDisconnected&) -> async::Pending {
    display_.link_up = false;
    display_.link_since = async::monotonic();
    return std::nullopt;
  });
  session.on<events::BlePayloadSent>([this](const events::BlePayloadSent& sent) -> async::Pending {
    // Kept when the link drops: the document goes on telling the last text sent, with its growing
    // age.
    display_.last_text = sent_text(sent.payload);
    display_.last_text_at = async::monotonic();
    return std::nullopt;
  });
  session.on<events::DetectionUpdated>(
      [this](const events::DetectionUpdated& detection) -> async::Pending {
        // Tells "off" apart from "not looked at yet"; without it the false defaults below would
        // read as a real observation.
        detection_.known = true;
        detection_.camera = detection.snapshot.camera_in_use;
        detection_.microphone = detection.snapshot.microphone_in_use;
        detection_.applications = detection.snapshot.applications;
        detection_.at = async::monotonic();
        return std::nullopt;
      });
}

json::object AgentStatus::document() const {
  // One reading of the clock serves all parts, so that their ages agree with each other.
  const auto now = async::monotonic();
  // Both pointers stay null without a session or when the session has no cloud loops; the parts
  // below then leave their cloud values null.
  const auto* loops = session_ ? session_->cloud() : nullptr;
  const auto* report = loops ? &loops->report() : nullptr;
  json::object doc;
  doc["version"] = version_;
  doc["pid"] = process_id();
  doc["uptime_s"] = age(started_at_, now);
  const bool rejected = report && report->token_rejected;
  // Only "running" is replaced. A rejected token leaves "stopping" or "pairing" as it is, and
  // `paired` stays true beside `token_rejected`.
  doc["stage"] = stage_ == "running" && rejected ? std::string("not linked") : stage_;
  doc["paired"] = paired_;
  doc["token_rejected"] = rejected;
  if (pairing_) {
    json::object pairing;
    pairing["code"] = pairing_->code;
    pairing["link"] = pairing_->link;
    // Rounded up, so a code with 0.4 s left still shows 1 and reaches 0 only when it has expired;
    // the lower bound keeps an expired code from going negative.
    pairing["left_s"] = static_cast<std::int64_t>(
        std::ceil(std::max(0.0, async::Seconds(pairing_->expires_at - now).count())));
    doc["pairing"] = std::move(pairing);
  } else {
    doc["pairing"] = nullptr;
  }
  doc["settings_file"] = settings_file_;
  doc["display"] = _display_part(now, report);
  doc["cloud"] = _cloud_part(now, report);
  doc["detection"] = _detection_part(now);
  doc["tray"] = _tray_part();
  // The key is present even when nothing is set, because show_manual() prints no line at all for a
  // document without it.
  doc["manual"] = nullptr;
  if (manual_ && manual_->current()) {
    const auto& set = *manual_->current();
    json::object manual{{"status", manual_word(set)}};
    manual["text"] = set.text.empty() ? json::value(nullptr) : json::value(set.text);
    // The same end in two forms: UTC text for whoever reads the JSON, and below it the number that
    // show_manual() turns into local time.
    manual["until"] =
        set.until_s ? json::value(util::utc_iso8601(*set.until_s)) : json::value(nullptr);
    manual["until_s"] = set.until_s ? json::value(*set.until_s) : json::value(nullptr);
    doc["manual"] = std::move(manual);
  }
  doc["attention"] = _attention_part();
  return doc;
}

json::object AgentStatus::_display_part(async::TimePoint now,
                                        const orchestration::CloudReport* report) const {
  json::object display;
  display["address"] =
      display_.address.empty() ? json::value(nullptr) : json::value(display_.address);
  // Complements `address`: exactly one of the two is null, so a reader finds either the display or
  // the reason for having none.
  display["why_none"] =
      display_.address.empty() ? json::value(_why_no_display()) : json::value(nullptr);
  display["link"] = display_.link_up ? "up" : "down";
  display["link_since_s"] = age(display_.link_since, now);
  // Shown only while the link is down. An error that came while it was up is held back, and
  // appears if the link then drops before another connection clears it.
  display["last_error"] = !display_.link_up && display_.last_error
                              ? json::value(*display_.last_error)
                              : json::value(nullptr);
  display["last_text"] =
      display_.last_text ? json::value(*display_.last_text) : json::value(nullptr);
  // The text was last put on the display by its own write, or by the rewrite of a reconnection.
  auto written_at = display_.last_text_at;
  if (const auto delivered = session_ ? session_->link().last_delivery() : std::nullopt) {
    // The later of the two times counts. A text sent 300 s ago and written again by a reconnection
    // 20 s ago has an age of 20. Without a session, only the time of its own write is known.
    written_at = std::max(written_at, *delivered);
  }
  display["last_text_age_s"] =
      display_.last_text ? json::value(age(written_at, now)) : json::value(nullptr);
  // Tests whether a reading exists, not its value, so a battery at 0 % is still reported.
  const bool battery = report && report->battery;
  display["battery_percent"] = battery ? json::value(*report->battery) : json::value(nullptr);
  display["battery_age_s"] =
      battery ? json::value(age(report->battery_at, now)) : json::value(nullptr);
  return display;
}

std::string AgentStatus::_why_no_display() const {
  // The raised conditions come before the stage: they tell what a scan found, which says more than
  // what the run is doing now. The last answer covers the stages not named here, such as
  // "running".
  if (attention_ && attention_->raised(Condition::no_display)) {
    return "no display answered the scan: enter its address on the dashboard";
  }
  if (attention_ && attention_->raised(Condition::several_displays)) {
    return "several displays answered the scan: choose yours on the dashboard";
  }
  if (stage_ == "looking for the display") {
    return "looking for it now";
  }
  if (stage_ == "starting" || stage_ == "pairing" || stage_ == "not linked") {
    return "it is looked for once the agent is linked";
  }
  return "none was found at start";
}

json::object AgentStatus::_cloud_part(async::TimePoint now,
                                      const orchestration::CloudReport* report) const {
  json::object cloud;
  // Every key is set to null first, so the object has the same keys whether or not there is a
  // report, and the code below only fills in what is known.
  cloud["last_poll"] = nullptr;
  cloud["last_poll_age_s"] = nullptr;
  cloud["live_status"] = nullptr;
  cloud["live_status_age_s"] = nullptr;
  cloud["back_off_s"] = nullptr;
  cloud["unreachable_since_s"] = nullptr;
  cloud["last_presence"] = nullptr;
  cloud["last_presence_age_s"] = nullptr;
  cloud["last_battery_report"] = nullptr;
  cloud["last_battery_report_age_s"] = nullptr;
  if (!report) {
    return cloud;
  }
  // Writes an outcome and its age as a pair, for instance "last_poll" and "last_poll_age_s".
  // outcome_of() builds the second name in the same way, so the suffix must stay the same in both.
  const auto outcome = [&](const std::optional<orchestration::CloudReport::Outcome>& last,
                           std::string_view key) {
    if (last) {
      cloud[key] = last->outcome;
      cloud[std::string(key) + "_age_s"] = age(last->at, now);
    }
  };
  outcome(report->last_poll, "last_poll");
  outcome(report->last_presence, "last_presence");
  outcome(report->last_battery_report, "last_battery_report");
  // A start of failures alone is not enough: until the report also says unreachable, the value
  // stays null and no line is printed for it.
  if (report->unreachable && report->failing_since) {
    cloud["unreachable_since_s"] = age(*report->failing_since, now);
  }
  if (const auto& status = report->live_status) {
    json::object live;
    live["busy"] = status->busy;
    live["upcoming"] = status->upcoming;
    // A null text inside the object means a status without text, while a null `live_status` means
    // that none has been received.
    live["text"] = status->payload ? json::value(*status->payload) : json::value(nullptr);
    cloud["live_status"] = std::move(live);
    cloud["live_status_age_s"] = age(report->live_status_at, now);
  }
  // A wait that is over stays null. One still running is rounded up, so it is at least 1: 0.3 s
  // left gives 1, not 0.
  if (report->back_off_until && *report->back_off_until > now) {
    cloud["back_off_s"] =
        static_cast<std::int64_t>(std::ceil(async::Seconds(*report->back_off_until - now).count()));
  }
  return cloud;
}

json::object AgentStatus::_detection_part(async::TimePoint now) const {
  json::object detection;
  // Camera and microphone are null here, not false, and show_detection() takes a camera that is
  // not a boolean as the sign that nothing was seen.
  if (!detection_.known) {
    detection["camera"] = nullptr;
    detection["microphone"] = nullptr;
    detection["applications"] = json::array();
    detection["age_s"] = nullptr;
    return detection;
  }
  detection["camera"] = detection_.camera;
  detection["microphone"] = detection_.microphone;
  json::array applications;
  for (const auto& name : detection_.applications) {
    applications.emplace_back(name);
  }
  detection["applications"] = std::move(applications);
  detection["age_s"] = age(detection_.at, now);
  return detection;
}

json::object AgentStatus::_tray_part() const {
  json::object tray;
  // The handle is asked only when the tray was said to be shown; otherwise `tray_` is itself the
  // reason. An ended session goes before waiting, since both can hold at once. With neither,
  // `why_not` remains "shown" and becomes null in the document.
  const bool waiting = tray_ == "shown" && tray_handle_ && !tray_handle_->shown();
  const bool lost = tray_ == "shown" && tray_handle_ && tray_handle_->session_lost();
  const auto why_not = lost      ? std::string("the graphical session has ended")
                       : waiting ? std::string("waiting for the desktop's system tray")
                                 : tray_;
  tray["shown"] = why_not == "shown";
  tray["why_not"] = why_not == "shown" ? json::value(nullptr) : json::value(why_not);
  return tray;
}

json::array AgentStatus::_attention_part() const {
  json::array attention;
  if (attention_) {
    for (const auto& key : attention_->raised_keys()) {
      attention.emplace_back(key);
    }
  }
  return attention;
}

namespace {

// Null when the value is null, is no object or lacks the key, so lookups can be chained without a
// test at each step. A key that holds JSON null gives a non-null pointer to that null, a
// difference that show_cloud() and show_manual() rely on. The pointer refers into the document and
// lasts no longer than it.
const json::value* member(const json::value* value, std::string_view key) {
  const auto* object = value ? value->if_object() : nullptr;
  return object ? object->if_contains(key) : nullptr;
}

const json::value* member(const json::value& value, std::string_view key) {
  return member(&value, key);
}

// A string comes back without its JSON quotes and another type in its JSON form, so the number
// 4120 becomes "4120". JSON null counts as absent.
std::string text_of(const json::value* value, std::string_view absent = "unknown") {
  if (!value || value->is_null()) {
    return std::string(absent);
  }
  if (const auto* text = value->if_string()) {
    return std::string(*text);
  }
  return json::serialize(*value);
}

// Accepts integers as well as floating-point numbers, since a JSON number may be stored as either.
std::optional<double> number_of(const json::value* value) {
  if (!value || !value->is_number()) {
    return std::nullopt;
  }
  return value->to_number<double>();
}

// Anything but a real `true` counts as false, including a missing member or the number 1.
bool truth_of(const json::value* value) {
  return value && value->is_bool() && value->get_bool();
}

// "12 s", "3 min", "5 h", "2 d".
std::string duration(double seconds) {
  // Each unit is cut, not rounded: 119 s gives "1 min", 3599 s gives "59 min" and 90000 s gives "1
  // d". A negative value counts as 0.
  const auto whole = static_cast<long long>(std::max(0.0, seconds));
  if (whole < 60) {
    return std::to_string(whole) + " s";
  }
  if (whole < 3600) {
    return std::to_string(whole / 60) + " min";
  }
  if (whole < 86400) {
    return std::to_string(whole / 3600) + " h";
  }
  return std::to_string(whole / 86400) + " d";
}

// The document writes a null age for something that has not happened, which reads here as "never".
std::string ago(const json::value* seconds) {
  const auto value = number_of(seconds);
  return value ? duration(*value) + " ago" : std::string("never");
}

std::string quoted(const std::string& text) {
  return "\u201c" + text + "\u201d";
}

}  // namespace

namespace {

// Lines of the status text: a label padded to one column, then the value. Every text of the
// agent's document, the cloud's among them, is shown escaped: none reaches the terminal as a
// control sequence.
class StatusLines {
 public:
  explicit StatusLines(std::ostream& out) : out_(out) {}

  void operator()(std::string_view label, const std::string& value) {
    std::string padded(label);
    padded += ':';
    // "State:" grows from 6 characters to 15. The first operand keeps at least one space after the
    // colon when a label is longer than the column.
    padded.resize(std::max<std::size_t>(padded.size() + 1, 15), ' ');
    out_ << padded << util::printable(value) << '\n';
  }

 private:
  std::ostream& out_;
};

void show_display(const json::value* display, StatusLines& line) {
  const auto* address = member(display, "address");
  // Without an address there is no link, text or battery worth a line, so the reason is printed
  // and the rest is left out.
  if (!address || !address->is_string()) {
    const auto* why = member(display, "why_none");
    line("Display",
         "none set" + (why && why->is_string() ? " (" + std::string(why->get_string()) + ")"
                                               : std::string()));
    return;
  }
  std::string link =
      text_of(member(display, "link")) + " since " + ago(member(display, "link_since_s"));
  if (const auto* error = member(display, "last_error"); error && error->is_string()) {
    link += " (" + std::string(error->get_string()) + ")";
  }
  line("Display", std::string(address->get_string()));
  line("  Link", link);
  if (const auto* text = member(display, "last_text"); text && text->is_string()) {
    line("  Showing", quoted(std::string(text->get_string())) + ", sent " +
                          ago(member(display, "last_text_age_s")));
  } else {
    line("  Showing", "nothing sent yet");
  }
  if (const auto battery = number_of(member(display, "battery_percent"))) {
    // The cast drops a fraction; number_of() hands over a double even when the document holds an
    // integer.
    line("  Battery", std::to_string(static_cast<int>(*battery)) + " %, read " +
                          ago(member(display, "battery_age_s")));
  } else {
    line("  Battery", "not read yet");
  }
}

// What a report came to: "ok, 12 s ago", "HTTP 413, 3 min ago", or `never`.
std::string outcome_of(const json::value* cloud, std::string_view key, std::string_view never) {
  // Reads two members: the outcome under `key` and its age under the same name with "_age_s"
  // added.
  const auto* outcome = member(cloud, key);
  if (!outcome || !outcome->is_string()) {
    return std::string(never);
  }
  return std::string(outcome->get_string()) + ", " +
         ago(member(cloud, std::string(key) + "_age_s"));
}

void show_cloud(const json::value* cloud, StatusLines& line) {
  if (const auto* poll = member(cloud, "last_poll"); poll && poll->is_string()) {
    // The branch has already found a string here, so the text for "never" cannot be used and is
    // left empty.
    line("Cloud", "last poll " + outcome_of(cloud, "last_poll", ""));
  } else {
    line("Cloud", "not polled yet");
  }
  if (const auto since = number_of(member(cloud, "unreachable_since_s"))) {
    // The document carries an age, not a time of day, so the start is counted back from the wall
    // clock: 600 s read at 14:10 points to 14:00. This holds for a document printed soon after it
    // was made.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    line("  Unreachable", "your QUAVIR account cannot be reached since " +
                              util::local_clock(now - static_cast<std::int64_t>(*since), now));
  }
  // An agent that reports (older ones say nothing of it), once it has polled.
  if (const auto* poll = member(cloud, "last_poll");
      poll && poll->is_string() && member(cloud, "last_presence")) {
    // The condition asks whether the key exists, not whether it has a value: a null
    // `last_presence` still gets its line, as "not reported yet".
    line("  Presence", outcome_of(cloud, "last_presence", "not reported yet"));
    line("  Battery sent", outcome_of(cloud, "last_battery_report", "not yet"));
  }
  if (const auto* live = member(cloud, "live_status"); live && live->is_object()) {
    // Upcoming goes before busy, so a status with both flags set reads "upcoming".
    std::string status = truth_of(member(live, "upcoming"))
                             ? "upcoming"
                             : (truth_of(member(live, "busy")) ? "busy" : "free");
    if (const auto* text = member(live, "text"); text && text->is_string()) {
      status += " \u00b7 " + quoted(std::string(text->get_string()));
    }
    line("  Live status", status + ", " + ago(member(cloud, "live_status_age_s")));
  }
  if (const auto back_off = number_of(member(cloud, "back_off_s"))) {
    // Only a rejected token wants pairing again; a busy or unavailable service asked to wait.
    const auto* poll = member(cloud, "last_poll");
    // Depends on this exact outcome text. With any other wording the line tells the person that
    // the service asked to wait, not to pair again.
    const bool rejected = poll && poll->is_string() && poll->get_string() == "rejected (401)";
    line("  Backing off",
         duration(*back_off) + (rejected ? " left (the token is rejected: pair again)"
                                         : " left (the service asked to wait)"));
  }
}

void show_detection(const json::value* detection, StatusLines& line) {
  const auto* camera = member(detection, "camera");
  if (!camera || !camera->is_bool()) {
    line("Detection", "nothing seen yet");
    return;
  }
  std::string seen = std::string("camera ") + (camera->get_bool() ? "in use" : "off") +
                     ", microphone " +
                     (truth_of(member(detection, "microphone")) ? "in use" : "off");
  // An empty list adds nothing, so no empty brackets follow the microphone's state.
  if (const auto* apps = member(detection, "applications");
      apps && apps->is_array() && !apps->get_array().empty()) {
    std::string names;
    for (const auto& app : apps->get_array()) {
      names += (names.empty() ? "" : ", ") + text_of(&app);
    }
    seen += " (" + names + ")";
  }
  line("Detection", seen);
}

// The status the person set by hand: its word, its text and its end in local time.
void show_manual(const json::value* manual, StatusLines& line) {
  if (!manual) {
    return;  // an agent that has none to set
  }
  // The key is there but holds null: no status is set by hand at the moment.
  if (!manual->is_object()) {
    line("Set by hand", "nothing (automatic)");
    return;
  }
  std::string words = text_of(member(manual, "status"));
  if (const auto* text = member(manual, "text"); text && text->is_string()) {
    words += " \u00b7 " + std::string(text->as_string());
  }
  // Only a number stored as a 64-bit integer counts as an end; null, or a number with a fraction,
  // reads as "until changed".
  if (const auto* until = member(manual, "until_s"); until && until->is_int64()) {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    words += ", until " + util::local_clock(until->as_int64(), now);
  } else {
    words += ", until changed";
  }
  line("Set by hand", words);
}

void show_attention(const json::value* wanted, StatusLines& line) {
  std::string attention;
  if (wanted && wanted->is_array()) {
    for (const auto& key : wanted->as_array()) {
      // Entries that are not strings are skipped, and a list left without any names prints as
      // "nothing".
      if (key.is_string()) {
        attention += (attention.empty() ? "" : ", ") + std::string(key.as_string());
      }
    }
  }
  line("Attention", attention.empty() ? "nothing" : attention);
}

}  // namespace

void print_status(const json::value& document, std::ostream& out) {
  StatusLines line(out);
  // This line does not go through StatusLines, so it has to escape its values itself.
  out << "QUAVIR agent " << util::printable(text_of(member(document, "version"))) << " (pid "
      << util::printable(text_of(member(document, "pid"))) << ")\n";
  line("State", text_of(member(document, "stage")) + ", up " +
                    duration(number_of(member(document, "uptime_s")).value_or(0.0)));
  // The order matters: a rejected token leaves `paired` true, so the rejection must be tested
  // before the plain "yes".
  if (!truth_of(member(document, "paired"))) {
    line("Paired", "no");
  } else if (truth_of(member(document, "token_rejected"))) {
    line("Paired",
         "rejected: the service no longer accepts this computer\u2019s link (pair again)");
  } else {
    line("Paired", "yes");
  }
  if (const auto* pairing = member(document, "pairing"); pairing && pairing->is_object()) {
    // Minutes and seconds with a leading zero: 125 s left prints as "2:05" and 60 s as "1:00". A
    // missing value counts as 0.
    const auto left = static_cast<long long>(number_of(member(pairing, "left_s")).value_or(0.0));
    line("  Code", text_of(member(pairing, "code")) + ", " + std::to_string(left / 60) + ":" +
                       (left % 60 < 10 ? "0" : "") + std::to_string(left % 60) + " left");
    line("  Approve at", text_of(member(pairing, "link")));
  }
  line("Settings", text_of(member(document, "settings_file")));
  show_display(member(document, "display"), line);
  show_cloud(member(document, "cloud"), line);
  show_detection(member(document, "detection"), line);
  // A document without a tray part also lands in the second branch, where the reason falls back to
  // "unknown".
  if (const auto* tray = member(document, "tray"); truth_of(member(tray, "shown"))) {
    line("Tray", "shown");
  } else {
    line("Tray", "not shown: " + text_of(member(tray, "why_not")));
  }
  show_manual(member(document, "manual"), line);
  show_attention(member(document, "attention"), line);
}

std::string status_json(const json::value& document) {
  const auto text = json::serialize(document);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Valid UTF-8: 0xC2 leads a two-byte sequence, which with 0x80 to 0x9F is a C1 control.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (static_cast<unsigned char>(text[i]) == 0xC2 && next >= 0x80 && next <= 0x9F) {
      util::append_escape(out, 'u', next, 4);
      // The second byte is already part of the escape; without this step it would be copied on its
      // own and leave invalid UTF-8.
      ++i;
    } else if (text[i] == '\x7F') {
      util::append_escape(out, 'u', 0x7F, 4);  // DEL, as the text form shows it escaped too
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace quavir_agent::app
