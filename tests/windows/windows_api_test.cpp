// What only Windows' own functions can answer, run under Wine: the consent store read from the
// registry, child processes and their job objects, the settings under %LOCALAPPDATA%, and the
// Task Scheduler registration.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "async/asio.hpp"
#include "config/store.hpp"
#include "detection/windows/detector.hpp"
#include "detection/windows/registry.hpp"
#include "log/logging.hpp"
#include "platform/autostart.hpp"
#include "platform/process_runner.hpp"
#include "temp_dir.hpp"

// After Asio, which brings Winsock's headers before the rest of Windows'.
#include <windows.h>

namespace quavir_agent {
namespace {

namespace fs = std::filesystem;

std::wstring wide(const std::string& text) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

const std::wstring CONSENT = wide(std::string(detection::windows::CONSENT_STORE));

// The consent store of the prefix's current user, made by the test and removed on every path.
class ConsentStore {
 public:
  ConsentStore() { remove(); }
  ~ConsentStore() { remove(); }

  /// An application's record under "<capability>\<path>": its last start and stop (a value of
  /// `kind` other than a QWORD is written as text).
  void record(const std::string& path, std::uint64_t start, std::optional<std::uint64_t> stop,
              DWORD kind = REG_QWORD) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (CONSENT + L"\\" + wide(path)).c_str(), 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    auto write = [&](const wchar_t* name, std::uint64_t value) {
      if (kind == REG_QWORD) {
        RegSetValueExW(key, name, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof(value));
      } else {
        const auto text = std::to_wstring(value);
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
      }
    };
    write(L"LastUsedTimeStart", start);
    if (stop) {
      write(L"LastUsedTimeStop", *stop);
    }
    RegCloseKey(key);
  }
  void remove_record(const std::string& path) {
    RegDeleteTreeW(HKEY_CURRENT_USER, (CONSENT + L"\\" + wide(path)).c_str());
  }

