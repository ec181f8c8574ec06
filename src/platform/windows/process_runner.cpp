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

// Reads the calling thread's last error code, so it belongs right after the failed call, before
// another API call can replace that code.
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
  // Null and INVALID_HANDLE_VALUE both count as empty, since CreateFileW reports failure with the
  // second and the other creating calls here with null. Setting null afterwards makes a later
  // reset, or the destructor, do nothing.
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
    // CreatePipe gives both ends the same attributes, so both start out inheritable and the read
    // end's flag is cleared afterwards.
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
  // Reading starts at once. The pipe handle and the sink are borrowed and must outlive the reader;
  // the sink is filled only when reading ends, so it must not be used before then.
  PipeReader(HANDLE pipe, std::string& sink) : pipe_(pipe), sink_(sink) {
    thread_ = std::thread([this] { read_all(); });
  }
  ~PipeReader() { finish(); }

  // False means the deadline passed first; the thread goes on reading either way.
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return ended_.wait_until(lock, deadline, [this] { return done_; });
  }
  void wait() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return done_; });
  }
  // Ends a read that is still blocked (a grandchild that escaped the job holds the pipe).
  void finish() {
    if (!thread_.joinable()) {
      return;
    }
    // A deadline of now only asks whether reading has ended, without waiting.
    if (!wait_until(Clock::now())) {
#if defined(__MINGW32__)
      ::CancelSynchronousIo(static_cast<HANDLE>(pthread_gethandle(thread_.native_handle())));
#else
      ::CancelSynchronousIo(thread_.native_handle());
#endif
    }
    thread_.join();
  }

 private:
  // The loop ends when ReadFile fails, which happens once the last write end is closed or the read
  // is cancelled; what came before is kept. Text gathers in a local string, so the lock is taken
  // just once, for handing it over.
  void read_all() {
    char buffer[4096];
    DWORD got = 0;
    std::string text;
    while (::ReadFile(pipe_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      text.append(buffer, got);
    }
    const std::lock_guard lock(mutex_);
    sink_ += text;
    done_ = true;
    ended_.notify_all();
  }

  HANDLE pipe_;
  std::string& sink_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  // Declared last: the thread uses the members above, which must be constructed before it starts.
  std::thread thread_;
};

// With the error_code form, a path that is missing or cannot be examined is simply false, not an
// exception.
bool program_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Compares without regard to case, so "TOOL.EXE" passes and "tool.bat" does not.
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
  // The cast drops fractions, so one is added to keep the wait from ending early: 2.7 ms left
  // gives 3. A deadline 5 ms past gives -4, clamped to 0. The upper bound stays below INFINITE,
  // which would mean no limit at all.
  return static_cast<DWORD>(std::clamp<long long>(left + 1, 0, INFINITE - 1));
}

}  // namespace

// A manual-reset event, unset at first: once set it stays set, so a cancel that comes before the
// run begins to wait still wakes it.
ProcessControl::ProcessControl() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (event_ == nullptr) {
    throw_last_error("event");
  }
}

ProcessControl::~ProcessControl() {
  ::CloseHandle(static_cast<HANDLE>(event_));
}

void ProcessControl::cancel() noexcept {
  // The flag goes up before the event, so a run woken by the event already finds the request
  // recorded. Repeated calls change nothing.
  if (!cancelled_.exchange(true)) {
    ::SetEvent(static_cast<HANDLE>(event_));
  }
}

namespace {

// One run of a child: started in a job of its own (every process it starts belongs to the job and
// goes with it), its output read, its time limit kept, a cancel request taken, its end reaped.
class ChildRun {
 public:
  // The deadline is one fixed moment shared by the wait for the process and the reading of its
  // output. The control is not owned and may be null, for a run that cannot be cancelled.
  ChildRun(std::string name, std::optional<Clock::time_point> deadline, ProcessControl* control)
      : name_(std::move(name)), deadline_(deadline), control_(control) {}

