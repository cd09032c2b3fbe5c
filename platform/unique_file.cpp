// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/unique_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <string>

namespace mkii {

#ifdef _WIN32
int CreateUniqueFile(const std::filesystem::path& prefix, std::filesystem::path& created) {
  // _wmktemp_s only picks a free name: another process may take it before the open does.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::wstring name = prefix.wstring() + L"XXXXXX";
    if (_wmktemp_s(name.data(), name.size() + 1) != 0) return -1;
    const int fd =
        _wopen(name.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd >= 0 || errno != EEXIST) {
      created = name;
      return fd;
    }
  }
  return -1;
}
#else
int CreateUniqueFile(const std::filesystem::path& prefix, std::filesystem::path& created) {
  std::string name = prefix.string() + "XXXXXX";
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  created = name;
  return fd;
}
#endif

}  // namespace mkii
