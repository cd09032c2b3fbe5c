/* SPDX-License-Identifier: GPL-3.0-or-later */
/* A host written only from the documented record layout, not from the agent's headers:
 * it loads the library, calls GetYGR and checks what the agent wrote. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define NAME_SIZE 256
#define SLOT_COUNT 16

static int failures = 0;
#define CHECK(condition, what)                 \
  do {                                         \
    if (!(condition)) {                        \
      fprintf(stderr, "FAILED: %s\n", (what)); \
      ++failures;                              \
    }                                          \
  } while (0)

typedef void (*GetYGRFn)(unsigned char* table);
typedef const char* (*TextFn)(void);
typedef int32_t (*IntFn)(void);

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  GetYGRFn getYGR = (GetYGRFn)dlsym(library, "GetYGR");
  CHECK(getYGR != NULL, "GetYGR is exported under its plain name");
  if (!getYGR) return 1;

  const size_t slotSize = sizeof(void*);
  const size_t hostWindowAt = NAME_SIZE + SLOT_COUNT * slotSize;
  unsigned char table[512];
  memset(table, 0xCC, sizeof table);
  memset(table + hostWindowAt, 0, 12); /* no report window */
  getYGR(table);

  CHECK(memcmp(table, "JtagMkII DebugAgent For Quorvale", 33) == 0, "name and terminator in the first 33 bytes");
  int untouched = 1;
  for (size_t i = 33; i < NAME_SIZE; ++i) untouched &= table[i] == 0xCC;
  CHECK(untouched, "bytes 33..255 untouched");

  void* slots[SLOT_COUNT];
  for (int i = 0; i < SLOT_COUNT; ++i) {
    memcpy(&slots[i], table + NAME_SIZE + (size_t)i * slotSize, slotSize);
    CHECK(slots[i] != NULL, "every slot filled");
  }
  int after = 1;
  for (size_t i = hostWindowAt + 12; i < sizeof table; ++i) after &= table[i] == 0xCC;
  CHECK(after, "nothing written behind the record");

  TextFn getErrorText = (TextFn)slots[14];
  CHECK(getErrorText && strcmp(getErrorText(), "No Error!") == 0, "slot 14 returns \"No Error!\"");
  CHECK(getErrorText && getErrorText() == getErrorText(), "one static text");
  IntFn returnZero = (IntFn)slots[11];
  CHECK(returnZero && returnZero() == 0, "slot 11 returns 0");
  ((void (*)(void))slots[15])();

  /* The library stays loaded, as in a host: the toolkit it links allocates at load time. */
  if (failures == 0) printf("documented layout: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
