// SPDX-License-Identifier: GPL-3.0-or-later
// A program whose flash image is larger than 64 KiB (128 KiB with -DTABLE_BLOCKS=9): constant
// tables in program memory, plus some EEPROM data. Built for test images only; it never runs.

#include <avr/eeprom.h>
#include <avr/pgmspace.h>
#include <stdint.h>

// Every byte differs from its neighbours and from the bytes 256 and 64 Ki further on.
#define B(i) (uint8_t)((unsigned long)(i)*7UL + ((unsigned long)(i) >> 8) * 13UL + ((unsigned long)(i) >> 16) * 101UL)
#define R4(i) B(i), B((i) + 1), B((i) + 2), B((i) + 3)
#define R16(i) R4(i), R4((i) + 4), R4((i) + 8), R4((i) + 12)
#define R64(i) R16(i), R16((i) + 16), R16((i) + 32), R16((i) + 48)
#define R256(i) R64(i), R64((i) + 64), R64((i) + 128), R64((i) + 192)
#define R1K(i) R256(i), R256((i) + 256), R256((i) + 512), R256((i) + 768)
#define R4K(i) R1K(i), R1K((i) + 1024), R1K((i) + 2048), R1K((i) + 3072)
#define R16K(i) R4K(i), R4K((i) + 4096), R4K((i) + 8192), R4K((i) + 12288)

// Objects are limited to 32 KiB on this target, so the image is made of 16 KiB blocks.
#define BLOCK(n) __attribute__((used)) const uint8_t table##n[16384] PROGMEM = {R16K(16384UL * (n))}

BLOCK(0);
BLOCK(1);
BLOCK(2);
BLOCK(3);
BLOCK(4);
#if TABLE_BLOCKS > 5
BLOCK(5);
BLOCK(6);
BLOCK(7);
BLOCK(8);
#endif

__attribute__((used)) uint8_t settings[300] EEMEM = {R256(5), R16(261), R16(277), 0xA5, 0x5A, 0x00, 0xFF};

volatile uint8_t sink;
uint8_t counters[4] = {1, 2, 3, 4};  // initialised data, so the image has a .data part

int main(void) {
  sink = pgm_read_byte(&table0[1]) + counters[sink & 3];
  sink = eeprom_read_byte(&settings[sink]);
  for (;;) {
  }
}
