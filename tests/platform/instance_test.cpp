// One agent per user and the running agent's control socket, on real files, real locks, real
// child processes and real local sockets.

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "eventually.hpp"
#include "platform/control_socket.hpp"
#include "platform/instance_lock.hpp"
#include "temp_dir.hpp"
#include "unix_socket.hpp"

namespace quavir_agent::platform {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the test's length.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The one folder of the user's agent, whatever the runtime folder says: set, unset, gone (logind
// removed it), another user's (inherited through su) or relative.
TEST(RuntimeFolder, TheUsersOwnFolderWhateverTheEnvironment) {
  testing::TempDir home;
  testing::TempDir runtime_dir;
  const auto run = runtime_dir.path().string();
  const auto missing = (runtime_dir / "gone").string();
  ScopedVariable in_home("HOME", home.path().c_str());
  const fs::path expected = home / ".local" / "state" / "quavir-agent";
  for (const char* runtime :
       {run.c_str(), missing.c_str(), "/", static_cast<const char*>(nullptr), "", "relative/run"}) {
    ScopedVariable variable("XDG_RUNTIME_DIR", runtime);
    for (const char* settings : {"/home/someone/.config/quavir/config.json", "config.json"}) {
      const auto folder = runtime_folder(settings);
      EXPECT_EQ(folder.path, expected) << (runtime ? runtime : "(unset)");
      EXPECT_TRUE(folder.own);
    }
  }
}

// A HOME that is not the user's (kept through su -m or sudo -E) or not a folder gives way to the
// password database's home.
TEST(RuntimeFolder, AHomeThatIsNotTheUsersIsNotTaken) {
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  ASSERT_EQ(::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found), 0);
  ASSERT_NE(found, nullptr);
  const fs::path database = fs::path(found->pw_dir) / ".local" / "state" / "quavir-agent";
  testing::TempDir other;
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(other.path().c_str(), 65534, 65534), 0);
  }
  for (const char* home : {"relative", "/nonexistent/home", static_cast<const char*>(nullptr),
                           root ? other.path().c_str() : "/"}) {
    ScopedVariable variable("HOME", home);
    EXPECT_EQ(runtime_folder("config.json").path, database) << (home ? home : "(unset)");
  }
}

