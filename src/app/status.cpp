#include "app/status.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include <boost/json.hpp>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "app/attention.hpp"
#include "app/session.hpp"
#include "app/tray.hpp"
#include "async/clock.hpp"
#include "ble/protocol.hpp"
#include "util/utf8.hpp"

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
  return static_cast<std::int64_t>(std::max(0.0, async::Seconds(now - since).count()));
}

bool flag(const events::Payload& payload, std::string_view key) {
  const auto* value = payload.find(key);
  const auto* truth = value ? std::get_if<bool>(value) : nullptr;
  return truth && *truth;
}

}  // namespace

std::optional<std::string> sent_text(const events::Payload& payload) {
  const auto* hex = payload.text("payload_hex");
  const auto bytes = ble::from_hex(hex ? *hex : std::string());
  if (!bytes) {
    return std::nullopt;
  }
  return util::decode_utf8_lossy(std::string(bytes->begin(), bytes->end()));
}

AgentStatus::AgentStatus(std::string version, std::string settings_file, std::string tray)
    : version_(std::move(version)),
      settings_file_(std::move(settings_file)),
      tray_(std::move(tray)),
      started_at_(async::monotonic()) {
  display_.link_since = started_at_;
}

AgentStatus::~AgentStatus() = default;

void AgentStatus::follow(Session& session) {
  session_ = &session;
  display_.address = session.container().settings.ble.device_address;
  session.subscribe("ble.connected", [this](const events::AgentEvent&) -> async::Pending {
    display_.link_up = true;
    display_.link_since = async::monotonic();
    return std::nullopt;
  });
  session.subscribe("ble.disconnected", [this](const events::AgentEvent&) -> async::Pending {
    display_.link_up = false;
    display_.link_since = async::monotonic();
    return std::nullopt;
  });
  session.subscribe("ble.payload_sent", [this](const events::AgentEvent& event) -> async::Pending {
    display_.last_text = sent_text(event.payload);
    display_.last_text_at = async::monotonic();
    return std::nullopt;
  });
  session.subscribe("detection.updated", [this](const events::AgentEvent& event) -> async::Pending {
    detection_.known = true;
    detection_.camera = flag(event.payload, "camera_in_use");
    detection_.microphone = flag(event.payload, "microphone_in_use");
    detection_.applications.clear();
    if (const auto* value = event.payload.find("applications")) {
      if (const auto* list = std::get_if<std::vector<std::string>>(value)) {
        detection_.applications = *list;
      }
    }
    detection_.at = async::monotonic();
    return std::nullopt;
  });
}

json::object AgentStatus::document() const {
  const auto now = async::monotonic();
  json::object doc;
  doc["version"] = version_;
  doc["pid"] = process_id();
  doc["uptime_s"] = age(started_at_, now);
  doc["stage"] = stage_;
  doc["paired"] = paired_;
  doc["settings_file"] = settings_file_;

  json::object display;
  display["address"] =
      display_.address.empty() ? json::value(nullptr) : json::value(display_.address);
  display["link"] = display_.link_up ? "up" : "down";
  display["link_since_s"] = age(display_.link_since, now);
  display["last_text"] =
      display_.last_text ? json::value(*display_.last_text) : json::value(nullptr);
  display["last_text_age_s"] =
      display_.last_text ? json::value(age(display_.last_text_at, now)) : json::value(nullptr);
  json::object cloud;
  cloud["last_poll"] = nullptr;
  cloud["last_poll_age_s"] = nullptr;
  cloud["live_status"] = nullptr;
  cloud["live_status_age_s"] = nullptr;
  cloud["back_off_s"] = nullptr;
  display["battery_percent"] = nullptr;
  display["battery_age_s"] = nullptr;
  if (const auto* loops = session_ ? session_->cloud() : nullptr) {
    const auto& report = loops->report();
    if (report.last_poll) {
      cloud["last_poll"] = report.last_poll->outcome;
      cloud["last_poll_age_s"] = age(report.last_poll->at, now);
    }
    if (report.live_status) {
      json::object live;
      live["busy"] = report.live_status->busy;
      live["upcoming"] = report.live_status->upcoming;
      live["text"] = report.live_status->payload ? json::value(*report.live_status->payload)
                                                 : json::value(nullptr);
      cloud["live_status"] = std::move(live);
      cloud["live_status_age_s"] = age(report.live_status_at, now);
    }
    if (report.back_off_until && *report.back_off_until > now) {
      cloud["back_off_s"] = static_cast<std::int64_t>(
          std::ceil(async::Seconds(*report.back_off_until - now).count()));
    }
    if (report.battery) {
      display["battery_percent"] = *report.battery;
      display["battery_age_s"] = age(report.battery_at, now);
    }
  }
  doc["display"] = std::move(display);
  doc["cloud"] = std::move(cloud);

  json::object detection;
  if (detection_.known) {
    detection["camera"] = detection_.camera;
    detection["microphone"] = detection_.microphone;
    json::array applications;
    for (const auto& name : detection_.applications) {
      applications.emplace_back(name);
    }
    detection["applications"] = std::move(applications);
    detection["age_s"] = age(detection_.at, now);
  } else {
    detection["camera"] = nullptr;
    detection["microphone"] = nullptr;
    detection["applications"] = json::array();
    detection["age_s"] = nullptr;
  }
  doc["detection"] = std::move(detection);

  json::object tray;
  const bool waiting = tray_ == "shown" && tray_handle_ && !tray_handle_->shown();
  const bool lost = tray_ == "shown" && tray_handle_ && tray_handle_->session_lost();
  const auto why_not = lost      ? std::string("the graphical session has ended")
                       : waiting ? std::string("waiting for the desktop's system tray")
                                 : tray_;
  tray["shown"] = why_not == "shown";
  tray["why_not"] = why_not == "shown" ? json::value(nullptr) : json::value(why_not);
  doc["tray"] = std::move(tray);
  json::array attention;
  if (attention_) {
    for (const auto& key : attention_->raised_keys()) {
      attention.emplace_back(key);
    }
  }
  doc["attention"] = std::move(attention);
  return doc;
}

