// One agent per user, and asking it how it is: the built quavir-agent started twice at once
// against the fake Bluetooth daemon, the loopback cloud over TLS and a headless PipeWire; killed
// outright and started again; asked with --status while it runs, and while its control socket is
// fed garbage, an endless line and a client that never reads.

#include <chrono>
#include <csignal>
#include <set>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent_peers.hpp"
#include "ble/protocol.hpp"
#include "config/store.hpp"
#include "eventually.hpp"
#include "platform/instance_lock.hpp"
#include "platform/process_runner.hpp"
#include "temp_dir.hpp"
#include "unix_socket.hpp"
#include "util/hex.hpp"

namespace quavir_agent {
namespace {

namespace json = boost::json;
using testing::eventually;

// Runs the program with `args` in `environment` ("NAME=value" added to this process's).
async::ProcessResult run_agent_program(const std::vector<std::string>& args,
                                       const std::vector<std::string>& environment) {
  std::vector<std::string> argv{"/usr/bin/env"};
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.push_back(QUAVIR_AGENT_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::run_process_blocking(argv[0], argv, {true, async::Seconds(60.0)});
}

// The connections that carried live-status polls.
std::set<std::int64_t> poll_connections(const testing::LoopbackCloud& cloud) {
  std::set<std::int64_t> connections;
  for (const auto& request : cloud.requests()) {
    if (request.at("path").as_string().starts_with("/api/v1/agent/live-status")) {
      connections.insert(request.at("connection").as_int64());
    }
  }
  return connections;
}

using testing::connect_unix;

class OneAgent : public ::testing::Test {
 protected:
  OneAgent() {
    peers_.cloud->script(testing::agent_script(R"({"busy": true, "payload": "In a meeting"})"));
    testing::write_agent_settings(dir_ / "config.json", peers_.cloud->base_url(),
                                  "SECRET-e2e-token");
  }

  std::unique_ptr<testing::ChildProcess> start(const std::string& log) {
    return std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{QUAVIR_AGENT_BINARY, "--config", (dir_ / "config.json").string()},
        options(log));
  }
  testing::ChildProcess::Options options(const std::string& log) {
    return peers_.options(dir_ / log);
  }
  async::ProcessResult status(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--status", "--config", (dir_ / "config.json").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_agent_program(args, options("unused").environment);
  }
  std::filesystem::path socket_path() {
    return std::filesystem::path(std::getenv("HOME")) / ".local" / "state" / "quavir-agent" /
           "agent.sock";
  }
  std::string log(const std::string& name) { return testing::read_file(dir_ / name); }

  testing::AgentPeers peers_;
  testing::TempDir dir_;
};

TEST_F(OneAgent, TwoStartsAtOnceRunOneAgentAndTheLockGoesWithAKilledOne) {
  auto first = start("first.log");
  auto second = start("second.log");
  // One of them gives way at once, naming the other; nothing else of it runs.
  std::optional<int> first_end;
  std::optional<int> second_end;
  ASSERT_TRUE(eventually([&] {
    if (!first_end) {
      first_end = first->stop(0, 0.0);
    }
    if (!second_end) {
      second_end = second->stop(0, 0.0);
    }
    return first_end.has_value() != second_end.has_value();
  })) << log("first.log")
      << log("second.log");
  const bool first_runs = !first_end;
  auto& runner = first_runs ? first : second;
  const auto loser_log = log(first_runs ? "second.log" : "first.log");
  EXPECT_EQ(first_runs ? second_end : first_end, 4);
  EXPECT_EQ(loser_log,
            "quavir-agent is already running (pid " + std::to_string(runner->pid()) + ")\n");

  const auto runner_log = [&] { return log(first_runs ? "first.log" : "second.log"); };
  ASSERT_TRUE(eventually([&] {
    return peers_.bluez.last_written() == testing::written_as("In a meeting");
  })) << runner_log();
  ASSERT_TRUE(eventually([&] { return testing::live_status_polls(*peers_.cloud) >= 4; }))
      << runner_log();
  EXPECT_EQ(poll_connections(*peers_.cloud).size(), 1u) << "one poll stream";

  // What a person asking sees, and what a program reads.
  const auto shown = status();
  EXPECT_EQ(shown.exit_status, 0) << shown.error_output;
  for (const std::string& text : std::vector<std::string>{
           "QUAVIR agent ", "(pid " + std::to_string(runner->pid()) + ")", "Paired:        yes",
           "Display:       C0:FF:EE:00:00:01", "  Link:        up since ",
           "  Showing:     \u201cIn a meeting\u201d, sent ", "  Battery:     64 %, read ",
           "Cloud:         last poll ok, ", "  Live status: busy \u00b7 \u201cIn a meeting\u201d, ",
           "Detection:     camera off, microphone off",
           "Tray:          not shown: there is no graphical session"}) {
    EXPECT_NE(shown.output.find(text), std::string::npos) << text << "\n" << shown.output;
  }
  const auto as_json = status({"--json"});
  EXPECT_EQ(as_json.exit_status, 0) << as_json.error_output;
  const auto document = json::parse(as_json.output).as_object();
  EXPECT_EQ(document.at("pid"), runner->pid());
  EXPECT_EQ(document.at("settings_file"), json::value((dir_ / "config.json").string()));
  EXPECT_EQ(document.at("display").at("link"), "up");
  EXPECT_EQ(document.at("display").at("battery_percent"), 64);
  EXPECT_EQ(shown.output.find("SECRET"), std::string::npos);
  EXPECT_EQ(as_json.output.find("SECRET"), std::string::npos);

  // Killed outright: no agent answers, and the next start runs.
  EXPECT_EQ(runner->stop(SIGKILL, 10.0), 128 + SIGKILL);
  const auto none = status();
  EXPECT_EQ(none.exit_status, 5);
  EXPECT_EQ(none.error_output, "quavir-agent is not running\n");
  auto again = start("again.log");
  ASSERT_TRUE(eventually([&] {
    const auto answer = status({"--json"});
    return answer.exit_status == 0 &&
           json::parse(answer.output).at("pid") == json::value(again->pid());
  })) << log("again.log");
  EXPECT_EQ(again->stop(SIGTERM, 15.0), 0) << log("again.log");
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

// --set reaches the running agent: the display shows the person's text at once and --status
// says it is set by hand; a text the display cannot take is refused and changes nothing; another
// user's request is refused before it is read; --set auto gives the display back. The status
// holds across a restart of the agent.
TEST_F(OneAgent, SetReachesTheRunningAgentAndHoldsAcrossARestart) {
  auto agent = start("agent.log");
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--config", (dir_ / "config.json").string()});
    return run_agent_program(args, options("unused").environment);
  };
  auto written = [&](const std::string& text) {
    // The last value written to the display is `text`.
    return eventually([&] {
      const auto records = peers_.bluez.records();
      for (auto record = records.rbegin(); record != records.rend(); ++record) {
        if (record->find("\"hex\": ") != std::string::npos) {
          return record->find("\"hex\": \"" + util::to_hex(ble::to_bytes(text)) + "\"") !=
                 std::string::npos;
        }
      }
      return false;
    });
  };
  ASSERT_TRUE(written("In a meeting")) << log("agent.log");
  const auto set = run({"--set", "busy", "--for", "1h", "--text", "Focus time"});
  EXPECT_EQ(set.exit_status, 0) << set.error_output;
  EXPECT_NE(set.output.find("Set by hand: busy · Focus time, until "), std::string::npos)
      << set.output;
  EXPECT_TRUE(written("Focus time")) << log("agent.log");
  const auto shown = status();
  EXPECT_NE(shown.output.find("Set by hand:   busy · Focus time, until "), std::string::npos)
      << shown.output;

  const auto refused = run({"--set", "busy", "--text", std::string(600, 'x')});
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_NE(status().output.find("Focus time"), std::string::npos);

  if (::geteuid() == 0) {
    // Another user, at the socket itself (its folders opened to them for the test).
    std::vector<std::filesystem::path> opened;
    for (auto folder = socket_path().parent_path(); folder != folder.root_path();
         folder = folder.parent_path()) {
      if ((std::filesystem::status(folder).permissions() & std::filesystem::perms::others_exec) ==
          std::filesystem::perms::none) {
        std::filesystem::permissions(folder, std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
        opened.push_back(folder);
      }
    }
    ::chmod(socket_path().c_str(), 0666);
    EXPECT_EQ(testing::ask_as_another_user(socket_path(), "set {\"status\": \"auto\"}\n"),
              "refused");
    for (const auto& folder : opened) {
      std::filesystem::permissions(folder, std::filesystem::perms::others_exec,
                                   std::filesystem::perm_options::remove);
    }
    EXPECT_NE(status().output.find("Focus time"), std::string::npos);  // unchanged
  }

  EXPECT_EQ(agent->stop(SIGTERM, 15.0), 0) << log("agent.log");
  agent = start("again.log");
  EXPECT_TRUE(written("Focus time")) << log("again.log");
  EXPECT_NE(log("again.log").find("The status set by hand holds"), std::string::npos);
  EXPECT_EQ(run({"--set", "auto"}).exit_status, 0);
  EXPECT_TRUE(written("In a meeting")) << log("again.log");
  EXPECT_EQ(agent->stop(SIGTERM, 15.0), 0) << log("again.log");
}

// Started with its standard output and input closed (`>&- <&-`, no terminal at all): the
// descriptors are the null device's, so the lock file holds the agent's id alone and a second
// start names it.
TEST_F(OneAgent, ClosedStandardStreamsNeverBecomeItsFiles) {
  auto agent = std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$@\" >&- <&-", QUAVIR_AGENT_BINARY,
                               "--config", (dir_ / "config.json").string()},
      options("agent.log"));
  ASSERT_TRUE(eventually([&] { return status().exit_status == 0; })) << log("agent.log");
  const auto fds = std::filesystem::path("/proc") / std::to_string(agent->pid()) / "fd";
  EXPECT_EQ(std::filesystem::read_symlink(fds / "0"), "/dev/null");
  EXPECT_EQ(std::filesystem::read_symlink(fds / "1"), "/dev/null");
  EXPECT_EQ(testing::read_file(socket_path().parent_path() / "agent.lock"),
            std::to_string(agent->pid()) + "\n");
  auto second = start("second.log");
  EXPECT_EQ(second->stop(0, 10.0), 4);
  EXPECT_EQ(log("second.log"),
            "quavir-agent is already running (pid " + std::to_string(agent->pid()) + ")\n");
  EXPECT_EQ(agent->stop(SIGTERM, 15.0), 0) << log("agent.log");
}

// The agent's folder removed under the running agent (rm -r): it is made again at once, the lock
// taken anew and the control socket served again, so that a second start still gives way.
TEST_F(OneAgent, ItsFolderRemovedUnderItIsMadeAgainAndASecondStartStillGivesWay) {
  auto agent = start("agent.log");
  ASSERT_TRUE(eventually([&] { return status().exit_status == 0; })) << log("agent.log");
  const auto folder = socket_path().parent_path();
  ASSERT_EQ(std::system(("rm -r '" + folder.string() + "'").c_str()), 0);  // no race with the agent
  ASSERT_TRUE(eventually([&] { return status().exit_status == 0; })) << log("agent.log");
  EXPECT_EQ(testing::read_file(folder / "agent.lock"), std::to_string(agent->pid()) + "\n");
  auto second = start("second.log");
  EXPECT_EQ(second->stop(0, 10.0), 4) << log("second.log");
  EXPECT_NE(log("agent.log").find("was removed while the agent ran: it is made again"),
            std::string::npos)
      << log("agent.log");

  // Taken away with the folder above it, renamed: the same.
  const auto above = folder.parent_path();
  auto moved = above;
  moved += ".old";
  std::filesystem::rename(above, moved);
  ASSERT_TRUE(eventually([&] { return status().exit_status == 0; })) << log("agent.log");
  EXPECT_EQ(testing::read_file(folder / "agent.lock"), std::to_string(agent->pid()) + "\n");
  auto third = start("third.log");
  EXPECT_EQ(third->stop(0, 10.0), 4) << log("third.log");
  std::filesystem::remove_all(moved);
  EXPECT_EQ(agent->stop(SIGTERM, 15.0), 0) << log("agent.log");
}

// An agent that holds the lock but serves no control socket is named as running, not taken for
// none.
TEST_F(OneAgent, AnAgentThatCannotBeAskedIsNotTakenForNone) {
  const auto folder = socket_path().parent_path();
  std::filesystem::create_directories(folder);
  auto held = platform::InstanceLock::take(folder / "agent.lock");
  ASSERT_TRUE(held.lock);
  const auto asked = status();
  EXPECT_EQ(asked.exit_status, 3);
  EXPECT_EQ(asked.error_output, "quavir-agent: error: it is running (pid " +
                                    std::to_string(::getpid()) +
                                    ") but cannot be asked: it serves no control socket (its log "
                                    "says why)\n");
  held.lock.reset();
  EXPECT_EQ(status().exit_status, 5);
}

// A stop asked for while the display keeps the link and answers no write (SIGTERM at log-out):
// the offline text is given up with one warning, and the stop is a normal one, status 0, within
// the few seconds a service manager waits.
TEST_F(OneAgent, AStopWhileTheDisplayAnswersNoWriteIsANormalStop) {
  auto agent = start("agent.log");
  ASSERT_TRUE(eventually([&] {
    return peers_.bluez.last_written() == testing::written_as("In a meeting");
  })) << log("agent.log");
  peers_.bluez.configure(R"({"hang_writes": true, "devices": [{"address": "C0:FF:EE:00:00:01",
      "name": "QUAVIR", "rssi": -40, "display": true, "battery": 64}]})");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(agent->stop(SIGTERM, 15.0), 0) << log("agent.log");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(8));
  const auto text = log("agent.log");
  EXPECT_EQ(peers_.bluez.last_written(), testing::written_as("OFFLINE"));  // sent, never answered
  EXPECT_NE(text.find("WARNING quavir_agent.ble.client The display was not told that the agent "
                      "stops: the display did not answer the write within 2 s"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("did not finish within"), std::string::npos) << text;
}