TEST(RuntimeFolder, TheAgentsOwnFolderIsMadeOwnerOnlyAndALinkOrFileThereIsRefused) {
  testing::TempDir dir;
  const RuntimeFolder own{dir / ".local" / "state" / "quavir-agent", true};
  prepare_runtime_folder(own);
  struct stat info {};
  ASSERT_EQ(::stat(own.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Its missing parents too, as the XDG base directory rules ask.
  for (const auto& parent : {dir / ".local", dir / ".local" / "state"}) {
    ASSERT_EQ(::stat(parent.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << parent;
  }

  ::chmod(own.path.c_str(), 0755);  // loosened by someone
  prepare_runtime_folder(own);
  ASSERT_EQ(::stat(own.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  EXPECT_THROW(prepare_runtime_folder({dir / "linked", true}), std::runtime_error);
  testing::write_file(dir / "file", "x");
  EXPECT_THROW(prepare_runtime_folder({dir / "file", true}), std::runtime_error);

  // The settings folder is made when missing, and its mode is left as it is.
  const RuntimeFolder settings{dir / "config" / "quavir", false};
  prepare_runtime_folder(settings);
  EXPECT_TRUE(fs::is_directory(settings.path));
}

TEST(InstanceLock, OneHolderAtATimeWhoIsNamedAndTheLockGoesWithItsHolder) {
  testing::TempDir dir;
  const auto path = dir / "agent.lock";
  {
    auto first = InstanceLock::take(path);
    ASSERT_NE(first.lock, nullptr);
    auto second = InstanceLock::take(path);
    EXPECT_EQ(second.lock, nullptr);
    EXPECT_EQ(second.holder, static_cast<long>(::getpid()));
    // The start that lost leaves the holder's id where it was, for the starts after it.
    EXPECT_EQ(testing::read_file(path), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(InstanceLock::take(path).holder, static_cast<long>(::getpid()));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  // Let go of: the next one takes it.
  EXPECT_NE(InstanceLock::take(path).lock, nullptr);

  // A holder killed outright leaves no stale lock, though its id stays in the file.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = InstanceLock::take(path);
    const char byte = held.lock ? 'y' : 'n';
    [[maybe_unused]] auto written = ::write(ready[1], &byte, 1);
    ::pause();
    std::_Exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 'y');
  auto while_held = InstanceLock::take(path);
  EXPECT_EQ(while_held.lock, nullptr);
  EXPECT_EQ(while_held.holder, static_cast<long>(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto after = InstanceLock::take(path);
  EXPECT_NE(after.lock, nullptr);
  EXPECT_EQ(testing::read_file(path), std::to_string(::getpid()) + "\n");
  after.lock.reset();
  EXPECT_EQ(testing::read_file(path), "");  // the id goes with the lock
}

// Another start holds the lock and has not written its id yet, over the id of an agent that was
// killed: the one that loses names nobody rather than the gone agent.
TEST(InstanceLock, TheIdOfAGoneAgentIsNeverNamed) {
  testing::TempDir dir;
  const auto path = dir / "agent.lock";
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) {
    std::_Exit(0);
  }
  ::waitpid(gone, nullptr, 0);
  testing::write_file(path, std::to_string(gone) + "\n");
  const int held = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);  // taken, its id not written yet
  const auto loser = InstanceLock::take(path);
  EXPECT_EQ(loser.lock, nullptr);
  EXPECT_EQ(loser.holder, std::nullopt);
  ::close(held);
}

TEST(InstanceLock, AFileThatCannotBeOpenedIsAnErrorNotAHolder) {
  testing::TempDir dir;
  fs::create_directory(dir / "agent.lock");  // a folder in the way
  EXPECT_THROW(InstanceLock::take(dir / "agent.lock"), std::runtime_error);
  EXPECT_THROW(InstanceLock::take(dir / "missing" / "agent.lock"), std::runtime_error);
}

// A control server on an event loop of its own thread.
class ServedSocket {
 public:
  ServedSocket(fs::path path, std::function<std::string()> answer, ControlServer::Limits limits,
               std::function<std::string(std::string_view)> set = {})
      : guard_(context_.get_executor()), thread_([this] { context_.run(); }) {
    try {
      on_loop([&] {
        server_.emplace(context_.get_executor(), std::move(path), std::move(answer), limits);
        if (set) {
          server_->serve_set(std::move(set));
        }
        try {
          server_->start();
        } catch (...) {
          server_.reset();
          throw;
        }
      });
    } catch (...) {
      guard_.reset();
      thread_.join();
      throw;
    }
  }
  ~ServedSocket() { stop(); }

  void stop() {
    if (!server_) {
      return;
    }
    std::promise<void> stopped;
    asio::co_spawn(context_, server_->stop(), [&](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().wait();
    on_loop([&] { server_.reset(); });
    guard_.reset();
    thread_.join();
  }

  // Runs `work` on the loop and gives back its failure.
  void on_loop(const std::function<void()>& work) {
    std::promise<void> done;
    asio::post(context_, [&] {
      try {
        work();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    done.get_future().get();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::optional<ControlServer> server_;
  std::thread thread_;
};

using testing::bind_unix;
using testing::connect_unix;

// Everything the server sends until it closes (or the read fails).
std::string read_to_end(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const auto got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
      return text;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

TEST(ControlSocket, AnswersTheStatusRequestAndOnlyThatOwnerOnly) {
  testing::TempDir dir;
  const auto path = dir / "agent.sock";
  ServedSocket served(path, [] { return std::string(R"({"pid": 1})"); }, {});
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(ask_agent_status(path, async::Seconds(5.0)), std::string("{\"pid\": 1}\n"));
  {
    // The request with the network's line end.
    const int fd = connect_unix(path);
    ASSERT_GE(fd, 0);
    ::send(fd, "status\r\n", 8, MSG_NOSIGNAL);
    EXPECT_EQ(read_to_end(fd), "{\"pid\": 1}\n");
    ::close(fd);
  }

  // Anything else is closed without an answer: another word, the request without its line end,
  // the request twice, a line longer than any request.
  const std::string others[] = {"hello\n",
                                "status",
                                "status\nstatus\n",
                                "STATUS\n",
                                std::string(100, 'x') + "\n",
                                std::string(1 << 20, 'x')};
  for (const auto& request : others) {
    const int fd = connect_unix(path);
    ASSERT_GE(fd, 0);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_end(fd), "") << request.substr(0, 20);
    ::close(fd);
  }
  // And it still answers.
  EXPECT_EQ(ask_agent_status(path, async::Seconds(5.0)), std::string("{\"pid\": 1}\n"));

  served.stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(ask_agent_status(path, async::Seconds(5.0)), std::nullopt);  // no agent
}

// A change comes as "set", a space and its argument on one line, and is answered with what the
// agent says of it; a malformed one is closed unanswered and reaches nobody; one from another
// user is refused before it is read.
TEST(ControlSocket, ChangesComeWithTheirArgumentFromTheOwnerAlone) {
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto path = dir / "agent.sock";
  std::vector<std::string> arguments;  // the loop's thread, read once the clients are done
  ServedSocket served(
      path, [] { return std::string("{}"); }, {},
      [&](std::string_view argument) {
        arguments.emplace_back(argument);
        return std::string(R"({"ok": true})");
      });
  const std::string argument = R"({"status": "busy", "text": "Zurück um 3"})";
  EXPECT_EQ(ask_agent(path, "set " + argument + "\n", async::Seconds(5.0)),
            std::string("{\"ok\": true}\n"));
  for (const std::string request : {"set\n", "SET x\n", "set x", "setx\n"}) {
    const int fd = connect_unix(path);
    ASSERT_GE(fd, 0);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_end(fd), "") << request;
    ::close(fd);
  }
  EXPECT_EQ(ask_agent(path, "set {}\r\n", async::Seconds(5.0)), std::string("{\"ok\": true}\n"));
  if (::geteuid() == 0) {
    ::chmod(path.c_str(), 0666);  // only the peer check stands in the way now
    EXPECT_EQ(testing::ask_as_another_user(path, "set {\"status\": \"free\"}\n"), "refused");
  }
  served.stop();
  EXPECT_EQ(arguments, (std::vector<std::string>{argument, "{}"}));
}

TEST(ControlSocket, ClientsThatNeverSendOrNeverReadCannotStallIt) {
  testing::TempDir dir;
  const auto path = dir / "agent.sock";
  const std::string big(900'000, 'x');  // more than a socket buffer holds
  ControlServer::Limits limits;
  limits.clients = 2;
  limits.client_time_limit = async::Seconds(0.3);
  ServedSocket served(
      path, [&big] { return big; }, limits);

  // A client that asks and never reads, and one that never says anything: both slots taken.
  const int never_reads = connect_unix(path);
  ::send(never_reads, "status\n", 7, MSG_NOSIGNAL);
  const int silent = connect_unix(path);
  ASSERT_GE(never_reads, 0);
  ASSERT_GE(silent, 0);
  // Each is dropped at its time limit; a person asking then is answered in full.
  std::optional<std::string> answer;
  EXPECT_TRUE(testing::eventually(
      [&] {
        try {
          answer = ask_agent_status(path, async::Seconds(5.0));
        } catch (const std::runtime_error&) {
          answer.reset();  // closed at once while the slots were taken
        }
        return answer.has_value();
      },
      10.0));
  EXPECT_EQ(answer, big + "\n");
  EXPECT_EQ(read_to_end(silent), "");
  ::close(silent);
  ::close(never_reads);
}

// Many people (or scripts) asking at once while the agent is busy: each connection waits in the
// system's queue, none is refused, and each is answered in turn.
TEST(ControlSocket, ManyClientsAtOnceAreQueuedNotRefused) {
  testing::TempDir dir;
  const auto path = dir / "agent.sock";
  ServedSocket served(path, [] { return std::string(R"({"pid": 1})"); }, {});
  std::promise<void> release;
  std::thread busy([&] { served.on_loop([&] { release.get_future().wait(); }); });
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const auto address = testing::unix_address(path);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << "client " << i << ": " << std::strerror(errno);
    clients.push_back(fd);
  }
  release.set_value();
  busy.join();
  for (const int fd : clients) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    ::send(fd, "status\n", 7, MSG_NOSIGNAL);
    EXPECT_EQ(read_to_end(fd), "{\"pid\": 1}\n");
    ::close(fd);
  }
}

TEST(ControlSocket, AStaleSocketIsReplacedAndAnythingElseInTheWayIsNot) {
  testing::TempDir dir;
  const auto path = dir / "agent.sock";
  // A socket left by an agent that was killed: bound, never removed.
  const int left = bind_unix(path, -1);
  ASSERT_GE(left, 0);
  ::close(left);
  EXPECT_EQ(ask_agent_status(path, async::Seconds(5.0)), std::nullopt);  // nobody serves it
  {
    ServedSocket served(path, [] { return std::string("{}"); }, {});
    EXPECT_EQ(ask_agent_status(path, async::Seconds(5.0)), std::string("{}\n"));
  }
  testing::write_file(path, "not a socket");
  EXPECT_THROW(ServedSocket(path, [] { return std::string("{}"); }, {}), std::runtime_error);
  EXPECT_EQ(testing::read_file(path), "not a socket");
}

// What stands in the socket's place is named, by the agent and by the person asking, rather than
// taken for no agent at all.
TEST(ControlSocket, ALinkOrATooLongPathIsNamedOnBothSides) {
  testing::TempDir dir;
  const auto path = dir / "agent.sock";
  const int elsewhere = bind_unix(dir / "elsewhere.sock", 0);
  ASSERT_GE(elsewhere, 0);
  fs::create_symlink(dir / "elsewhere.sock", path);
  const auto long_path = dir / std::string(120, 'x') / "agent.sock";
  struct Case {
    fs::path path;
    std::string said;
  };
  for (const auto& c : {Case{path, "a link is there, which the agent does not follow"},
                        Case{long_path, "bytes long, more than a socket's 107"}}) {
    for (const bool serving : {true, false}) {
      try {
        if (serving) {
          ServedSocket(c.path, [] { return std::string("{}"); }, {});
        } else {
          ask_agent_status(c.path, async::Seconds(1.0));
        }
        ADD_FAILURE() << c.path << (serving ? " was served" : " was asked");
      } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(c.path.string()), std::string::npos) << what;
        EXPECT_NE(what.find(c.said), std::string::npos) << what;
      }
    }
  }
  ::close(elsewhere);
}

TEST(ControlSocket, AnAgentThatNeverAnswersIsReportedWithinTheTimeAskedNotWaitedForEver) {
  testing::TempDir dir;
  const auto path = dir / "agent.sock";
  // Listening, never accepting: a stuck agent, whose backlog one client fills.
  const int fd = bind_unix(path, 0);
  ASSERT_GE(fd, 0);
  const int queued = connect_unix(path);
  ASSERT_GE(queued, 0);
  try {
    ask_agent_status(path, async::Seconds(0.3));
    ADD_FAILURE() << "a stuck agent was taken for an answer";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no answer within"), std::string::npos) << e.what();
  }
  ::close(queued);
  ::close(fd);
}

TEST(ControlSocket, ClientsOfAnotherUserAreRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a client as another user";
  }
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto path = dir / "agent.sock";
  ServedSocket served(path, [] { return std::string("{}"); }, {});
  ::chmod(path.c_str(), 0666);  // only the peer check stands in the way now
  EXPECT_EQ(testing::ask_as_another_user(path, "status\n"), "refused");
  EXPECT_EQ(ask_agent_status(path, async::Seconds(5.0)), std::string("{}\n"));
}

// Another user's process that serves the socket's path first (a folder others can write) is
// never asked: its document is not shown as the agent's.
TEST(ControlSocket, AServerOfAnotherUserIsNotTakenForTheAgent) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to serve as another user";
  }
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 01777);
  const auto path = dir / "agent.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t impostor = ::fork();
  ASSERT_GE(impostor, 0);
  if (impostor == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      std::_Exit(10);
    }
    const int fd = bind_unix(path, 4);
    ::chmod(path.c_str(), 0666);
    [[maybe_unused]] auto written = ::write(ready[1], fd >= 0 ? "y" : "n", 1);
    for (;;) {
      const int client = ::accept(fd, nullptr, nullptr);
      ::send(client, "{\"pid\": 1}\n", 11, MSG_NOSIGNAL);
      ::close(client);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, 'y');
  try {
    const auto answer = ask_agent_status(path, async::Seconds(2.0));
    ADD_FAILURE() << "the impostor's answer was taken: " << answer.value_or("(none)");
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("another user's process"), std::string::npos) << e.what();
  }
  ::kill(impostor, SIGKILL);
  ::waitpid(impostor, nullptr, 0);
}

}  // namespace
}  // namespace quavir_agent::platform
