/*
 * Runs a private message bus and a scripted BlueZ peer on it, each as a child process. The bus
 * starts first, since the daemon is given the address that the bus prints. Test and daemon share
 * two files in a temporary folder: the configuration, and the record, which the queries read
 * afresh at each call.
 */
#include "fake_bluez.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

namespace quavir_agent::testing {

FakeBluez::FakeBluez(const std::string& config) {
  write_file(dir_ / "config.json", config);
  write_file(dir_ / "record.jsonl", "");
  // The address goes to standard output, where ChildProcess waits for a first line; --nofork keeps
  // the bus in the process that ChildProcess will kill.
  bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "dbus-daemon", "--config-file=" QUAVIR_TEST_SUPPORT "/fake_bluez_bus.conf",
      "--print-address=1", "--nofork", "--nopidfile"});
  address_ = bus_->line();
  start_daemon();
}

void FakeBluez::start_daemon() {
  // The Debian interpreter, which has the D-Bus and GLib modules.
  daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/python3", QUAVIR_TEST_SUPPORT "/fake_bluez.py", "--bus", address_, "--config",
      (dir_ / "config.json").string(), "--record", (dir_ / "record.jsonl").string()});
}

void FakeBluez::restart_daemon() {
  // The old daemon is ended first; assigning the new one directly would have both on the bus for a
  // moment.
  daemon_.reset();
  start_daemon();
}

// The daemon goes before its bus.
FakeBluez::~FakeBluez() {
  stop();
}

void FakeBluez::stop() {
  daemon_.reset();
  bus_.reset();
}

void FakeBluez::configure(const std::string& config) {
  // Renamed into place, so that a reader finds the old text or the new one, never a half-written
  // file.
  write_file(dir_ / "config.json.new", config);
  std::filesystem::rename(dir_ / "config.json.new", dir_ / "config.json");
}

std::vector<std::string> FakeBluez::records() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(dir_ / "record.jsonl"));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

namespace {
// The value of `"key": "…"` in a record line, or nothing.
std::optional<std::string> text_field(const std::string& line, const std::string& key) {
  // A text search, not a JSON parser: it needs exactly one blank after the colon and ends at the
  // next quote.
  const auto marker = "\"" + key + "\": \"";
  const auto at = line.find(marker);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  const auto begin = at + marker.size();
  return line.substr(begin, line.find('"', begin) - begin);
}
}  // namespace

std::vector<std::string> FakeBluez::written() const {
  std::vector<std::string> out;
  for (const auto& line : records()) {
    if (auto hex = text_field(line, "hex")) {
      out.push_back(std::move(*hex));
    }
  }
  return out;
}

std::string FakeBluez::last_written() const {
  auto all = written();
  return all.empty() ? std::string() : std::move(all.back());
}

std::map<std::string, int> FakeBluez::faults() const {
  std::map<std::string, int> out;
  for (const auto& line : records()) {
    if (auto kind = text_field(line, "fault")) {
      ++out[*kind];
    }
  }
  return out;
}

// Needs a running daemon, so not after stop(), and returns without waiting for the links to go.
void FakeBluez::drop_links() const {
  ::kill(daemon_->pid(), SIGUSR1);
}

std::vector<std::string> FakeBluez::environment() const {
  return {"DBUS_SYSTEM_BUS_ADDRESS=" + address_};
}

void FakeBluez::export_environment() const {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

}  // namespace quavir_agent::testing
