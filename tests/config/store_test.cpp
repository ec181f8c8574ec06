#include "config/store.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/settings_file.hpp"
#include "log/logging.hpp"
#include "temp_dir.hpp"

namespace quavir_agent::config {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::configure_logging(log::Level::info,
                           std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
  }
  void TearDown() override { log::configure_logging(log::Level::info); }

  std::string logged() const { return log_.str(); }
  fs::path file() const { return dir_ / "config.json"; }

  TempDir dir_;
  std::ostringstream log_;
};

TEST_F(StoreTest, NoFileGivesTheDefaultsAndCreatesNothing) {
  const auto path = dir_.path() / "missing" / "config.json";
  SettingsStore store(path);
  EXPECT_EQ(store.path(), path);
  EXPECT_EQ(store.load(), AppSettings{});
  EXPECT_FALSE(fs::exists(path.parent_path()));
  EXPECT_EQ(logged(), "");
}

TEST_F(StoreTest, EmptyObjectGivesTheDefaultsQuietly) {
  write_file(file(), "{}");
  EXPECT_EQ(SettingsStore(file()).load(), AppSettings{});
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_EQ(logged(), "");
}

TEST_F(StoreTest, SaveThenLoadGivesTheSameRecord) {
  AppSettings s;
  s.ble.device_address = "AA:BB";
  s.ble.characteristic_uuid = "cc";
  s.ble.busy_payload = "Im Gespräch 📞";
  s.api.token = "agent-token";
  SettingsStore store(file());
  store.save(s);
  EXPECT_EQ(store.load(), s);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"config.json"});  // nothing left over
}

TEST_F(StoreTest, UnknownMembersAreGoneAfterTheNextSave) {
  write_file(file(), R"({"legacy": true, "ble": {"device_address": "AA", "colour": "red"}})");
  SettingsStore store(file());
  auto s = store.load();
  EXPECT_EQ(s.ble.device_address, "AA");
  store.save(s);
  const auto text = read_file(file());
  EXPECT_EQ(text.find("legacy"), std::string::npos);
  EXPECT_EQ(text.find("colour"), std::string::npos);
  EXPECT_EQ(text, to_settings_text(s));
}

TEST_F(StoreTest, IntegerIsWrittenBackAsAReal) {
  write_file(file(), R"({"ble": {"connect_timeout_seconds": 15}})");
  SettingsStore store(file());
  store.save(store.load());
  EXPECT_NE(read_file(file()).find("\"connect_timeout_seconds\": 15.0\n"), std::string::npos);
}

struct DamagedCase {
  const char* name;
  std::string content;
  const char* description;
};

TEST_F(StoreTest, DamagedFilesAreSetAsideAndTheDefaultsUsed) {
  const DamagedCase cases[] = {
      {"not json", "{\"ble\": {\n  \"device_address\": }", "is not valid JSON"},
      {"truncated", "{\"ble\": {", "is not valid JSON"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "begins with a byte-order mark"},
      {"not utf-8", "{\"ble\": {\"busy_payload\": \"Besch\xE4\x66tigt\"}}",
       "is not valid UTF-8 (byte 0xe4 at offset 31)"},
      {"bad value", R"({"api": {"token": "TOPSECRET"}, "ble": {"connect_timeout_seconds": 61}})",
       "ble.connect_timeout_seconds must be from 1.0 to 60.0, not 61.0"},
      {"ble null", R"({"ble": null})", "ble must be an object, not null"},
      {"trailing data", R"({"api": {"token": "t"}}garbage)",
       "unexpected data after the JSON value at line 1, column 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.str("");
    write_file(file(), c.content);
    EXPECT_EQ(SettingsStore(file()).load(), AppSettings{});
    EXPECT_FALSE(fs::exists(file()));
    const auto backup = dir_.path() / "config.corrupt";
    ASSERT_TRUE(fs::exists(backup));
    EXPECT_EQ(read_file(backup), c.content);  // replaced by each newer damaged file
    const auto line = logged();
    EXPECT_NE(line.find(" WARNING quavir_agent.config Could not load settings (" + file().string()),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(c.description), std::string::npos) << line;
    EXPECT_NE(line.find("); backing up and re-pairing\n"), std::string::npos) << line;
    EXPECT_EQ(line.find("TOPSECRET"), std::string::npos) << line;
  }
}

TEST_F(StoreTest, JsonErrorsSayWhere) {
  write_file(file(), "{\n  \"ble\": {\n    \"device_address\": nope\n  }\n}\n");
  SettingsStore(file()).load();
  EXPECT_NE(logged().find("at line 3, column"), std::string::npos) << logged();
}

// What is not a regular file is never read as settings and never moved: the defaults, and a
// WARNING that says what it is.
TEST_F(StoreTest, WhatIsNotARegularFileIsNeitherReadNorMoved) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false: cannot be made here
    const char* description;
  };
  const Case cases[] = {
      {"folder", [](const fs::path& p) { return fs::create_directory(p); }, "is a folder"},
      {"named pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       "is a named pipe"},
      {"character device",
       [](const fs::path& p) {
         return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;  // what /dev/null is
       },
       "is a character device"},
      {"link loop",
       [](const fs::path& p) {
         fs::create_symlink(p, p);
         return true;
       },
       "cannot open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "config.json";
    if (!c.make(path)) {
      continue;  // making device nodes needs root
    }
    log_.str("");
    EXPECT_EQ(SettingsStore(path).load(), AppSettings{});  // a pipe without a writer: no hang
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "config.corrupt")));
    EXPECT_NE(logged().find(" WARNING quavir_agent.config Could not load settings ("),
              std::string::npos)
        << logged();
    EXPECT_NE(logged().find(path.string()), std::string::npos) << logged();
    EXPECT_NE(logged().find(c.description), std::string::npos) << logged();
  }
}

