// Stands in for schtasks.exe in the autostart test: Wine's own answers every /Query with success,
// whatever the task, so this one says that no task is known, and hands every other command to
// Wine's schtasks unchanged, after writing the command line it got to %QUAVIR_SCHTASKS_LOG%.

#include <cstdio>
#include <cwchar>
#include <string>

#include <windows.h>

int main() {
  std::wstring line = GetCommandLineW();
  // The arguments: what follows the program's own name (quoted or not).
  std::size_t rest = 0;
  if (!line.empty() && line[0] == L'"') {
    rest = line.find(L'"', 1);
    rest = rest == std::wstring::npos ? line.size() : rest + 1;
  } else {
    rest = line.find(L' ');
    rest = rest == std::wstring::npos ? line.size() : rest;
  }
  const std::wstring arguments = line.substr(rest);
  if (const wchar_t* log = _wgetenv(L"QUAVIR_SCHTASKS_LOG")) {
    if (FILE* file = _wfopen(log, L"a")) {
      std::fwprintf(file, L"%ls\n", arguments.c_str());
      std::fclose(file);
    }
  }
  if (arguments.find(L"/Query") != std::wstring::npos) {
    return 1;  // no such task
  }
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring real = std::wstring(system) + L"\\schtasks.exe";
  std::wstring command = L"\"" + real + L"\"" + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(real.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return 102;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}
