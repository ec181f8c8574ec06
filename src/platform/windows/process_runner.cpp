// The Windows side of the process runner: CreateProcessW, a job object per run, pipes read on
// threads of their own.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <windows.h>
#if defined(__MINGW32__)
#include <pthread.h>
#endif

#include "platform/command_line.hpp"
#include "platform/process_runner.hpp"
#include "platform/windows/text.hpp"

namespace quavir_agent::platform {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// How long the pipes of a killed process are still read.
constexpr auto DRAIN_GRACE = std::chrono::milliseconds(500);

[[noreturn]] void throw_last_error(const std::string& what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// Closes a handle once.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
    }
    h = nullptr;
  }
  explicit operator bool() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};

// A pipe whose write end the child inherits and whose read end stays with the agent.
struct Pipe {
  Handle read;
  Handle write;
  Pipe() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(&read.h, &write.h, &inheritable, 0)) {
      throw_last_error("pipe");
    }
    ::SetHandleInformation(read.h, HANDLE_FLAG_INHERIT, 0);
  }
};

// Reads a pipe to its end on a thread of its own; finish() waits for that.
class PipeReader {
 public:
  PipeReader(HANDLE pipe, std::string& sink) : _pipe(pipe), _sink(sink) {
    _thread = std::thread([this] { read_all(); });
  }
  ~PipeReader() { finish(); }

  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(_mutex);
    return _ended.wait_until(lock, deadline, [this] { return _done; });
  }
  void wait() {
    std::unique_lock lock(_mutex);
    _ended.wait(lock, [this] { return _done; });
  }
  // Ends a read that is still blocked (a grandchild that escaped the job holds the pipe).
  void finish() {
    if (!_thread.joinable()) {
      return;
    }
    if (!wait_until(Clock::now())) {
#if defined(__MINGW32__)
      ::CancelSynchronousIo(static_cast<HANDLE>(pthread_gethandle(_thread.native_handle())));
#else
      ::CancelSynchronousIo(_thread.native_handle());
#endif
    }
    _thread.join();
  }

 private:
  void read_all() {
    char buffer[4096];
    DWORD got = 0;
    std::string text;
    while (::ReadFile(_pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      text.append(buffer, got);
    }
    const std::lock_guard lock(_mutex);
    _sink += text;
    _done = true;
    _ended.notify_all();
  }

  HANDLE _pipe;
  std::string& _sink;
  std::mutex _mutex;
  std::condition_variable _ended;
  bool _done = false;
  std::thread _thread;
};

bool program_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool has_program_extension(const fs::path& path) {
  auto extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".exe" || extension == ".com";
}

DWORD milliseconds_until(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) {
    return INFINITE;
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left + 1, 0, INFINITE - 1));
}

}  // namespace

ProcessControl::ProcessControl() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (event_ == nullptr) {
    throw_last_error("event");
  }
}

ProcessControl::~ProcessControl() {
  ::CloseHandle(static_cast<HANDLE>(event_));
}

void ProcessControl::cancel() noexcept {
  if (!cancelled_.exchange(true)) {
    ::SetEvent(static_cast<HANDLE>(event_));
  }
}

