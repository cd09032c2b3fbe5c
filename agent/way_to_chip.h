// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a way from the emulator to the chip offers a host: a host asks this, never which
// interface it has, and refuses what the way lacks with the one wording the table uses too.

#include <string>
#include <string_view>

namespace mkii {

struct WayToChip {
  std::string_view name;  // for messages
  // The emulator's four numbered breakpoints serve the host's program breakpoints and
  // watchpoints.
  bool numberedBreakpoints;
  // Every program breakpoint is a BREAK instruction the table writes into flash, listed in
  // the breakpoint journal before it is written: each set and each removal erases and writes
  // a flash page. (The unnumbered breakpoints the emulator keeps itself over JTAG, on the
  // parts that take them, are the emulator's business.)
  bool softwareBreakpoints;
  bool watchpoints;
  bool chipErase;
  // The fuses and lock bits are read and written this way (in programming mode).
  bool fuses;
};

inline constexpr WayToChip kJtagWay{"JTAG", true, false, true, true, true};
// Microchip's debugger user guides ("debugWIRE Software Breakpoints"): the unit's one
// comparator serves the emulator's stepping and run-to; there is no programming mode, so
// fuses and lock bits need ISP, which debugWIRE keeps off the reset pin.
inline constexpr WayToChip kDebugWireWay{"debugWIRE", false, true, false, false, false};

enum class Offer { Watchpoints, ChipErase, Fuses };

// Why a request for what the way does not offer is refused; a host adds what to do instead.
std::string Refusal(const WayToChip& way, Offer lacking);

}  // namespace mkii