TEST_F(OneAgent, GarbageAnEndlessLineAndAClientThatNeverReadsLeaveItAnswering) {
  auto agent = start("agent.log");
  ASSERT_TRUE(eventually([&] { return status().exit_status == 0; })) << log("agent.log");

  // Garbage, then a line longer than any request: closed without an answer.
  for (const std::string& sent :
       std::vector<std::string>{"\x01\xff garbage\n", std::string(1 << 20, 'x')}) {
    const int fd = connect_unix(socket_path());
    ASSERT_GE(fd, 0);
    ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    char byte = 0;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
  // Clients that ask and never read, and clients that never say anything, more than are
  // served at once.
  std::vector<int> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(connect_unix(socket_path()));
    if (i % 2 == 0) {
      ::send(idle.back(), "status\n", 7, MSG_NOSIGNAL);
    }
  }
  // Within the clients' time limit a person's --status is answered again, and the agent has
  // gone on with its work meanwhile.
  const int polls = testing::live_status_polls(*peers_.cloud);
  ASSERT_TRUE(eventually([&] { return status().exit_status == 0; }, 10.0)) << log("agent.log");
  EXPECT_TRUE(eventually([&] { return testing::live_status_polls(*peers_.cloud) > polls; }));
  for (const int fd : idle) {
    ::close(fd);
  }
  EXPECT_EQ(agent->stop(SIGTERM, 15.0), 0) << log("agent.log");
}

