/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The debug agent's host interface: the record a host passes to GetYGR, the sixteen
 * callbacks the agent writes into it, and the memory request record. A host includes
 * this header; nothing else of the agent is public.
 *
 * Layout on a 32-bit build (the documented one, all fields little-endian):
 *   DebugAgentTable: AgentName 0 (256 bytes), slots 0..15 at 256..316 (4 bytes each),
 *                    HostWindow 320, ReportMessageId 324, ReportParam 328; 332 bytes.
 *   MemoryRequest:   type 0, address 4, buffer 8, length 12, next 16; 20 bytes.
 * Layout on a 64-bit build (the same field order with native pointers):
 *   DebugAgentTable: AgentName 0 (256 bytes), slots 0..15 at 256..376 (8 bytes each),
 *                    HostWindow 384, ReportMessageId 388, ReportParam 392 (32-bit each).
 *   MemoryRequest:   type 0, address 4, buffer 8, length 16, next 24; 32 bytes.
 * TargetControl's two request arguments are pointer-sized (requests 6 and 8 pass a chain).
 * Request 8, an addition to the emulator's front end's seven, reads a chain in programming
 * mode (fuses, lock bits, signature), which resets the target as request 6 does.
 * Callbacks use the platform's default C calling convention.
 *
 * Threads: a host may call from any thread. The agent lets one call at a time reach the
 * emulator; a call made while another is in progress waits for it, dispatching its own
 * thread's window messages meanwhile. Run holds the agent until the target stops: the stop
 * request (TargetControl 1) is the call that ends it, from another thread, and while Run
 * waits the memory, register and breakpoint callbacks return 158 at once. Report lines
 * reach HostWindow synchronously, as a sent window message: the thread that owns the window
 * must dispatch its messages whenever it waits (for a worker thread of its own, say), or a
 * call on another thread that reports a line waits for it. OpenToolWindow runs modally on
 * the calling thread; make no other call while its window is open.
 */
#ifndef MKII_DEBUG_AGENT_H
#define MKII_DEBUG_AGENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 is success; the other values are listed with each callback's documentation. */
typedef int32_t AgentStatus;

/* The statuses, one definition for the agent and its hosts. */
enum {
  kAgentOk = 0,
  kAgentFlashReadException = 6, /* a paged flash read that failed inside the agent (no line) */
  kAgentFailed = 9,             /* the emulator refused the command, or it failed in the agent */
  kAgentConnectException = 129, /* Connect ended by an exception */
  kAgentNoBreakpoint = 142,     /* every breakpoint or watchpoint the emulator has is in use */
  kAgentTargetRunning = 158,    /* refused while Run waits for the target */
  kAgentNoPageCache = 159,      /* a flash or EEPROM access before Connect gave a descriptor */
  kAgentBadHandle = 160,        /* a handle that names no breakpoint or watchpoint set now */
  kAgentNotWatchpoint = 161,    /* ClearWatchpoint on a handle of a program breakpoint */
  kAgentNoDevice = 256,         /* no emulator attached */
  kAgentTransferFailed = 258    /* a USB transfer failed or timed out: the link itself */
};
/* Every callback that reaches the emulator may also return 9, 256 or 258; 256 and 258 are the
 * only ones after which a host should connect again (a refusal leaves the target as it was).
 * A failure is also reported to HostWindow as one line. */

/* TargetControl's request codes. */
enum {
  kControlStop = 1,                 /* first: the stop mode; ends a Run from another thread */
  kControlStep = 2,                 /* first, second: passed to the emulator's single step */
  kControlRunTo = 3,                /* first: the address to run to; returns once it runs */
  kControlErase = 4,                /* chip erase, in programming mode */
  kControlReset = 5,                /* reset the target and wait for its break event */
  kControlProgram = 6,              /* first: a MemoryRequest chain written in programming mode */
  kControlResetWithParameter = 7,   /* reset with the emulator's reset bracket parameter */
  kControlReadInProgrammingMode = 8 /* first: a chain read in programming mode */
};

/* One access to target memory; chains are processed in order and stop at the first failure.
 * The caller owns the records and their buffers. */
typedef struct MemoryRequest {
  uint32_t type;    /* memory type; only the low byte is sent */
  uint32_t address; /* byte address within that memory */
  uint8_t* buffer;  /* at least length bytes */
  uint32_t length;
  struct MemoryRequest* next; /* or NULL */
} MemoryRequest;

/* Memory types the agent treats specially. */
enum {
  kMemoryDataSpace = 0x20, /* registers r0..r31 at addresses 0..31 */
  kMemoryProgram = 0xA0,
  kMemoryFlash = 0xB0,
  kMemoryEeprom = 0xB1,
  kMemoryFuses = 0xB2, /* 0 low, 1 high, 2 extended */
  kMemoryLockBits = 0xB3,
  kMemorySignature = 0xB4
};

/* The sixteen callbacks, in slot order, each with what it returns and what it changes. */

/* Signs on, configures the emulator (mode, clock, daisy chain), programs OCDEN in the high
 * fuse, hands over the 298-byte descriptor (which sizes the flash page cache), and frees the
 * breakpoints. Returns 0, 9 (a step refused), 129, or 256/258. */
typedef AgentStatus (*ConnectFn)(const uint8_t* deviceDescriptorBlock);
/* Signs off and releases the link, the page cache and the run-stop event. 0, 9, 256, 258. */
typedef AgentStatus (*DisconnectFn)(void);
/* Reads a chain in order; a failing request stops it with its line. 0, 6, 9, 158, 159,
 * 256, 258. A request for registers r0..r31 (type 0x20, addresses 0..31) reads them too. */