  // Must come before pump() and reap(), once per object. The child is created suspended, put into
  // the job and only then resumed, so it has no chance to start a process outside the job.
  void spawn(const fs::path& program, const std::vector<std::string>& argv, bool capture) {
    job_.h = ::CreateJobObjectW(nullptr, nullptr);
    if (!job_) {
      throw_last_error("cannot start " + name_);
    }
    // Closing the job's last handle kills whatever still runs in it, so processes left behind by
    // the tool end with this object, also after a normal exit.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job_.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

    Handle null_input;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    std::vector<char> attribute_storage;
    HANDLE inherited[3] = {};
    DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    if (capture) {
      out_pipe_.emplace();
      err_pipe_.emplace();
      SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      // Standard input is the null device: a tool that reads it meets the end at once instead of
      // waiting for input.
      null_input.h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr);
      if (!null_input) {
        throw_last_error("cannot open NUL");
      }
      startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
      startup.StartupInfo.hStdInput = null_input.h;
      startup.StartupInfo.hStdOutput = out_pipe_->write.h;
      startup.StartupInfo.hStdError = err_pipe_->write.h;
      // The child inherits these three handles and no other the agent has open.
      inherited[0] = null_input.h;
      inherited[1] = out_pipe_->write.h;
      inherited[2] = err_pipe_->write.h;
      // The first call has no list to fill and serves only to report the size needed; its failure
      // is expected.
      SIZE_T size = 0;
      ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
      attribute_storage.resize(size);
      startup.lpAttributeList =
          reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
      if (!::InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size) ||
          !::UpdateProcThreadAttribute(startup.lpAttributeList, 0,
                                       PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                       sizeof inherited, nullptr, nullptr)) {
        throw_last_error("cannot start " + name_);
      }
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    auto application = program.wstring();
    // CreateProcessW may write into the command line it is given, so it gets a buffer of its own
    // that can be changed.
    auto command_line = win32::widen(windows_command_line(argv));
    PROCESS_INFORMATION process{};
    const BOOL started = ::CreateProcessW(application.c_str(), command_line.data(), nullptr,
                                          nullptr, capture ? TRUE : FALSE, flags, nullptr, nullptr,
                                          &startup.StartupInfo, &process);
    // Saved before the attribute list is deleted, as that call may replace the last error.
    const DWORD start_error = ::GetLastError();
    if (startup.lpAttributeList != nullptr) {
      ::DeleteProcThreadAttributeList(startup.lpAttributeList);
    }
    if (!started) {
      throw std::system_error(static_cast<int>(start_error), std::system_category(),
                              "cannot start " + name_);
    }
    // Members take the handles over first, so they are closed however the rest of the start turns
    // out.
    process_.h = process.hProcess;
    thread_.h = process.hThread;
    if (!::AssignProcessToJobObject(job_.h, process.hProcess)) {
      ::TerminateProcess(process.hProcess, 1);
      throw_last_error("cannot start " + name_);
    }
    ::ResumeThread(process.hThread);

    if (capture) {
      // The child holds its own copies now: the pipes end when the last process lets go.
      out_pipe_->write.reset();
      err_pipe_->write.reset();
      // Each pipe has its own thread: read one after the other, the child could fill the second
      // pipe and block while the agent still waited for the first to end.
      out_reader_.emplace(out_pipe_->read.h, result_.output);
      err_reader_.emplace(err_pipe_->read.h, result_.error_output);
    }
  }

  // Waits for the child's end (or its time limit, or a cancel request), then for its output.
  void pump() {
    // The process comes first because the lowest signalled index is reported: a child that has
    // ended when a cancel arrives counts as ended and is not killed here.
    HANDLE waits[2] = {process_.h,
                       control_ ? static_cast<HANDLE>(control_->wake_event()) : nullptr};
    const DWORD wait_count = control_ ? 2 : 1;
    const DWORD woke =
        ::WaitForMultipleObjects(wait_count, waits, FALSE, milliseconds_until(deadline_));
    if (woke == WAIT_TIMEOUT) {
      kill_job(true);
    } else if (woke == WAIT_OBJECT_0 + 1 || woke == WAIT_FAILED) {
      // A failed wait kills the job too, since the wait without limit that follows would otherwise
      // depend on the child ending by itself.
      kill_job(false);
    }
    ::WaitForSingleObject(process_.h, INFINITE);

    // The tool has ended; what it started may still hold the pipes until the deadline.
    for (auto* reader : {&out_reader_, &err_reader_}) {
      if (!*reader) {
        continue;
      }
      // With a limit of 10 s, a tool that ends after 2 s but leaves a process holding its output
      // is given the remaining 8 s; then the job is killed and the run counts as timed out, though
      // the tool itself had finished.
      if (!killed_ && deadline_ && !(*reader)->wait_until(*deadline_)) {
        kill_job(true);
      } else if (!killed_ && !deadline_) {
        (*reader)->wait();
      }
      // The pipes normally end soon after the kill; the grace applies to each reader in turn and
      // keeps an escaped process from holding up the run.
      if (killed_) {
        (*reader)->wait_until(Clock::now() + DRAIN_GRACE);
      }
    }
    // Destroying the readers joins their threads, so from here on result_ is complete and no other
    // thread touches it.
    out_reader_.reset();
    err_reader_.reset();
  }

