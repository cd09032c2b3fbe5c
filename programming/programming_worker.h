// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The worker thread that moves data between the target and the host for the file operations
// of the tool window: it programs or verifies an image, or reads flash or EEPROM into an
// Intel HEX file. It never touches the window; the page that starts it waits for the job's
// event while it keeps the window alive.

#include <cstdint>
#include <ostream>
#include <thread>

#include "commands/agent_status.h"
#include "mkii/debug_agent.h"
#include "platform/event.h"

namespace mkii {

enum class JobKind : int32_t {
  ReadFlash = 0,
  VerifyFlash = 1,
  ProgramFlash = 2,
  ProgramEeprom = 3,
  ReadEeprom = 4,
  VerifyEeprom = 5,
};

// One operation's job, filled by the operation that starts the worker. The worker's last
// access to it is signalling doneEvent; until then the operation leaves it alone.
struct WorkerJob {
  std::ostream* file = nullptr;    // read jobs: the open output file (the caller adds the end line)
  MemoryRequest* chain = nullptr;  // program and verify jobs: the image, in file order
  AgentStatus result = kStatusFailed;
  EventHandle doneEvent;
  JobKind kind = JobKind::ReadFlash;
};

// The thread function: runs the job, sets its result (0 on success) and signals its event.
// Program jobs write every page the image touches exactly once, reading a page first only
// where the image leaves part of it uncovered, and always leave the flash page cache empty.
// Verify jobs read flash and EEPROM by the whole pages around each record. Read jobs fail
// when the file cannot take the records. Returns 0.
int ProgrammingWorker(WorkerJob& job);

// Owns the worker's thread; joins it on destruction. Keep it until the job's event has been
// signalled (the join then returns at once).
class WorkerThread {
 public:
  explicit WorkerThread(WorkerJob& job);
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

 private:
  std::thread thread_;
};

// Starts ProgrammingWorker on its own thread. Should no thread be available, the job's event
// is signalled at once with the result left at 9, so that no one waits for it in vain.
inline WorkerThread StartWorker(WorkerJob& job) { return WorkerThread(job); }

}  // namespace mkii