async::ProcessResult run_process_blocking(const fs::path& program,
                                          const std::vector<std::string>& argv,
                                          const async::ProcessOptions& options,
                                          ProcessControl* control) {
  if (argv.empty()) {
    throw std::invalid_argument("no program to run");
  }
  std::optional<Clock::time_point> deadline;
  if (options.timeout_seconds) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(*options.timeout_seconds));
  }

  // Every process the tool starts belongs to the job, and goes with it.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) {
    throw_last_error("cannot start " + argv[0]);
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::optional<Pipe> out_pipe;
  std::optional<Pipe> err_pipe;
  Handle null_input;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  std::vector<char> attribute_storage;
  HANDLE inherited[3] = {};
  DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (options.capture_output) {
    out_pipe.emplace();
    err_pipe.emplace();
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    null_input.h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr);
    if (!null_input) {
      throw_last_error("cannot open NUL");
    }
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.h;
    startup.StartupInfo.hStdOutput = out_pipe->write.h;
    startup.StartupInfo.hStdError = err_pipe->write.h;
    // The child inherits these three handles and no other the agent has open.
    inherited[0] = null_input.h;
    inherited[1] = out_pipe->write.h;
    inherited[2] = err_pipe->write.h;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute_storage.resize(size);
    startup.lpAttributeList =
        reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    if (!::InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     inherited, sizeof inherited, nullptr, nullptr)) {
      throw_last_error("cannot start " + argv[0]);
    }
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  auto application = program.wstring();
  auto command_line = win32::widen(windows_command_line(argv));
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                                        options.capture_output ? TRUE : FALSE, flags, nullptr,
                                        nullptr, &startup.StartupInfo, &process);
  const DWORD start_error = ::GetLastError();
  if (startup.lpAttributeList != nullptr) {
    ::DeleteProcThreadAttributeList(startup.lpAttributeList);
  }
  if (!started) {
    throw std::system_error(static_cast<int>(start_error), std::system_category(),
                            "cannot start " + argv[0]);
  }
  Handle process_handle(process.hProcess);
  Handle thread_handle(process.hThread);
  if (!::AssignProcessToJobObject(job.h, process.hProcess)) {
    ::TerminateProcess(process.hProcess, 1);
    throw_last_error("cannot start " + argv[0]);
  }
  ::ResumeThread(process.hThread);

  async::ProcessResult result;
  std::optional<PipeReader> out_reader;
  std::optional<PipeReader> err_reader;
  if (options.capture_output) {
    // The child holds its own copies now: the pipes end when the last process lets go.
    out_pipe->write.reset();
    err_pipe->write.reset();
    null_input.reset();
    out_reader.emplace(out_pipe->read.h, result.output);
    err_reader.emplace(err_pipe->read.h, result.error_output);
  }

  bool killed = false;
  auto kill_job = [&](bool timed_out) {
    if (!killed) {
      ::TerminateJobObject(job.h, 1);
      killed = true;
      result.timed_out = timed_out;
    }
  };
  HANDLE waits[2] = {process.hProcess,
                     control ? static_cast<HANDLE>(control->wake_event()) : nullptr};
  const DWORD wait_count = control ? 2 : 1;
  const DWORD woke =
      ::WaitForMultipleObjects(wait_count, waits, FALSE, milliseconds_until(deadline));
  if (woke == WAIT_TIMEOUT) {
    kill_job(true);
  } else if (woke == WAIT_OBJECT_0 + 1) {
    kill_job(false);
  } else if (woke == WAIT_FAILED) {
    kill_job(false);
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);

  // The tool has ended; what it started may still hold the pipes until the deadline.
  for (auto* reader : {&out_reader, &err_reader}) {
    if (!*reader) {
      continue;
    }
    if (!killed && deadline && !(*reader)->wait_until(*deadline)) {
      kill_job(true);
    } else if (!killed && !deadline) {
      (*reader)->wait();
    }
    if (killed) {
      (*reader)->wait_until(Clock::now() + DRAIN_GRACE);
    }
  }
  out_reader.reset();
  err_reader.reset();

  if (control && control->cancelled()) {
    throw std::system_error(ECANCELED, std::generic_category(), argv[0] + " was cancelled");
  }
  DWORD exit_code = 0;
  ::GetExitCodeProcess(process.hProcess, &exit_code);
  result.exit_status = static_cast<int>(exit_code);
  return result;
}

std::optional<fs::path> find_on_search_path(std::string_view name) {
  if (name.empty()) {
    return std::nullopt;
  }
  const fs::path given(win32::widen(name));
  if (name.find_first_of("/\\:") != std::string_view::npos) {
    return program_file(given) && has_program_extension(given) ? std::optional<fs::path>(given)
                                                               : std::nullopt;
  }
  const wchar_t* env_path = ::_wgetenv(L"PATH");
  const std::wstring search = env_path ? env_path : L"";
  std::size_t start = 0;
  while (start <= search.size()) {
    const auto end = std::min(search.find(L';', start), search.size());
    const fs::path folder(search.substr(start, end - start));
    start = end + 1;
    if (folder.empty()) {
      continue;  // the current folder is never searched
    }
    if (has_program_extension(given)) {
      if (program_file(folder / given)) {
        return folder / given;
      }
      continue;
    }
    for (const auto* extension : {L".exe", L".com"}) {
      auto candidate = folder / given;
      candidate += extension;
      if (program_file(candidate)) {
        return candidate;
      }
    }
  }
  return std::nullopt;
}

void launch_detached(const fs::path& program, const std::vector<std::string>& argv) {
  auto application = program.wstring();
  auto command_line = win32::widen(windows_command_line(argv));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &startup, &process)) {
    throw_last_error("cannot start " + program.string());
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
}

}  // namespace quavir_agent::platform
