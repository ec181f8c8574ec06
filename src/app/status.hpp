#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "async/clock.hpp"
#include "orchestration/cloud_report.hpp"
#include "platform/desktop_module.hpp"

namespace quavir_agent::events {
class Payload;
}

namespace quavir_agent::app {

class Attention;
class ManualStatusKeeper;
class Session;

/// The text of the bytes written to the display (invalid UTF-8 shown as U+FFFD).
std::string sent_text(const std::vector<std::uint8_t>& payload);

/// What the running agent tells a person who asks how it is (`--status`): kept up to date from
/// the run's stages and its session's events, read as one JSON document. Lives on the event
/// loop's thread, and longer than any session it follows.
class AgentStatus {
 public:
  /// `tray`: "shown", or why there is none.
  AgentStatus(std::string version, std::string settings_file, std::string tray);
  ~AgentStatus();
  AgentStatus(const AgentStatus&) = delete;
  AgentStatus& operator=(const AgentStatus&) = delete;

  /// What the run is doing: "starting", "pairing", "not linked", "looking for the display",
  /// "running", "stopping". A running agent whose token the service rejects is "not linked", as
  /// the tray says.
  void set_stage(std::string stage) { stage_ = std::move(stage); }
  void set_paired(bool paired) noexcept { paired_ = paired; }
  bool paired() const noexcept { return paired_; }

  /// A pairing code that waits for approval: what the person needs to approve it.
  struct Pairing {
    std::string code;
    std::string link;
    async::TimePoint expires_at{};
  };
  /// The code waiting now, or none.
  void set_pairing(std::optional<Pairing> pairing) { pairing_ = std::move(pairing); }
  const std::optional<Pairing>& pairing() const noexcept { return pairing_; }

  /// Follows `session`: its display, its link's events, what detection sees and what its cloud
  /// loops last saw. Until forget_session(), which runs before the session shuts down.
  void follow(Session& session);
  void forget_session() noexcept { session_ = nullptr; }
  /// The tray that was said to be shown, asked whether its icon is on a tray yet (null: none).
  void follow_tray(const desktop::Tray* tray) noexcept { tray_handle_ = tray; }
  /// Tells what wants the person's attention from `attention` (null: from nothing any more).
  void follow_attention(const Attention* attention) noexcept { attention_ = attention; }
  /// The status set by hand (null: none can be set).
  void follow_manual(const ManualStatusKeeper* manual) noexcept { manual_ = manual; }

  /// The document now: version, pid, uptime, stage, paired (never the token) and whether the
  /// service rejects the token, the pairing code waiting, settings file, display, cloud,
  /// detection, tray and what wants attention.
  boost::json::object document() const;

 private:
  boost::json::object _display_part(async::TimePoint now,
                                    const orchestration::CloudReport* report) const;
  std::string _why_no_display() const;
  boost::json::object _cloud_part(async::TimePoint now,
                                  const orchestration::CloudReport* report) const;
  boost::json::object _detection_part(async::TimePoint now) const;
  boost::json::object _tray_part() const;
  boost::json::array _attention_part() const;

  struct Display {
    std::string address;
    bool link_up = false;
    async::TimePoint link_since{};
    std::optional<std::string> last_error;  // since the link was last up
    std::optional<std::string> last_text;
    async::TimePoint last_text_at{};
  };
  struct Detection {
    bool known = false;
    bool camera = false;
    bool microphone = false;
    std::vector<std::string> applications;
    async::TimePoint at{};
  };

  std::string version_;
  std::string settings_file_;
  std::string tray_;
  std::string stage_ = "starting";
  bool paired_ = false;
  std::optional<Pairing> pairing_;
  async::TimePoint started_at_;
  Display display_;
  Detection detection_;
  Session* session_ = nullptr;
  const Attention* attention_ = nullptr;
  const desktop::Tray* tray_handle_ = nullptr;
  const ManualStatusKeeper* manual_ = nullptr;
};

/// `document` (an agent's status) for a person: aligned "name: value" lines, ages as "12 s ago".
void print_status(const boost::json::value& document, std::ostream& out);

/// The document as `--status --json` prints it: JSON on one line, with DEL and the C1 control
/// characters (U+0080 to U+009F, which a terminal may act on) written as \u escapes, as JSON
/// writes the C0 ones.
std::string status_json(const boost::json::value& document);

}  // namespace quavir_agent::app
