// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolwindow/fuse_table.h"

namespace mkii {

// clang-format off
const FuseOption FuseOptionTable[] = {
    {"ATmega103 Compatibility Mode [M103C=0]", 0x02, 0x00, 2},  // 0
    {"Watchdog Timer always on; [WDTON=0]", 0x01, 0x00, 2},  // 1
    {"On-Chip Debug Enabled; [OCDEN=0]", 0x80, 0x00, 1},  // 2
    {"JTAG Interface Enabled; [JTAGEN=0]", 0x40, 0x00, 1},  // 3
    {"Serial program downloading (SPI) enabled; [SPIEN=0]", 0x20, 0x00, 1},  // 4
    {"CKOPT fuse (operation dependent of CKSEL fuses); [CKOPT=0]", 0x10, 0x00, 1},  // 5
    {"Preserve EEPROM memory through the Chip Erase cycle; [EESAVE=0]", 0x08, 0x00, 1},  // 6
    {"Boot Flash section size=512 words Boot start address=$FE00; [BOOTSZ=11]", 0x06, 0x06, 1},  // 7
    {"Boot Flash section size=1024 words Boot start address=$FC00; [BOOTSZ=10]", 0x06, 0x04, 1},  // 8
    {"Boot Flash section size=2048 words Boot start address=$F800; [BOOTSZ=01]", 0x06, 0x02, 1},  // 9
    {"Boot Flash section size=4096 words Boot start address=$F000; [BOOTSZ=00] ; default value", 0x06, 0x00, 1},  // 10
    {"Boot Reset vector Enabled (default address=$0000); [BOOTRST=0]", 0x01, 0x00, 1},  // 11
    {"Brown-out detection level at VCC=4.0 V; [BODLEVEL=0]", 0x80, 0x00, 0},  // 12
    {"Brown-out detection level at VCC=2.7 V; [BODLEVEL=1]", 0x80, 0x80, 0},  // 13
    {"Brown-out detection enabled; [BODEN=0]", 0x40, 0x00, 0},  // 14
    {"Ext. Clock; Start-up time: 6 CK + 0 ms; [CKSEL=0000 SUT=00]", 0x3F, 0x00, 0},  // 15
    {"Ext. Clock; Start-up time: 6 CK + 4 ms; [CKSEL=0000 SUT=01]", 0x3F, 0x10, 0},  // 16
    {"Ext. Clock; Start-up time: 6 CK + 64 ms; [CKSEL=0000 SUT=10]", 0x3F, 0x20, 0},  // 17
    {"Int. RC Osc. 1 MHz; Start-up time: 6 CK + 0 ms; [CKSEL=0001 SUT=00]", 0x3F, 0x01, 0},  // 18
    {"Int. RC Osc. 1 MHz; Start-up time: 6 CK + 4 ms; [CKSEL=0001 SUT=01]", 0x3F, 0x11, 0},  // 19
    {"Int. RC Osc. 1 MHz; Start-up time: 6 CK + 64 ms; [CKSEL=0001 SUT=10]; default value", 0x3F, 0x21, 0},  // 20
    {"Int. RC Osc. 2 MHz; Start-up time: 6 CK + 4 ms; [CKSEL=0010 SUT=01]", 0x3F, 0x12, 0},  // 21
    {"Int. RC Osc. 2 MHz; Start-up time: 6 CK + 64 ms; [CKSEL=0010 SUT=10]", 0x3F, 0x22, 0},  // 22
    {"Int. RC Osc. 4 MHz; Start-up time: 6 CK + 0 ms; [CKSEL=0011 SUT=00]", 0x3F, 0x03, 0},  // 23
    {"Int. RC Osc. 4 MHz; Start-up time: 6 CK + 4 ms; [CKSEL=0011 SUT=01]", 0x3F, 0x13, 0},  // 24
    {"Int. RC Osc. 4 MHz; Start-up time: 6 CK + 64 ms; [CKSEL=0011 SUT=10]", 0x3F, 0x23, 0},  // 25
    {"Int. RC Osc. 8 MHz; Start-up time: 6 CK + 0 ms; [CKSEL=0100 SUT=00]", 0x3F, 0x04, 0},  // 26
    {"Int. RC Osc. 8 MHz; Start-up time: 6 CK + 4 ms; [CKSEL=0100 SUT=01]", 0x3F, 0x14, 0},  // 27
    {"Int. RC Osc. 8 MHz; Start-up time: 6 CK + 64 ms; [CKSEL=0100 SUT=10]", 0x3F, 0x24, 0},  // 28
    {"Ext. RC Osc.         -  0.9 MHz; Start-up time: 18 CK + 0 ms; [CKSEL=0101 SUT=00]", 0x3F, 0x05, 0},  // 29
    {"Ext. RC Osc.         -  0.9 MHz; Start-up time: 18 CK + 4 ms; [CKSEL=0101 SUT=01]", 0x3F, 0x15, 0},  // 30
    {"Ext. RC Osc.         -  0.9 MHz; Start-up time: 18 CK + 64 ms; [CKSEL=0101 SUT=10]", 0x3F, 0x25, 0},  // 31
    {"Ext. RC Osc.         -  0.9 MHz; Start-up time: 6 CK + 4 ms; [CKSEL=0101 SUT=11]", 0x3F, 0x35, 0},  // 32
    {"Ext. RC Osc. 0.9 MHz -  3.0 MHz; Start-up time: 18 CK + 0 ms; [CKSEL=0110 SUT=00]", 0x3F, 0x06, 0},  // 33
    {"Ext. RC Osc. 0.9 MHz -  3.0 MHz; Start-up time: 18 CK + 4 ms; [CKSEL=0110 SUT=01]", 0x3F, 0x16, 0},  // 34
    {"Ext. RC Osc. 0.9 MHz -  3.0 MHz; Start-up time: 18 CK + 64 ms; [CKSEL=0110 SUT=10]", 0x3F, 0x26, 0},  // 35
    {"Ext. RC Osc. 0.9 MHz -  3.0 MHz; Start-up time: 6 CK + 4 ms; [CKSEL=0110 SUT=11]", 0x3F, 0x36, 0},  // 36
    {"Ext. RC Osc. 3.0 MHz -  8.0 MHz; Start-up time: 18 CK + 0 ms; [CKSEL=0111 SUT=00]", 0x3F, 0x07, 0},  // 37
    {"Ext. RC Osc. 3.0 MHz -  8.0 MHz; Start-up time: 18 CK + 4 ms; [CKSEL=0111 SUT=01]", 0x3F, 0x17, 0},  // 38
    {"Ext. RC Osc. 3.0 MHz -  8.0 MHz; Start-up time: 18 CK + 64 ms; [CKSEL=0111 SUT=10]", 0x3F, 0x27, 0},  // 39
    {"Ext. RC Osc. 3.0 MHz -  8.0 MHz; Start-up time: 6 CK + 4 ms; [CKSEL=0111 SUT=11]", 0x3F, 0x37, 0},  // 40
    {"Ext. RC Osc. 8.0 MHz - 12.0 MHz; Start-up time: 18 CK + 0 ms; [CKSEL=1000 SUT=00]", 0x3F, 0x08, 0},  // 41
    {"Ext. RC Osc. 8.0 MHz - 12.0 MHz; Start-up time: 18 CK + 4 ms; [CKSEL=1000 SUT=01]", 0x3F, 0x18, 0},  // 42
    {"Ext. RC Osc. 8.0 MHz - 12.0 MHz; Start-up time: 18 CK + 64 ms; [CKSEL=1000 SUT=10]", 0x3F, 0x28, 0},  // 43
    {"Ext. RC Osc. 8.0 MHz - 12.0 MHz; Start-up time: 6 CK + 4 ms; [CKSEL=1000 SUT=11]", 0x3F, 0x38, 0},  // 44
    {"Ext. Low-Freq. Crystal; Start-up time: 1K CK + 4 ms; [CKSEL=1001 SUT=00]", 0x3F, 0x09, 0},  // 45
    {"Ext. Low-Freq. Crystal; Start-up time: 1K CK + 64 ms; [CKSEL=1001 SUT=01]", 0x3F, 0x19, 0},  // 46
    {"Ext. Low-Freq. Crystal; Start-up time: 32K CK + 64 ms; [CKSEL=1001 SUT=10]", 0x3F, 0x29, 0},  // 47
    {"Ext. Crystal/Resonator Low Freq.; Start-up time: 258 CK + 4 ms; [CKSEL=1010 SUT=00]", 0x3F, 0x0A, 0},  // 48
    {"Ext. Crystal/Resonator Low Freq.; Start-up time: 258 CK + 64 ms; [CKSEL=1010 SUT=01]", 0x3F, 0x1A, 0},  // 49
    {"Ext. Crystal/Resonator Low Freq.; Start-up time: 1K CK + 0 ms; [CKSEL=1010 SUT=10]", 0x3F, 0x2A, 0},  // 50
    {"Ext. Crystal/Resonator Low Freq.; Start-up time: 1K CK + 4 ms; [CKSEL=1010 SUT=11]", 0x3F, 0x3A, 0},  // 51
    {"Ext. Crystal/Resonator Low Freq.; Start-up time: 1K CK + 64 ms; [CKSEL=1011 SUT=00]", 0x3F, 0x0B, 0},  // 52
    {"Ext. Crystal/Resonator Low Freq.; Start-up time: 16K CK + 0 ms; [CKSEL=1011 SUT=01]", 0x3F, 0x1B, 0},  // 53
    {"Ext. Crystal/Resonator Low Freq.; Start-up time: 16K CK + 4 ms; [CKSEL=1011 SUT=10]", 0x3F, 0x2B, 0},  // 54
    {"Ext. Crystal/Resonator Low Freq.; Start-up time: 16K CK + 64 ms; [CKSEL=1011 SUT=11]", 0x3F, 0x3B, 0},  // 55
    {"Ext. Crystal/Resonator Medium Freq.; Start-up time: 258 CK + 4 ms; [CKSEL=1100 SUT=00]", 0x3F, 0x0C, 0},  // 56
    {"Ext. Crystal/Resonator Medium Freq.; Start-up time: 258 CK + 64 ms; [CKSEL=1100 SUT=01]", 0x3F, 0x1C, 0},  // 57
    {"Ext. Crystal/Resonator Medium Freq.; Start-up time: 1K CK + 0 ms; [CKSEL=1100 SUT=10]", 0x3F, 0x2C, 0},  // 58
    {"Ext. Crystal/Resonator Medium Freq.; Start-up time: 1K CK + 4 ms; [CKSEL=1100 SUT=11]", 0x3F, 0x3C, 0},  // 59
    {"Ext. Crystal/Resonator Medium Freq.; Start-up time: 1K CK + 64 ms; [CKSEL=1101 SUT=00]", 0x3F, 0x0D, 0},  // 60
    {"Ext. Crystal/Resonator Medium Freq.; Start-up time: 16K CK + 0 ms; [CKSEL=1101 SUT=01]", 0x3F, 0x1D, 0},  // 61
    {"Ext. Crystal/Resonator Medium Freq.; Start-up time: 16K CK + 4 ms; [CKSEL=1101 SUT=10]", 0x3F, 0x2D, 0},  // 62
    {"Ext. Crystal/Resonator Medium Freq.; Start-up time: 16K CK + 64 ms; [CKSEL=1101 SUT=11]", 0x3F, 0x3D, 0},  // 63
    {"Ext. Crystal/Resonator High Freq.; Start-up time: 258 CK + 4 ms; [CKSEL=1110 SUT=00]", 0x3F, 0x0E, 0},  // 64
    {"Ext. Crystal/Resonator High Freq.; Start-up time: 258 CK + 64 ms; [CKSEL=1110 SUT=01]", 0x3F, 0x1E, 0},  // 65
    {"Ext. Crystal/Resonator High Freq.; Start-up time: 1K CK + 0 ms; [CKSEL=1110 SUT=10]", 0x3F, 0x2E, 0},  // 66
    {"Ext. Crystal/Resonator High Freq.; Start-up time: 1K CK + 4 ms; [CKSEL=1110 SUT=11]", 0x3F, 0x3E, 0},  // 67
    {"Ext. Crystal/Resonator High Freq.; Start-up time: 1K CK + 64 ms; [CKSEL=1111 SUT=00]", 0x3F, 0x0F, 0},  // 68
    {"Ext. Crystal/Resonator High Freq.; Start-up time: 16K CK + 0 ms; [CKSEL=1111 SUT=01]", 0x3F, 0x1F, 0},  // 69
    {"Ext. Crystal/Resonator High Freq.; Start-up time: 16K CK + 4 ms; [CKSEL=1111 SUT=10]", 0x3F, 0x2F, 0},  // 70
    {"Ext. Crystal/Resonator High Freq.; Start-up time: 16K CK + 64 ms; [CKSEL=1111 SUT=11]", 0x3F, 0x3F, 0},  // 71
    {nullptr, 0, 0, 0},
};
// clang-format on

std::span<const FuseOption> FuseOptions() {
  std::size_t count = 0;
  while (FuseOptionTable[count].text != nullptr) ++count;
  return {FuseOptionTable, count};
}

const std::array<OptionGroup, 3> FuseGroups = {{
    {7, 10, "BOOT启动FLASH大小必须选择，必须在列表的%d到%d选择"},
    {12, 13, "掉电级别必须选择，必须在列表的%d到%d选择"},
    {15, 71, "CPU时钟和启动延时必须选择，必须在列表的%d到%d选择"},
}};

}  // namespace mkii
