// SPDX-License-Identifier: GPL-3.0-or-later
// An ATmega128 image with contents for every memory mkii programs in one run: flash (code and
// the initial values of .data), EEPROM (EEMEM), fuses (FUSES) and lock bits (LOCKBITS). With
// -DDANGEROUS_FUSES its high fuse turns JTAG off, which the lock-out guard must refuse.

#include <avr/eeprom.h>
#include <avr/io.h>

#ifdef DANGEROUS_FUSES
#define HIGH_FUSE 0xD9  // JTAGEN unprogrammed
#else
#define HIGH_FUSE 0x19  // on-chip debugging on
#endif

FUSES = {.low = 0xE4, .high = HIGH_FUSE, .extended = 0xFD};  // 8 MHz internal RC
LOCKBITS = 0xEF;                                             // SPM prohibited in the boot section

const char settings[] EEMEM = "all memories";
// Initial values of .data: loaded into flash behind the code, copied to RAM at start-up.
volatile uint8_t pattern[] = {0xA5, 0x5A, 0xC3, 0x3C};

int main(void) {
  DDRB = 0xFF;
  for (uint8_t i = 0;; ++i) PORTB = eeprom_read_byte((const uint8_t*)settings) ^ pattern[i & 3];
}
