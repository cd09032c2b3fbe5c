// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/console.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "platform/win32/wide_text.h"
#else
#include <unistd.h>

#include <cerrno>
#endif

namespace mkii::cli {

#ifdef _WIN32
namespace {
// The console shows the UTF-8 that mkii writes as such, not in the OEM code page (437 and
// the like, where "José" comes out as "Jos├⌐"); the window gets its own page back at exit.
UINT consoleOutputPage = 0;

void RestoreConsoleOutputPage() { SetConsoleOutputCP(consoleOutputPage); }
}  // namespace

void PrepareStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  consoleOutputPage = GetConsoleOutputCP();  // 0: no console
  if (consoleOutputPage != 0 && consoleOutputPage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
    std::atexit(RestoreConsoleOutputPage);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i)
    arguments.push_back(i > 0 && wcscmp(wide[i], L"/?") == 0 ? "--help" : Utf8FromWide(wide[i]));
  LocalFree(wide);
  return arguments;
}

bool WriteText(std::FILE* stream, std::string_view text) {
  const auto console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode))
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  std::fflush(stream);  // what the C runtime still holds goes first
  const std::wstring wide = WideFromUtf8(text);
  DWORD written = 0;
  return WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != 0;
}
#else
void PrepareStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Opened the other way round from the stream's use, so that every transfer fails.
    const int standIn = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (standIn >= 0 && standIn != fd) {
      dup2(standIn, fd);
      close(standIn);
    }
  }
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

bool WriteText(std::FILE* stream, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}
#endif

}  // namespace mkii::cli