typedef AgentStatus (*ReadMemoryFn)(MemoryRequest* first);
/* Writes a chain in order; a write that fails stops it. 0, 9, 158, 159, 256, 258. Flash
 * writes go page by page through the page cache; a failed exchange forgets the cache. */
typedef AgentStatus (*WriteMemoryFn)(MemoryRequest* first);
/* numbers: 0..31 the general registers, 1024 the program counter (a word address, as the emulator gives it); an entry
 * whose read fails reads 0. 0, 9, 158, 256, 258. */
typedef AgentStatus (*ReadRegistersFn)(const int32_t* numbers, uint32_t* values, uint32_t count);
typedef AgentStatus (*WriteRegistersFn)(const int32_t* numbers, const uint32_t* values, uint32_t count);
/* A program breakpoint at a word address (the program counter's unit): handle 0..3 a numbered one, 4 and up a software
 * one. 0, 9, 142 (none free), 158. */
typedef AgentStatus (*SetBreakpointFn)(uint32_t address, uint32_t ignored, int32_t* handle);
/* 0, 9, 158, 160. A numbered handle is free again even when the emulator refused the clear. */
typedef AgentStatus (*ClearBreakpointFn)(int32_t handle);
/* A data watchpoint (mode: read, write or access) in a numbered slot. 0, 9, 142, 158. */
typedef AgentStatus (*SetWatchpointFn)(uint32_t address, uint32_t ignored, uint32_t mode, uint32_t ignored2,
                                       int32_t* handle);
/* 0, 9, 158, 160, 161. */
typedef AgentStatus (*ClearWatchpointFn)(int32_t handle);
/* Starts the target and blocks until it stops by itself (watchBreakEvents non-zero: a break
 * event) or a kControlStop arrives from another thread. The status of the start or the
 * stop; the run state is "stopped" afterwards either way. */
typedef AgentStatus (*RunFn)(uint32_t watchBreakEvents);
typedef int32_t (*ReturnZeroFn)(void);
/* The modal programming window for the named part, on the calling thread. */
typedef void (*OpenToolWindowFn)(const char* deviceName);
/* One of the kControl requests; unknown codes return 0 and do nothing. kControlStop returns
 * 1 when a stop was signalled, 0 without a run-stop event; the others return a status. */
typedef int32_t (*TargetControlFn)(int32_t code, uintptr_t first, uintptr_t second);
typedef const char* (*GetErrorTextFn)(void);
typedef void (*DoNothingFn)(void);

typedef struct DebugAgentTable {
  char AgentName[256];
  ConnectFn Connect;                 /* slot 0 */
  DisconnectFn Disconnect;           /* slot 1 */
  ReadMemoryFn ReadMemory;           /* slot 2 */
  WriteMemoryFn WriteMemory;         /* slot 3 */
  ReadRegistersFn ReadRegisters;     /* slot 4 */
  WriteRegistersFn WriteRegisters;   /* slot 5 */
  SetBreakpointFn SetBreakpoint;     /* slot 6 */
  ClearBreakpointFn ClearBreakpoint; /* slot 7 */
  SetWatchpointFn SetWatchpoint;     /* slot 8 */
  ClearWatchpointFn ClearWatchpoint; /* slot 9 */
  RunFn Run;                         /* slot 10 */
  ReturnZeroFn ReturnZero;           /* slot 11 */
  OpenToolWindowFn OpenToolWindow;   /* slot 12 */
  TargetControlFn TargetControl;     /* slot 13 */
  GetErrorTextFn GetErrorText;       /* slot 14 */
  DoNothingFn DoNothing;             /* slot 15 */
  uint32_t HostWindow;               /* 0: reports are dropped */
  uint32_t ReportMessageId;
  uint32_t ReportParam; /* sent as the message's first parameter */
} DebugAgentTable;

#if defined(_WIN32)
#define MKII_AGENT_EXPORT __declspec(dllexport)
#else
#define MKII_AGENT_EXPORT __attribute__((visibility("default")))
#endif

/* The library's only export: writes the name and the callbacks, keeps the report target. */
MKII_AGENT_EXPORT void GetYGR(DebugAgentTable* table);

#ifdef __cplusplus
} /* extern "C" */

#define MKII_CHECK_LAYOUT(type, field, offset32, offset64) \
  static_assert(offsetof(type, field) == (sizeof(void*) == 4 ? (offset32) : (offset64)), #type "." #field)
MKII_CHECK_LAYOUT(DebugAgentTable, Connect, 256, 256);
MKII_CHECK_LAYOUT(DebugAgentTable, DoNothing, 316, 376);
MKII_CHECK_LAYOUT(DebugAgentTable, HostWindow, 320, 384);
MKII_CHECK_LAYOUT(DebugAgentTable, ReportMessageId, 324, 388);
MKII_CHECK_LAYOUT(DebugAgentTable, ReportParam, 328, 392);
MKII_CHECK_LAYOUT(MemoryRequest, address, 4, 4);
MKII_CHECK_LAYOUT(MemoryRequest, buffer, 8, 8);
MKII_CHECK_LAYOUT(MemoryRequest, length, 12, 16);
MKII_CHECK_LAYOUT(MemoryRequest, next, 16, 24);
static_assert(sizeof(MemoryRequest) == (sizeof(void*) == 4 ? 20 : 32), "MemoryRequest size");
static_assert(sizeof(DebugAgentTable) == (sizeof(void*) == 4 ? 332 : 400), "DebugAgentTable size");
#undef MKII_CHECK_LAYOUT
#endif

#endif