// A settings file in a folder that may not be searched exists but cannot be read: it is not "no
// file" (which would silently start unpaired), and nothing is moved. Root may search any folder,
// so the load runs in a child process that has given up root.
TEST_F(StoreTest, FolderThatCannotBeSearchedIsNotTakenForNoFile) {
  const auto folder = dir_.path() / "locked";
  fs::create_directory(folder);
  write_file(folder / "config.json", R"({"api": {"token": "t"}})");
  ::chmod(folder.c_str(), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(2);
    }
    const bool defaults = SettingsStore(folder / "config.json").load() == AppSettings{};
    const bool said_why = logged().find("Permission denied") != std::string::npos;
    ::_exit(defaults && said_why ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(folder.c_str(), 0700);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(folder / "config.json"), R"({"api": {"token": "t"}})");
  EXPECT_FALSE(fs::exists(folder / "config.corrupt"));
}

TEST_F(StoreTest, FileWhoseContentCannotBeReadSaysWhyItStays) {
  EXPECT_EQ(SettingsStore("/proc/self/mem").load(), AppSettings{});
  EXPECT_NE(logged().find("(cannot read /proc/self/mem: Input/output error; it could not be set "
                          "aside: "),
            std::string::npos)
      << logged();
}

TEST_F(StoreTest, ValidJsonThatStrictReadersRefuseIsAccepted) {
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  write_file(file(), R"({"api": {"token": "t", "x": )" + deep + R"(}, "y": "\ud83d", )" +
                         R"("ble": {"busy_payload": "a\udc00b\ud83d\ude00"}})");
  ::chmod(file().c_str(), 0600);  // a token file as the agent keeps it
  SettingsStore store(file());
  const auto settings = store.load();
  EXPECT_EQ(settings.api.token, "t");
  EXPECT_EQ(logged(), "");
  // The lone surrogate is kept and written back the way it came; the pair is one character.
  store.save(settings);
  EXPECT_NE(read_file(file()).find(R"("busy_payload": "a\udc00b\ud83d\ude00")"), std::string::npos)
      << read_file(file());
  EXPECT_EQ(store.load(), settings);
}

// Another party who can write to the settings folder (but not into a private folder of the
// agent's) races every save: it replaces each new file it sees there by a link to a file of the
// user's, and each new folder by one of its own holding such a link under the settings file's
// name. The save must neither follow a link (chmod-ing its target) nor move one into place.
TEST_F(StoreTest, PlantedLinkNeverRedirectsTheSave) {
  const auto victim = dir_.path() / "victim";
  write_file(victim, "someone's data");
  ::chmod(victim.c_str(), 0644);
  const auto folder = dir_.path() / "settings";
  fs::create_directory(folder);
  const auto path = folder / "config.json";
  std::atomic<bool> done{false};
  std::thread racer([&] {
    const auto planted = dir_.path() / "planted";
    const auto decoy = dir_.path() / "decoy";
    int stolen = 0;
    while (!done) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path() == path || entry.is_symlink(ec)) {
          continue;
        }
        if (entry.is_directory(ec)) {
          fs::create_directory(decoy, ec);
          fs::create_symlink(victim, decoy / "config.json", ec);
          fs::rename(entry.path(), dir_.path() / ("stolen" + std::to_string(stolen++)), ec);
          fs::rename(decoy, entry.path(), ec);
        } else {
          fs::create_symlink(victim, planted, ec);
          fs::rename(planted, entry.path(), ec);
        }
      }
    }
  });
  SettingsStore store(path);
  AppSettings settings;
  for (int i = 0; i < 200; ++i) {
    settings.api.token = "token-" + std::to_string(i);
    try {
      store.save(settings);
    } catch (const fs::filesystem_error&) {
      // the private folder was swapped before it could be opened: refused, nothing moved
    }
    EXPECT_FALSE(fs::is_symlink(path)) << "after save " << i;
  }
  done = true;
  racer.join();
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_EQ(read_file(victim), "someone's data");
}

