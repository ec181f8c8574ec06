/*
 * Runs a private dbus-daemon with a Python script attached to it, and talks to that script through
 * two files in a temporary folder: commands are appended to one, JSON records are read back from
 * the other. The bus starts first because the script needs the address it prints. Each query reads
 * and parses the record file afresh, so a test waiting for an event has to ask again.
 */
#include "fake_desktop_bus.hpp"

#include <fstream>
#include <sstream>

namespace quavir_agent::testing {

FakeDesktopBus::FakeDesktopBus(Options options) {
  // Both files exist before the script starts, so an early records() finds an empty file;
  // read_file() throws on a missing one.
  write_file(dir_ / "record.jsonl", "");
  write_file(dir_ / "commands", "");
  bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "dbus-daemon", "--config-file=" QUAVIR_TEST_SUPPORT "/fake_bluez_bus.conf",
      "--print-address=1", "--nofork", "--nopidfile"});
  address_ = bus_->line();
  // The Debian interpreter, which has the D-Bus and GLib modules.
  std::vector<std::string> command{"/usr/bin/python3",
                                   QUAVIR_TEST_SUPPORT "/fake_desktop_bus.py",
                                   "--bus",
                                   address_,
                                   "--record",
                                   (dir_ / "record.jsonl").string(),
                                   "--commands",
                                   (dir_ / "commands").string()};
  if (options.notifications) {
    command.push_back("--notifications");
    command.push_back("--notifications-after");
    command.push_back(std::to_string(options.notifications_after));
  }
  // Tests for a value, not for non-zero: 0 still passes "--watcher-after 0.000000", while no value
  // leaves the flag out.
  if (options.watcher_after) {
    command.push_back("--watcher-after");
    command.push_back(std::to_string(*options.watcher_after));
  }
  desk_ = std::make_unique<ChildProcess>(std::move(command));
}

// The fake goes before its bus.
FakeDesktopBus::~FakeDesktopBus() {
  desk_.reset();
  bus_.reset();
}

std::string FakeDesktopBus::environment() const {
  return "DBUS_SESSION_BUS_ADDRESS=" + address_;
}

std::vector<boost::json::object> FakeDesktopBus::records() const {
  std::vector<boost::json::object> out;
  std::istringstream in(read_file(dir_ / "record.jsonl"));
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    auto value = boost::json::parse(line, ec);
    if (!ec && value.is_object()) {  // a line still being written is not read yet
      out.push_back(std::move(value.as_object()));
    }
  }
  return out;
}

std::vector<boost::json::object> FakeDesktopBus::calls(const std::string& call) const {
  std::vector<boost::json::object> out;
  for (auto& record : records()) {
    // Records without a "call" member, such as the tray item's looks, are passed over.
    if (const auto* name = record.if_contains("call"); name && name->as_string() == call) {
      out.push_back(std::move(record));
    }
  }
  return out;
}

std::vector<boost::json::object> FakeDesktopBus::item_looks() const {
  std::vector<boost::json::object> out;
  for (auto& record : records()) {
    if (const auto* look = record.if_contains("item")) {
      out.push_back(look->as_object());
    }
  }
  return out;
}

void FakeDesktopBus::command(const std::string& line) {
  // The temporary stream closes at the end of the statement, which flushes the command; append
  // mode keeps the earlier ones.
  std::ofstream(dir_ / "commands", std::ios::app) << line << '\n';
}

}  // namespace quavir_agent::testing
