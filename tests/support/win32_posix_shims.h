// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The few POSIX calls the tests use, for the Windows build, where the C runtime spells them
// differently. Included ahead of every test source there.

#if defined(_WIN32) && defined(__cplusplus)
#include <direct.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}

inline int unsetenv(const char* name) { return _putenv_s(name, ""); }

// Replaces the trailing XXXXXX and creates the folder.
inline char* mkdtemp(char* pattern) {
  if (_mktemp_s(pattern, strlen(pattern) + 1) != 0) return nullptr;
  return _mkdir(pattern) == 0 ? pattern : nullptr;
}

#endif