// One agent per user whatever the environment: started with a runtime folder, it keeps a start
// without one (from cron, su, ssh) and a start with another settings file from running beside
// it, and --status from either finds it; also once logind has removed the runtime folder.
TEST(Status, EveryEnvironmentAndSettingsFileFindsTheOneAgent) {
  testing::TempDir dir;
  for (const auto* name : {"a", "b", "run"}) {
    std::filesystem::create_directories(dir / name);
  }
  config::AppSettings settings;
  settings.api.token = "token";
  config::SettingsStore(dir / "a" / "config.json").save(settings);
  config::SettingsStore(dir / "b" / "config.json").save(settings);
  const auto a = (dir / "a" / "config.json").string();
  const auto b = (dir / "b" / "config.json").string();
  auto environment = [&](bool session) {
    return std::vector<std::string>{
        "XDG_RUNTIME_DIR=" + (session ? (dir / "run").string() : std::string()),
        "DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"};
  };
  testing::ChildProcess::Options options;
  options.wait_for_line = false;
  options.environment = environment(true);
  options.output = dir / "agent.log";
  testing::ChildProcess agent({QUAVIR_AGENT_BINARY, "--config", a}, options);
  const auto running =
      "quavir-agent is already running (pid " + std::to_string(agent.pid()) + ")\n";
  auto found_by = [&](bool session, const std::string& config) {
    const auto answer =
        run_agent_program({"--status", "--json", "--config", config}, environment(session));
    return answer.exit_status == 0 &&
           json::parse(answer.output).at("pid") == json::value(agent.pid());
  };
  ASSERT_TRUE(eventually([&] { return found_by(true, a); }))
      << testing::read_file(dir / "agent.log");
  for (const bool session : {false, true}) {
    EXPECT_TRUE(found_by(session, b)) << session;
    EXPECT_TRUE(found_by(session, a)) << session;
    const auto second = run_agent_program({"--config", b}, environment(session));
    EXPECT_EQ(second.exit_status, 4) << second.error_output;
    EXPECT_EQ(second.error_output, running);
  }
  // The session ends and logind removes its runtime folder: the agent is still found, and still
  // the only one.
  std::filesystem::remove_all(dir / "run");
  EXPECT_TRUE(found_by(true, a));
  const auto third = run_agent_program({"--config", a}, environment(true));
  EXPECT_EQ(third.exit_status, 4) << third.error_output;
  EXPECT_EQ(third.error_output, running);
  EXPECT_EQ(agent.stop(SIGTERM, 15.0), 0) << testing::read_file(dir / "agent.log");
}

TEST(Status, WithNoAgentSaysSoWithItsOwnStatus) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "home");
  const auto result = run_agent_program({"--status", "--config", (dir / "config.json").string()},
                                        {"HOME=" + (dir / "home").string()});
  EXPECT_EQ(result.exit_status, 5);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.error_output, "quavir-agent is not running\n");
  // Asking creates nothing.
  EXPECT_FALSE(std::filesystem::exists(dir / "home" / ".local"));
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));

  const auto misuse = run_agent_program({"--json"}, {});
  EXPECT_EQ(misuse.exit_status, 2);
  EXPECT_NE(misuse.error_output.find("--json requires --status"), std::string::npos)
      << misuse.error_output;
}

}  // namespace
}  // namespace quavir_agent
