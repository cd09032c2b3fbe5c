/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Hosts that end without Disconnect, as a debugger host may at any time: one returns from
 * main while connected, one unloads the agent while connected and then returns. Each runs as
 * a process of its own, started by this program, which fails when one does not end; after
 * them, a host of its own connects again and finds the byte that the first one wrote.
 * Arguments: the DLL, and for the child processes "exit" or "unload". */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#define TABLE_SIZE 332
#define NAME_SIZE 256
#define DESCRIPTOR_SIZE 298
#define ENDS_WITHIN_MS 20000
#define EEPROM_TYPE 0x22 /* EEPROM bytes, outside programming mode */
#define WRITTEN_BYTE 0x5C

typedef void(__cdecl* GetYGRFn)(unsigned char* table);
typedef int32_t(__cdecl* ConnectFn)(const uint8_t* descriptor);
typedef int32_t(__cdecl* VoidFn)(void);
typedef int32_t(__cdecl* MemoryFn)(unsigned char* request);

static void Put32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = (unsigned char)(value >> (8 * i));
}

static void* Slot(const unsigned char* table, int slot) {
  void* callback;
  memcpy(&callback, table + NAME_SIZE + 4 * slot, 4);
  return callback;
}

/* Loads the agent and connects it to the ATmega128; the table keeps the callbacks. */
static HMODULE LoadAndConnect(const char* dll, unsigned char* table) {
  HMODULE library = LoadLibraryA(dll);
  if (!library) return NULL;
  GetYGRFn getYGR = (GetYGRFn)(void (*)(void))GetProcAddress(library, "GetYGR");
  if (!getYGR) return NULL;
  memset(table, 0, TABLE_SIZE);
  getYGR(table);
  uint8_t descriptor[DESCRIPTOR_SIZE];
  memset(descriptor, 0, sizeof descriptor);
  descriptor[243] = 0x00, descriptor[244] = 0x01; /* flash page: 256 bytes */
  descriptor[245] = 8;                            /* EEPROM page */
  Put32(descriptor + 252, 128 * 1024);            /* flash size */
  descriptor[281] = 0x00, descriptor[282] = 0x02; /* 512 flash pages */
  descriptor[240] = 0x22;                         /* OCDR, an I/O address: the debug register */
  descriptor[296] = 0x1C;                         /* EECR, an I/O address: the EEPROM's way in */
  if (((ConnectFn)Slot(table, 0))(descriptor) != 0) return NULL;
  return library;
}

/* One byte of EEPROM at address 0 through slot 2 or 3. */
static int32_t EepromByte(const unsigned char* table, int slot, uint8_t* byte) {
  unsigned char request[20];
  memset(request, 0, sizeof request);
  Put32(request, EEPROM_TYPE);
  Put32(request + 8, (uint32_t)(uintptr_t)byte);
  Put32(request + 12, 1);
  return ((MemoryFn)Slot(table, slot))(request);
}

static int Child(const char* dll, const char* how) {
  unsigned char table[TABLE_SIZE];
  HMODULE library = LoadAndConnect(dll, table);
  if (!library) return 3;
  uint8_t byte = WRITTEN_BYTE;
  if (strcmp(how, "exit") == 0 && EepromByte(table, 3, &byte) != 0) return 4;
  if (strcmp(how, "unload") == 0 && !FreeLibrary(library)) return 5;
  return 0; /* connected, and never disconnected */
}

/* Runs this program as a child host; 0 when it ended by itself in time with status 0. */
static int RunChild(const char* self, const char* dll, const char* how) {
  char command[1024];
  snprintf(command, sizeof command, "\"%s\" \"%s\" %s", self, dll, how);
  STARTUPINFOA startup;
  PROCESS_INFORMATION process;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) return -1;
  const DWORD started = GetTickCount();
  const DWORD waited = WaitForSingleObject(process.hProcess, ENDS_WITHIN_MS);
  DWORD status = 0xFFFFFFFF;
  if (waited == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &status);
    printf("the host that %ss ended in %lu ms with status %lu\n", how, GetTickCount() - started, status);
  } else {
    fprintf(stderr, "FAILED: the host that %ss did not end within %d ms\n", how, ENDS_WITHIN_MS);
    TerminateProcess(process.hProcess, 99);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return waited == WAIT_OBJECT_0 && status == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 3) return Child(argv[1], argv[2]);
  if (argc != 2) return 2;
  int failures = RunChild(argv[0], argv[1], "exit") + RunChild(argv[0], argv[1], "unload");

  unsigned char table[TABLE_SIZE];
  HMODULE library = LoadAndConnect(argv[1], table);
  uint8_t byte = 0;
  if (!library) {
    fprintf(stderr, "FAILED: the next host cannot connect\n");
    return 1;
  }
  if (EepromByte(table, 2, &byte) != 0 || byte != WRITTEN_BYTE) {
    fprintf(stderr, "FAILED: EEPROM holds 0x%02X, not what the host that exited wrote\n", byte);
    ++failures;
  }
  if (((VoidFn)Slot(table, 1))() != 0) {
    fprintf(stderr, "FAILED: the next host cannot disconnect\n");
    ++failures;
  }
  FreeLibrary(library);
  if (failures == 0) printf("hosts that end without Disconnect: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
