// SPDX-License-Identifier: GPL-3.0-or-later
#include "agent/way_to_chip.h"

namespace mkii {

std::string Refusal(const WayToChip& way, Offer lacking) {
  const std::string name(way.name);
  switch (lacking) {
    case Offer::Watchpoints:
      return name + " has no data breakpoints";
    case Offer::ChipErase:
      return name + " has no chip erase";
    case Offer::Fuses:
      return "the fuses and lock byte are read and written over ISP, which " + name + " keeps off the reset pin";
  }
  return name + " cannot do that";
}

}  // namespace mkii