namespace {

const json::value* member(const json::value* value, std::string_view key) {
  const auto* object = value ? value->if_object() : nullptr;
  return object ? object->if_contains(key) : nullptr;
}

const json::value* member(const json::value& value, std::string_view key) {
  return member(&value, key);
}

std::string text_of(const json::value* value, std::string_view absent = "unknown") {
  if (!value || value->is_null()) {
    return std::string(absent);
  }
  if (const auto* text = value->if_string()) {
    return std::string(*text);
  }
  return json::serialize(*value);
}

std::optional<double> number_of(const json::value* value) {
  if (!value || !value->is_number()) {
    return std::nullopt;
  }
  return value->to_number<double>();
}

bool truth_of(const json::value* value) {
  return value && value->is_bool() && value->get_bool();
}

// "12 s", "3 min", "5 h", "2 d".
std::string duration(double seconds) {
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

std::string ago(const json::value* seconds) {
  const auto value = number_of(seconds);
  return value ? duration(*value) + " ago" : std::string("never");
}

std::string quoted(const std::string& text) {
  return "\u201c" + text + "\u201d";
}

}  // namespace

void print_status(const json::value& document, std::ostream& out) {
  auto line = [&out](std::string_view label, const std::string& value) {
    std::string padded(label);
    padded += ':';
    padded.resize(std::max<std::size_t>(padded.size() + 1, 15), ' ');
    // Every text of the agent's document, the cloud's among them, is shown escaped: none
    // reaches the terminal as a control sequence.
    out << padded << util::printable(value) << '\n';
  };
  const auto* display = member(document, "display");
  const auto* cloud = member(document, "cloud");
  const auto* detection = member(document, "detection");
  const auto* tray = member(document, "tray");

  out << "QUAVIR agent " << util::printable(text_of(member(document, "version"))) << " (pid "
      << util::printable(text_of(member(document, "pid"))) << ")\n";
  line("State", text_of(member(document, "stage")) + ", up " +
                    duration(number_of(member(document, "uptime_s")).value_or(0.0)));
  line("Paired", truth_of(member(document, "paired")) ? "yes" : "no");
  line("Settings", text_of(member(document, "settings_file")));

  line("Display", text_of(member(display, "address"), "none set"));
  line("  Link",
       text_of(member(display, "link")) + " since " + ago(member(display, "link_since_s")));
  if (const auto* text = member(display, "last_text"); text && text->is_string()) {
    line("  Showing", quoted(std::string(text->get_string())) + ", sent " +
                          ago(member(display, "last_text_age_s")));
  } else {
    line("  Showing", "nothing sent yet");
  }
  if (const auto battery = number_of(member(display, "battery_percent"))) {
    line("  Battery", std::to_string(static_cast<int>(*battery)) + " %, read " +
                          ago(member(display, "battery_age_s")));
  } else {
    line("  Battery", "not read yet");
  }

  if (const auto* poll = member(cloud, "last_poll"); poll && poll->is_string()) {
    line("Cloud", "last poll " + std::string(poll->get_string()) + ", " +
                      ago(member(cloud, "last_poll_age_s")));
  } else {
    line("Cloud", "not polled yet");
  }
  if (const auto* live = member(cloud, "live_status"); live && live->is_object()) {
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
    const bool rejected = poll && poll->is_string() && poll->get_string() == "rejected (401)";
    line("  Backing off",
         duration(*back_off) + (rejected ? " left (the token is rejected: pair again)"
                                         : " left (the service asked to wait)"));
  }

  if (const auto* camera = member(detection, "camera"); camera && camera->is_bool()) {
    std::string seen = std::string("camera ") + (camera->get_bool() ? "in use" : "off") +
                       ", microphone " +
                       (truth_of(member(detection, "microphone")) ? "in use" : "off");
    if (const auto* apps = member(detection, "applications");
        apps && apps->is_array() && !apps->get_array().empty()) {
      std::string names;
      for (const auto& app : apps->get_array()) {
        names += (names.empty() ? "" : ", ") + text_of(&app);
      }
      seen += " (" + names + ")";
    }
    line("Detection", seen);
  } else {
    line("Detection", "nothing seen yet");
  }
  if (truth_of(member(tray, "shown"))) {
    line("Tray", "shown");
  } else {
    line("Tray", "not shown: " + text_of(member(tray, "why_not")));
  }
  std::string attention;
  if (const auto* wanted = member(document, "attention"); wanted && wanted->is_array()) {
    for (const auto& key : wanted->as_array()) {
      if (key.is_string()) {
        attention += (attention.empty() ? "" : ", ") + std::string(key.as_string());
      }
    }
  }
  line("Attention", attention.empty() ? "nothing" : attention);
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