  // The outcome of the ended child; throws when the run was cancelled.
  async::ProcessResult reap() {
    // A cancel request outranks every other outcome, even when the child had already ended by
    // itself or run out of time.
    if (control_ && control_->cancelled()) {
      throw std::system_error(ECANCELED, std::generic_category(), name_ + " was cancelled");
    }
    DWORD exit_code = 0;
    ::GetExitCodeProcess(process_.h, &exit_code);
    // A killed job reports 1, which a tool may also return by itself; timed_out tells the two
    // apart. Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    result_.exit_status = static_cast<int>(exit_code);
    // Moves the result out, so this can be called only once.
    return std::move(result_);
  }

 private:
  // Only the first kill counts, so its reason stays in timed_out.
  void kill_job(bool timed_out) {
    if (!killed_) {
      ::TerminateJobObject(job_.h, 1);
      killed_ = true;
      result_.timed_out = timed_out;
    }
  }

  std::string name_;
  std::optional<Clock::time_point> deadline_;
  ProcessControl* control_;
  Handle job_;
  Handle process_;
  Handle thread_;
  std::optional<Pipe> out_pipe_;
  std::optional<Pipe> err_pipe_;
  async::ProcessResult result_;
  // After what they read from and write to, so that they end first.
  std::optional<PipeReader> out_reader_;
  std::optional<PipeReader> err_reader_;
  bool killed_ = false;
};

}  // namespace

// Blocks the calling thread until the child and its output are done. What runs is decided by
// `program`; argv[0] is what the child sees as its name and what error messages use.
async::ProcessResult run_process_blocking(const fs::path& program,
                                          const std::vector<std::string>& argv,
                                          const async::ProcessOptions& options,
                                          ProcessControl* control) {
  if (argv.empty()) {
    throw std::invalid_argument("no program to run");
  }
  std::optional<Clock::time_point> deadline;
  if (options.timeout) {
    // Rounded up, so converting to clock ticks never shortens the limit. The clock starts before
    // the spawn, whose time therefore counts too.
    deadline = Clock::now() + std::chrono::ceil<Clock::duration>(*options.timeout);
  }
  ChildRun child(argv[0], deadline, control);
  child.spawn(program, argv, options.capture_output);
  child.pump();
  return child.reap();
}

std::optional<fs::path> find_on_search_path(std::string_view name) {
  if (name.empty()) {
    return std::nullopt;
  }
  const fs::path given(win32::widen(name));
  // A name with a separator or a drive colon is a path and is not searched for; it must carry its
  // .exe or .com extension already, as none is added here.
  if (name.find_first_of("/\\:") != std::string_view::npos) {
    return program_file(given) && has_program_extension(given) ? std::optional<fs::path>(given)
                                                               : std::nullopt;
  }
  const wchar_t* env_path = ::_wgetenv(L"PATH");
  const std::wstring search = env_path ? env_path : L"";
  std::size_t start = 0;
  // The `<=` lets the entry after the last semicolon be handled: for "A;B" start goes 0, 2, 4 and
  // stops past size 3. An empty PATH gives one empty folder, which is skipped.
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
      // The extension is appended, not replaced: "python3.11" becomes "python3.11.exe", never
      // "python3.exe".
      auto candidate = folder / given;
      candidate += extension;
      if (program_file(candidate)) {
        return candidate;
      }
    }
  }
  return std::nullopt;
}

// The process joins no job, inherits no handles and is not waited for, so it can outlive the
// agent. Closing its two handles only gives up the agent's hold on it.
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