 private:
  void remove() { RegDeleteTreeW(HKEY_CURRENT_USER, CONSENT.c_str()); }
};

TEST(ConsentStoreUnderWine, InUseAndNotInUseFromTheRegistryItself) {
  struct Case {
    const char* name;
    std::function<void(ConsentStore&)> write;
    bool camera;
    bool microphone;
  };
  const Case cases[] = {
      {"no store", [](ConsentStore&) {}, false, false},
      {"camera started, not stopped",
       [](ConsentStore& s) { s.record("webcam\\Microsoft.WindowsCamera_8wekyb3d8bbwe", 100, 0); },
       true, false},
      {"camera started and stopped",
       [](ConsentStore& s) { s.record("webcam\\Microsoft.WindowsCamera_8wekyb3d8bbwe", 100, 200); },
       false, false},
      {"classic application with the microphone",
       [](ConsentStore& s) {
         s.record("microphone\\NonPackaged\\C:#Program Files#Zoom#bin#Zoom.exe", 133, 0);
       },
       false, true},
      {"a start with no stop recorded at all",
       [](ConsentStore& s) { s.record("webcam\\App", 133, std::nullopt); }, false, false},
      {"a start that is text, not a number",
       [](ConsentStore& s) { s.record("microphone\\App", 100, 0, REG_SZ); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsentStore store;
    c.write(store);
    detection::windows::Win32Registry registry;
    const auto snapshot = detection::windows::detail::_take_snapshot(registry);
    EXPECT_EQ(snapshot.camera_in_use, c.camera);
    EXPECT_EQ(snapshot.microphone_in_use, c.microphone);
  }
}

// An application's key removed between the count of keys and their reading (it ended and Windows
// tidied up): the others are still read.
TEST(ConsentStoreUnderWine, AKeyRemovedWhileTheScanRunsIsPassedOver) {
  ConsentStore store;
  store.record("webcam\\AGone", 100, 0);
  store.record("webcam\\BInUse", 100, 0);

  class RemovingRegistry final : public detection::windows::Registry {
   public:
    RemovingRegistry(ConsentStore& store) : store_(store) {}
    std::optional<Key> open(Key parent, std::string_view path) override {
      return real_.open(parent, path);
    }
    std::uint32_t subkey_count(Key key) override {
      const auto count = real_.subkey_count(key);
      if (count == 2 && !removed_) {
        removed_ = true;
        store_.remove_record("webcam\\AGone");
      }
      return count;
    }
    std::optional<std::string> subkey_name(Key key, std::uint32_t index) override {
      return real_.subkey_name(key, index);
    }
    std::optional<std::uint64_t> read_qword(Key key, std::string_view name) override {
      return real_.read_qword(key, name);
    }
    void close(Key key) noexcept override { real_.close(key); }
    bool removed_ = false;

   private:
    ConsentStore& store_;
    detection::windows::Win32Registry real_;
  } registry(store);
  EXPECT_TRUE(detection::windows::detail::_capability_in_use(registry, detection::windows::WEBCAM));
  EXPECT_TRUE(registry.removed_);
}

fs::path test_child() {
  return fs::path(QUAVIR_TEST_CHILD);
}

// Each argument reaches the child's argv as it was, whatever it holds.
TEST(ProcessRunnerUnderWine, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> arguments = {"plain",
                                              "with space",
                                              "quote\"inside",
                                              "trailing\\",
                                              "space and trailing backslashes \\\\",
                                              "",
                                              "back\\\\slashes\\\"quote",
                                              "\u00fcn\u00efc\u00f8d\u00e9 \u20ac"};
  std::vector<std::string> argv{"test_child", "args"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result =
      platform::run_process_blocking(test_child(), argv, {true, async::Seconds(30.0)});
  ASSERT_EQ(result.exit_status, 0) << result.error_output;
  std::string expected;
  for (const auto& argument : arguments) {
    expected += "[" + argument + "]\n";
  }
  EXPECT_EQ(result.output, expected);
}

TEST(ProcessRunnerUnderWine, StatusAndBothOutputs) {
  const auto result = platform::run_process_blocking(test_child(), {"test_child", "exit", "7"},
                                                     {true, async::Seconds(30.0)});
  EXPECT_EQ(result.exit_status, 7);
  EXPECT_EQ(result.output, "out\n");
  EXPECT_EQ(result.error_output, "err\n");
  EXPECT_FALSE(result.timed_out);
}

// A time-out ends the whole tree: the child and the grandchild it started.
TEST(ProcessRunnerUnderWine, ATimeOutEndsTheWholeJobTree) {
  testing::TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  const auto result = platform::run_process_blocking(
      test_child(), {"test_child", "tree", pid_file.string()}, {true, async::Seconds(3.0)});
  EXPECT_TRUE(result.timed_out);
  const auto pid = static_cast<DWORD>(std::stoul(testing::read_file(pid_file)));
  HANDLE grandchild = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (grandchild) {
    EXPECT_EQ(WaitForSingleObject(grandchild, 5000), WAIT_OBJECT_0) << "the grandchild runs on";
    CloseHandle(grandchild);
  }  // else: gone already
}

TEST(ProcessRunnerUnderWine, AProgramThatIsNotThereIsAFailure) {
  EXPECT_THROW(platform::run_process_blocking("C:\\nowhere\\missing.exe", {"missing"},
                                              {true, async::Seconds(5.0)}),
               std::system_error);
  EXPECT_FALSE(platform::find_on_search_path("quavir-no-such-program"));
  EXPECT_TRUE(platform::find_on_search_path("cmd"));  // Wine's own, on PATH
}

class SettingsUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = config::SettingsStore::default_path();
    fs::remove_all(path_.parent_path());
  }
  void TearDown() override { fs::remove_all(path_.parent_path()); }
  fs::path path_;
};

TEST_F(SettingsUnderWine, TheDefaultFileLiesInLocalAppData) {
  wchar_t local[MAX_PATH];
  ASSERT_GT(GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH), 0u);
  EXPECT_EQ(path_, fs::path(local) / "quavir" / "quavir-agent" / "config.json");
}

TEST_F(SettingsUnderWine, SavedThenLoadedWithNothingLeftOver) {
  config::SettingsStore store;
  config::AppSettings settings;
  settings.api.token = "wine-token";
  settings.ble.device_address = "C0:FF:EE:00:00:01";
  store.save(settings);
  EXPECT_EQ(store.load(), settings);
  EXPECT_FALSE(fs::exists(config::SettingsStore::temporary_path(path_)));
  settings.api.token = "second";
  store.save(settings);  // over an existing file
  EXPECT_EQ(store.load().api.token, "second");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST_F(SettingsUnderWine, ADamagedFileIsSetAside) {
  fs::create_directories(path_.parent_path());
  testing::write_file(path_, "{\"api\": ");
  config::SettingsStore store;
  EXPECT_EQ(store.load(), config::AppSettings());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(testing::read_file(config::SettingsStore::backup_path(path_)), "{\"api\": ");
}

// Runs `work` on a loop of real time to its end (at most two minutes).
void run_on_a_loop(const std::function<async::Awaitable<void>()>& work) {
  asio::io_context loop;
  bool done = false;
  asio::co_spawn(
      loop,
      [&]() -> async::Awaitable<void> {
        co_await work();
        done = true;
      },
      asio::detached);
  loop.run_for(std::chrono::seconds(120));
  ASSERT_TRUE(done);
}

class AutostartUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    log::configure_logging(log::Level::debug,
                           std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    options_.system = platform::AutostartSystem::windows;
    options_.packaged = true;
    options_.executable = dir_ / "quavir-agent.exe";
    fs::copy_file(QUAVIR_TEST_CHILD, options_.executable);
    options_.home = dir_.path();
    options_.local_app_data = (dir_ / "Local").string();
    // Wine's server answers its first schtasks slowly on a busy machine: the test asks how the
    // agent reads the scheduler's answer, not how fast Wine gives it.
    options_.query_timeout = async::Seconds(120.0);
  }
  void TearDown() override {
    log::configure_logging(log::Level::info);
    if (path_) {
      _wputenv_s(L"PATH", path_->c_str());
    }
    _wputenv_s(L"QUAVIR_SCHTASKS_LOG", L"");
  }
  // Puts the stand-in for schtasks first on the search path.
  void use_shim() {
    fs::create_directories(dir_ / "bin");
    fs::copy_file(QUAVIR_SCHTASKS_SHIM, dir_ / "bin" / "schtasks.exe");
    path_ = _wgetenv(L"PATH");
    const auto path = (dir_ / "bin").wstring() + L";" + *path_;
    _wputenv_s(L"PATH", path.c_str());
    _wputenv_s(L"QUAVIR_SCHTASKS_LOG", (dir_ / "schtasks.log").wstring().c_str());
  }
  std::optional<bool> ensure_then_ask() {
    platform::Autostart autostart(options_, std::make_shared<platform::SystemProcessRunner>());
    std::optional<bool> registered;
    run_on_a_loop([&]() -> async::Awaitable<void> {
      co_await autostart.ensure_autostart();
      registered = co_await autostart.is_registered();
    });
    return registered;
  }

  std::ostringstream log_;
  testing::TempDir dir_;
  platform::AutostartOptions options_;
  std::optional<std::wstring> path_;
};

// Wine's own schtasks answers every query with success: the agent takes the task for registered
// and does nothing more (no copy, no task), as it does on a second start.
TEST_F(AutostartUnderWine, ATaskTheSchedulerSaysItKnowsIsLeftAlone) {
  const auto registered = ensure_then_ask();
  ASSERT_TRUE(registered.has_value());
  EXPECT_TRUE(*registered);
  EXPECT_FALSE(fs::exists(dir_ / "Local")) << log_.str();
  EXPECT_EQ(log_.str().find("Autostart registration failed"), std::string::npos) << log_.str();
}

// A scheduler that knows no task: the agent copies itself and asks Wine's schtasks to create the
// task with its argument vector; whether Wine takes it or refuses, the agent says which and goes
// on.
TEST_F(AutostartUnderWine, ANewTaskIsCreatedWithTheCopyOrTheFailureIsSaid) {
  use_shim();
  const auto registered = ensure_then_ask();
  ASSERT_TRUE(registered.has_value());
  EXPECT_FALSE(*registered);  // the stand-in knows no task, before or after
  const auto installed = dir_ / "Local" / "QUAVIR" / "quavir-agent.exe";
  EXPECT_TRUE(fs::exists(installed)) << log_.str();
  const auto calls = testing::read_file(dir_ / "schtasks.log");
  const auto create = calls.find("/Create");
  ASSERT_NE(create, std::string::npos) << calls;
  EXPECT_NE(calls.find("/TN \"QUAVIR Agent\"", create), std::string::npos) << calls;
  EXPECT_NE(calls.find(installed.string(), create), std::string::npos) << calls;
  const bool said_failure =
      log_.str().find("Task Scheduler registration failed") != std::string::npos;
  const bool said_done = log_.str().find("Installed Task Scheduler task") != std::string::npos;
  EXPECT_NE(said_failure, said_done) << log_.str();
  EXPECT_EQ(log_.str().find("Autostart registration failed"), std::string::npos) << log_.str();
  std::cout << "Wine's schtasks " << (said_failure ? "refused" : "took") << " the task\n" << calls;
}

}  // namespace
}  // namespace quavir_agent