TEST(BackupPath, LastExtensionIsReplaced) {
  const std::pair<const char*, const char*> cases[] = {
      {"/c/config.json", "/c/config.corrupt"},
      {"/c/settings", "/c/settings.corrupt"},
      {"/c/agent.settings.json", "/c/agent.settings.corrupt"},
      {"/c/.quavir", "/c/.quavir.corrupt"},
  };
  for (const auto& [path, backup] : cases) {
    EXPECT_EQ(SettingsStore::backup_path(path), fs::path(backup));
  }
  EXPECT_EQ(SettingsStore::temporary_path("/c/config.json"), fs::path("/c/config.json.tmp"));
}

TEST_F(StoreTest, DamagedFileWithoutAnExtensionGetsCorruptAppended) {
  const auto path = dir_.path() / "settings";
  write_file(path, "garbage");
  SettingsStore(path).load();
  EXPECT_EQ(read_file(dir_.path() / "settings.corrupt"), "garbage");
}

TEST_F(StoreTest, SaveIntoANewFolderIsOwnerOnly) {
  const auto path = dir_.path() / "a" / "b" / "config.json";
  ::umask(022);
  SettingsStore(path).save(AppSettings{});
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path), to_settings_text(AppSettings{}));
}

TEST_F(StoreTest, LeftoverOfAnEarlierSaveDoesNotDisturb) {
  write_file(SettingsStore::temporary_path(file()), "half a save");
  ::chmod(SettingsStore::temporary_path(file()).c_str(), 0644);
  SettingsStore store(file());
  store.save(AppSettings{});
  EXPECT_EQ(store.load(), AppSettings{});
  EXPECT_EQ(mode_of(file()), 0600u);
}

// A folder that exists already keeps its mode: it may be the home folder or a shared one.
TEST_F(StoreTest, SaveNeverChangesAFolderThatExists) {
  const auto shared = dir_.path() / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  write_file(shared / "someone-else", "theirs");
  SettingsStore(shared / "q.json").save(AppSettings{});
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(mode_of(shared / "q.json"), 0600u);
  EXPECT_EQ(read_file(shared / "someone-else"), "theirs");
}

// Settings kept elsewhere behind a link: the save writes the file the link points to.
TEST_F(StoreTest, SaveThroughALinkWritesItsTarget) {
  const auto kept = dir_.path() / "synced" / "quavir.json";
  fs::create_directory(kept.parent_path());
  write_file(kept, "{}");
  fs::create_symlink("synced/quavir.json", file());
  AppSettings settings;
  settings.api.token = "t";
  SettingsStore(file()).save(settings);
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(read_file(kept), to_settings_text(settings));
  EXPECT_EQ(SettingsStore(file()).load(), settings);
}

// A save killed half-way leaves its private folder; the next save clears such leftovers of this
// user, and nothing else.
TEST_F(StoreTest, LeftoversOfKilledSavesAreSwept) {
  const auto leftover = dir_.path() / ".config.json.Ab12Cd";
  fs::create_directory(leftover);
  ::chmod(leftover.c_str(), 0700);
  write_file(leftover / "config.json", "half");
  const auto other = dir_.path() / ".config.json.notOur";  // not private: not a save's
  fs::create_directory(other);
  ::chmod(other.c_str(), 0755);
  const auto stranger = dir_.path() / ".config.json.Xy";  // another name's shape
  fs::create_directory(stranger);
  ::chmod(stranger.c_str(), 0700);
  SettingsStore(file()).save(AppSettings{});
  EXPECT_EQ(names_in(dir_.path()),
            (std::vector<std::string>{".config.json.Xy", ".config.json.notOur", "config.json"}));
}

// A huge file is no settings file: it is neither read whole nor moved.
TEST_F(StoreTest, FileOverTheSizeLimitIsRefusedAndLeft) {
  const std::string huge =
      "{\"ble\": {\"busy_payload\": \"" + std::string(1024 * 1024, 'x') + "\"}}";
  write_file(file(), huge);
  EXPECT_EQ(SettingsStore(file()).load(), AppSettings{});
  EXPECT_EQ(fs::file_size(file()), huge.size());
  EXPECT_FALSE(fs::exists(SettingsStore::backup_path(file())));
  EXPECT_NE(logged().find("too large for a settings file"), std::string::npos) << logged();
}

