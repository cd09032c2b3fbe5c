/* SPDX-License-Identifier: GPL-3.0-or-later */
/* A Windows host written only from the documented 32-bit record layout, not from the agent's
 * headers: it loads mkiiagent.dll, calls GetYGR, connects to the simulated emulator, reads
 * memory, runs and stops the target from another thread, and receives report lines at a
 * real window through its window procedure.
 * Where the build has a CPU core, code runs too: a loop in flash, and a Run that ends at a
 * breakpoint on it by itself.
 * Arguments: the DLL, the protocol trace file the agent writes (MKII_TRACE), and "core" where
 * the simulator runs code. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#define TABLE_SIZE 332
#define NAME_SIZE 256
#define SLOT_COUNT 16
#define HOST_WINDOW_AT 320
#define MESSAGE_ID_AT 324
#define PARAM_AT 328
#define DESCRIPTOR_SIZE 298
#define REPORT_MESSAGE (WM_APP + 7)
#define REPORT_PARAM 0x5A5A

static int failures = 0;
#define CHECK(condition, what)                 \
  do {                                         \
    if (!(condition)) {                        \
      fprintf(stderr, "FAILED: %s\n", (what)); \
      ++failures;                              \
    }                                          \
  } while (0)

typedef void(__cdecl* GetYGRFn)(unsigned char* table);
typedef int32_t(__cdecl* ConnectFn)(const uint8_t* descriptor);
typedef int32_t(__cdecl* VoidFn)(void);
typedef int32_t(__cdecl* MemoryFn)(unsigned char* request);
typedef int32_t(__cdecl* RunFn)(uint32_t watchBreakEvents);
typedef int32_t(__cdecl* RegistersFn)(const int32_t* numbers, uint32_t* values, uint32_t count);
typedef int32_t(__cdecl* SetBreakpointFn)(uint32_t address, uint32_t ignored, int32_t* handle);
typedef int32_t(__cdecl* ClearBreakpointFn)(int32_t handle);
typedef int32_t(__cdecl* TargetControlFn)(int32_t code, uintptr_t first, uintptr_t second);
typedef const char*(__cdecl* TextFn)(void);

static void* slots[SLOT_COUNT];
static char reports[4][256];
static int reportCount = 0;
static int wrongParameter = 0;

static LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == REPORT_MESSAGE) {
    if (wparam != REPORT_PARAM) ++wrongParameter;
    if (reportCount < 4) snprintf(reports[reportCount], sizeof reports[0], "%s", (const char*)lparam);
    ++reportCount;
    return 1;
  }
  return DefWindowProcA(window, message, wparam, lparam);
}

static void Put32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = (unsigned char)(value >> (8 * i));
}

/* A 20-byte MemoryRequest: type 0, address 4, buffer 8, length 12, next 16. */
static void MemoryRequest(unsigned char* request, uint32_t type, uint32_t address, uint8_t* buffer, uint32_t length) {
  memset(request, 0, 20);
  Put32(request, type);
  Put32(request + 4, address);
  Put32(request + 8, (uint32_t)(uintptr_t)buffer);
  Put32(request + 12, length);
}

static int CountWrites(const char* tracePath) {
  FILE* trace = fopen(tracePath, "r");
  if (!trace) return -1;
  char line[8192];
  int writes = 0;
  while (fgets(line, sizeof line, trace)) {
    const char* direction = strchr(line, ' ');
    if (direction && direction[1] == '>') ++writes;
  }
  fclose(trace);
  return writes;
}

static DWORD WINAPI StopAfterAWhile(LPVOID unused) {
  (void)unused;
  Sleep(300);
  return (DWORD)((TargetControlFn)slots[13])(1, 1, 0);
}

/* Fails on this thread with a report line, which reaches the window's own thread. */
static DWORD WINAPI ReadWithoutConnection(LPVOID unused) {
  (void)unused;
  uint8_t buffer[2];
  unsigned char request[20];
  MemoryRequest(request, 0xB0, 0x100, buffer, sizeof buffer);
  return (DWORD)((MemoryFn)slots[2])(request);
}

