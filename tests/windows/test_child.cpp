// A child program for the process runner's tests on Windows:
//   test_child args               prints each argument it received (as Windows split its command
//                                 line), one per line, in UTF-8
//   test_child exit N             prints "out" and "err" to its two outputs, ends with status N
//   test_child sleep S            sleeps S seconds
//   test_child tree FILE          starts "test_child sleep 600" (a grandchild), writes its pid to
//                                 FILE, and sleeps 600 seconds

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <io.h>
// clang-format off
#include <windows.h>
#include <shellapi.h>  // after windows.h, which it needs
// clang-format on

namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) {
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  }
  return out;
}

}  // namespace

int main() {
  // Lines end as the agent would read them on any system: "\n", not "\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!args || count < 2) {
    return 100;
  }
  const std::wstring mode = args[1];
  if (mode == L"args") {
    for (int i = 2; i < count; ++i) {
      std::printf("[%s]\n", utf8(args[i]).c_str());
    }
    return 0;
  }
  if (mode == L"exit" && count == 3) {
    std::fputs("out\n", stdout);
    std::fputs("err\n", stderr);
    return _wtoi(args[2]);
  }
  if (mode == L"sleep" && count == 3) {
    Sleep(static_cast<DWORD>(_wtoi(args[2])) * 1000);
    return 0;
  }
  if (mode == L"tree" && count == 3) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 600";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &child)) {
      return 101;
    }
    FILE* file = _wfopen(args[2], L"w");
    if (!file) {
      return 102;
    }
    std::fprintf(file, "%lu", child.dwProcessId);
    std::fclose(file);
    Sleep(600 * 1000);
    return 0;
  }
  return 100;
}