// A file that holds the token and that others may read is made owner-only on load.
TEST_F(StoreTest, TokenReadableByOthersIsMadeOwnerOnly) {
  AppSettings settings;
  settings.api.token = "TOPSECRET";
  write_file(file(), to_settings_text(settings));
  ::chmod(file().c_str(), 0644);
  EXPECT_EQ(SettingsStore(file()).load(), settings);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_NE(logged().find("WARNING quavir_agent.config " + file().string() +
                          " holds the agent token and others could read it"),
            std::string::npos)
      << logged();
  EXPECT_EQ(logged().find("TOPSECRET"), std::string::npos);

  log_.str("");
  const auto plain = dir_.path() / "plain.json";  // no token: nothing to hide
  write_file(plain, "{}");
  ::chmod(plain.c_str(), 0644);
  EXPECT_EQ(SettingsStore(plain).load(), AppSettings{});
  EXPECT_EQ(mode_of(plain), 0644u);
  EXPECT_EQ(logged(), "");
}

// A path through a file (XDG_CONFIG_HOME naming a file) cannot hold settings: said, not silent.
TEST_F(StoreTest, PathThroughAFileIsWarnedOf) {
  write_file(dir_.path() / "xdg", "a file");
  EXPECT_EQ(SettingsStore(dir_.path() / "xdg" / "quavir-agent" / "config.json").load(),
            AppSettings{});
  EXPECT_NE(logged().find("WARNING quavir_agent.config Could not load settings (cannot open"),
            std::string::npos)
      << logged();
  EXPECT_TRUE(fs::exists(dir_.path() / "xdg"));
}

// Limits the size of the files this process writes, for its lifetime.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};

TEST_F(StoreTest, FailedTemporaryWriteReachesTheCallerAndKeepsTheOldFile) {
  AppSettings old;
  old.api.token = "old-token";
  SettingsStore store(file());
  store.save(old);
  AppSettings next;
  next.api.token = "new-token";
  {
    // Files may not grow beyond 64 bytes: the temporary file's write fails (also for root).
    FileSizeLimit limit(64);
    EXPECT_THROW(store.save(next), fs::filesystem_error);
  }
  EXPECT_EQ(store.load(), old);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"config.json"});  // no partial file
}

TEST_F(StoreTest, FailedRenameReachesTheCallerAndKeepsWhatIsThere) {
  // A folder that holds something cannot be replaced by a file.
  fs::create_directory(file());
  write_file(file() / "keep", "kept");
  AppSettings next;
  next.api.token = "new-token";
  EXPECT_THROW(SettingsStore(file()).save(next), fs::filesystem_error);
  EXPECT_EQ(read_file(file() / "keep"), "kept");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"config.json"});
}

TEST_F(StoreTest, UnwritableFolderReachesTheCaller) {
  write_file(dir_.path() / "blocker", "a file where a folder should be");
  SettingsStore store(dir_.path() / "blocker" / "config.json");
  EXPECT_THROW(store.save(AppSettings{}), fs::filesystem_error);
}

// A process killed at any point of a save leaves the old or the new file, never a broken one.
TEST_F(StoreTest, KilledDuringRepeatedSavesNeverLeavesABrokenFile) {
  AppSettings first;
  first.api.token = "first";
  AppSettings second;
  second.api.token = "second";
  second.ble.busy_payload = std::string(4000, 'x');  // a longer file: more points to stop at
  SettingsStore(file()).save(first);

  std::mt19937 random(7);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int round = 0; round < 100; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SettingsStore store(file());
      for (int i = 0;; ++i) {
        store.save(i % 2 ? first : second);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    const auto loaded = SettingsStore(file()).load();
    ASSERT_TRUE(loaded == first || loaded == second) << "round " << round;
    ASSERT_FALSE(fs::exists(SettingsStore::backup_path(file()))) << logged();
  }
}

#ifdef __linux__
TEST(DefaultPath, FollowsXdgConfigHome) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* expected;
  };
  const Case cases[] = {
      {{{"HOME", "/home/ana"}}, "/home/ana/.config/quavir-agent/config.json"},
      {{{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "/xdg"}}, "/xdg/quavir-agent/config.json"},
      {{{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "  "}},
       "/home/ana/.config/quavir-agent/config.json"},
      {{{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", ""}},
       "/home/ana/.config/quavir-agent/config.json"},
      // relative: invalid, ignored
      {{{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "cfg"}},
       "/home/ana/.config/quavir-agent/config.json"},
  };
  for (const auto& c : cases) {
    const Environment env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(default_settings_path(env), fs::path(c.expected));
  }
}
#endif

}  // namespace
}  // namespace quavir_agent::config
