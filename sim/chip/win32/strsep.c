// SPDX-License-Identifier: GPL-3.0-or-later
// BSD's strsep, which simavr's text parsers call and MinGW's C runtime lacks.

#include <string.h>

char* strsep(char** text, const char* delimiters) {
  char* token = *text;
  if (token == NULL) return NULL;
  char* end = token + strcspn(token, delimiters);
  if (*end == '\0') {
    *text = NULL;
  } else {
    *end = '\0';
    *text = end + 1;
  }
  return token;
}
