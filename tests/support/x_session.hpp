#pragma once

// A headless X desktop (Xvfb and trayer, a tray host: tests/support/desktop_session.sh) on a free
// display (one whose lock names its own server), run while this object lives and stopped on every
// path.

#include <filesystem>
#include <memory>
#include <string>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace quavir_agent::testing {

class XSession {
 public:
  /// With a tray host (trayer), or a bare X server.
  explicit XSession(bool tray_host = true);
  const std::string& display() const { return display_; }
  /// Writes a picture of the whole screen to `file` (PNG); false when it could not.
  bool screenshot(const std::filesystem::path& file) const;
  /// Ends the X server and its tray host at once, as a crash or the end of the session would.
  void end() { session_.reset(); }

 private:
  std::string display_;
  std::unique_ptr<ChildProcess> session_;
};

/// Debian's xfce4-panel with its system-tray plugin (tests/support/xfce_panel.sh): a
/// StatusNotifierItem watcher and host, and an X tray, on the X `display` and the session bus at
/// `bus_address`, with settings of its own under a private home folder. Ready once its watcher is
/// on the bus; stopped on every path.
class XfcePanel {
 public:
  XfcePanel(const std::string& display, const std::string& bus_address);

 private:
  TempDir home_;
  std::unique_ptr<ChildProcess> panel_;
};

}  // namespace quavir_agent::testing