/* Pumps this thread's messages until the thread ends, as a host's message loop does. */
static DWORD WaitPumping(HANDLE thread) {
  while (MsgWaitForMultipleObjects(1, &thread, FALSE, 10000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
    MSG message;
    while (PeekMessageA(&message, NULL, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
  DWORD result = 0xFFFFFFFF;
  GetExitCodeThread(thread, &result);
  CloseHandle(thread);
  return result;
}

/* A Run that never stops by itself is stopped after 10 s, so that the check fails, not hangs. */
static HANDLE runEnded;
static DWORD WINAPI StopAStuckRun(LPVOID unused) {
  (void)unused;
  if (WaitForSingleObject(runEnded, 10000) == WAIT_OBJECT_0) return 0;
  ((TargetControlFn)slots[13])(1, 1, 0);
  return 1;
}

/* nop; rjmp back to it: a loop of two words, which a breakpoint on the jump (word 1) stops
 * every time round. */
static void RunToABreakpoint(void) {
  uint8_t loop[4] = {0x00, 0x00, 0xFE, 0xCF};
  unsigned char request[20];
  MemoryRequest(request, 0xB0, 0, loop, sizeof loop);
  CHECK(((TargetControlFn)slots[13])(6, (uintptr_t)request, 0) == 0, "the loop programmed into flash");
  const int32_t programCounter = 1024;
  uint32_t pc = 0;
  CHECK(((RegistersFn)slots[5])(&programCounter, &pc, 1) == 0, "the program counter set to the loop");
  int32_t handle = -1;
  CHECK(((SetBreakpointFn)slots[6])(1, 0, &handle) == 0, "a breakpoint on the loop's jump");
  for (int round = 0; round < 2; ++round) {
    runEnded = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE watchdog = CreateThread(NULL, 0, StopAStuckRun, NULL, 0, NULL);
    CHECK(((RunFn)slots[10])(1) == 0, "Run returns");
    SetEvent(runEnded);
    CHECK(WaitPumping(watchdog) == 0, "the run stopped by itself at the breakpoint");
    CloseHandle(runEnded);
    pc = 0xFFFFFFFF;
    CHECK(((RegistersFn)slots[4])(&programCounter, &pc, 1) == 0 && pc == 1, "the core stopped on the jump");
  }
  CHECK(((ClearBreakpointFn)slots[7])(handle) == 0, "the breakpoint cleared");
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const int core = argc == 4 && strcmp(argv[3], "core") == 0;
  HMODULE library = LoadLibraryA(argv[1]);
  if (!library) {
    fprintf(stderr, "LoadLibrary failed: %lu\n", GetLastError());
    return 1;
  }
  GetYGRFn getYGR = (GetYGRFn)(void (*)(void))GetProcAddress(library, "GetYGR");
  CHECK(getYGR != NULL, "GetYGR is exported under its plain name");
  if (!getYGR) return 1;

  WNDCLASSA windowClass;
  memset(&windowClass, 0, sizeof windowClass);
  windowClass.lpfnWndProc = HostWindowProc;
  windowClass.hInstance = GetModuleHandleA(NULL);
  windowClass.lpszClassName = "DocumentedLayoutHost";
  RegisterClassA(&windowClass);
  /* A message-only window: a real window with its procedure, needing no display. */
  HWND window =
      CreateWindowA("DocumentedLayoutHost", "host", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, windowClass.hInstance, NULL);
  CHECK(window != NULL, "the host's window exists");

  unsigned char table[512];
  memset(table, 0xCC, sizeof table);
  Put32(table + HOST_WINDOW_AT, (uint32_t)(uintptr_t)window);
  Put32(table + MESSAGE_ID_AT, REPORT_MESSAGE);
  Put32(table + PARAM_AT, REPORT_PARAM);
  getYGR(table);

  CHECK(memcmp(table, "JtagMkII DebugAgent For Quorvale", 33) == 0, "name and terminator in the first 33 bytes");
  int untouched = 1;
  for (size_t i = 33; i < NAME_SIZE; ++i) untouched &= table[i] == 0xCC;
  CHECK(untouched, "bytes 33..255 untouched");
  for (int i = 0; i < SLOT_COUNT; ++i) {
    memcpy(&slots[i], table + NAME_SIZE + 4 * i, 4);
    CHECK(slots[i] != NULL, "every slot filled");
  }
  int after = 1;
  for (size_t i = TABLE_SIZE; i < sizeof table; ++i) after &= table[i] == 0xCC;
  CHECK(after, "nothing written behind the 332 bytes");
  CHECK(strcmp(((TextFn)slots[14])(), "No Error!") == 0, "slot 14 returns \"No Error!\"");
  CHECK(((VoidFn)slots[11])() == 0, "slot 11 returns 0");

  /* The ATmega128's four descriptor fields the agent reads; the rest is the emulator's. */
  uint8_t descriptor[DESCRIPTOR_SIZE];
  memset(descriptor, 0, sizeof descriptor);
  descriptor[243] = 0x00, descriptor[244] = 0x01; /* flash page: 256 bytes */
  descriptor[245] = 8;                            /* EEPROM page */
  Put32(descriptor + 252, 128 * 1024);            /* flash size */
  descriptor[281] = 0x00, descriptor[282] = 0x02; /* 512 flash pages */
  CHECK(((ConnectFn)slots[0])(descriptor) == 0, "Connect on the simulated emulator");
  const int writes = CountWrites(argv[2]);
  CHECK(writes == 15, "Connect sends fifteen commands");
  if (writes != 15) fprintf(stderr, "Connect sent %d commands\n", writes);

  /* Outside programming mode the emulator reads program memory (0xA0) and the data space (0x20). */
  uint8_t program[4] = {0};
  unsigned char request[20];
  MemoryRequest(request, 0xA0, 0x100, program, sizeof program);
  CHECK(((MemoryFn)slots[2])(request) == 0, "program memory read");
  CHECK(program[0] == 0xFF && program[3] == 0xFF, "an erased chip's program memory reads 0xFF");
  uint8_t registers[32];
  memset(registers, 0xAA, sizeof registers);
  MemoryRequest(request, 0x20, 0, registers, sizeof registers);
  CHECK(((MemoryFn)slots[2])(request) == 0, "register read through the data space");

  HANDLE stopper = CreateThread(NULL, 0, StopAfterAWhile, NULL, 0, NULL);
  const DWORD started = GetTickCount();
  CHECK(((RunFn)slots[10])(0) == 0, "Run returns 0 when stopped");
  const DWORD ran = GetTickCount() - started;
  CHECK(ran >= 250 && ran < 5000, "Run lasted until the stop request");
  CHECK(WaitPumping(stopper) == 1, "the stop request found the run to stop");
  if (core) RunToABreakpoint();

  CHECK(((VoidFn)slots[1])() == 0, "Disconnect");
  CHECK(WaitPumping(CreateThread(NULL, 0, ReadWithoutConnection, NULL, 0, NULL)) != 0,
        "a flash read without a connection fails");
  CHECK(reportCount == 1 && strcmp(reports[0], "Reading 0x0002 bytes from address 0x0100 failed!\r\n") == 0,
        "the failure's report line reached the window procedure from the other thread");
  CHECK(wrongParameter == 0, "every report carried the host's parameter");

  if (failures != 0) {
    for (int i = 0; i < reportCount && i < 4; ++i) fprintf(stderr, "report line %d: %s", i, reports[i]);
  }
  DestroyWindow(window);
  if (failures == 0) printf("documented layout under Windows: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
