#pragma once

// A headless PipeWire (pipewire and wireplumber on a private session bus) with one virtual
// microphone, "test-microphone", run while this object lives and stopped on every path.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace quavir_agent::testing {

class HeadlessPipeWire {
 public:
  /// `runtime_dir` holds the daemon's socket: a folder of its own when none is given (a restarted
  /// daemon is given the old one).
  explicit HeadlessPipeWire(std::optional<std::filesystem::path> runtime_dir = {});
  ~HeadlessPipeWire();
  HeadlessPipeWire(const HeadlessPipeWire&) = delete;
  HeadlessPipeWire& operator=(const HeadlessPipeWire&) = delete;

  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  /// What leads a client to this daemon: "XDG_RUNTIME_DIR=…".
  std::vector<std::string> environment() const;
  /// Sets it in this process.
  void export_environment() const;

  /// A client that records from the test microphone to /dev/null while the object lives;
  /// `properties` are extra stream properties in PipeWire's notation ("stream.monitor = true").
  std::unique_ptr<ChildProcess> record(const std::string& properties = "") const;

 private:
  TempDir dir_;
  std::filesystem::path runtime_dir_;
  std::unique_ptr<ChildProcess> session_;
  mutable int records_ = 0;
};

}  // namespace quavir_agent::testing
