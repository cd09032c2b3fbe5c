// SPDX-License-Identifier: GPL-3.0-or-later
// The DLL's entry point. A host may end its process or unload the library at any time,
// connected or not, and both must end: the loader lock is held here, so nothing in this
// function waits for a thread or takes a lock that another thread may hold.

#include <windows.h>

#include "link/emulator_device.h"
#include "sim/emulator/bench.h"

// libstdc++'s hook that frees its emergency pool for exceptions (18.5 KiB here), which it
// allocates as the library loads and otherwise keeps: each load and unload would leave one.
namespace __gnu_cxx {
void __freeres();
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  // At process end every other thread is already gone: the link is left to the system,
  // whose closing of its handles lets the emulator go. The simulator's state file is
  // still written by its exit handler, which runs after this; its emulators are left to the
  // system too, since their CPU cores' threads are gone. An unload by FreeLibrary cannot
  // come while a link is up, since the link pins the library.
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
    mkii::AbandonEmulatorDevice();
    mkii::sim::Bench::KeepEmulatorsAtExit();
  }
  // Unloaded by FreeLibrary: no host call runs any more, and the pool serves an exception
  // only when memory has run out.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) __gnu_cxx::__freeres();
  return TRUE;
}
