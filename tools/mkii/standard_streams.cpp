// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/standard_streams.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>

#include <cstdio>
#else
#include <unistd.h>

#include <cerrno>
#endif

namespace mkii::cli {

#ifdef _WIN32
void PrepareStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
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
#endif

}  // namespace mkii::cli
