// SPDX-License-Identifier: GPL-3.0-or-later
// The program avr-gdb debugs in the GDB server's tests: a global the loop counts up, a
// function with a local, a variable a watchpoint can catch, and EEPROM contents.
#include <avr/eeprom.h>
#include <stdint.h>

volatile uint16_t counter;
volatile uint8_t watched;
uint8_t EEMEM settings[4] = {0x11, 0x22, 0x33, 0x44};
const char banner[] = "mkii gdbserver test";

__attribute__((noinline)) uint8_t Twice(uint8_t value) {
  volatile uint8_t doubled = (uint8_t)(value * 2);  // kept in the frame for gdb to print
  return doubled;
}

int main(void) {
  uint8_t result = Twice(21);
  watched = result;
  for (;;) {
    ++counter;
    if (counter == 1000) watched = (uint8_t)(watched + 1);
  }
}

#ifdef WITH_FUSES  // the fuses and lock bits a load writes: values the lock-out guard takes
#include <avr/fuse.h>
#include <avr/lock.h>
FUSES = {.low = 0xE1, .high = 0x11, .extended = 0xFD};  // EESAVE programmed
LOCKBITS = 0xEF;                                        // BLB11: SPM may not write the boot section
#endif
#ifdef WITH_PRODUCTION_FUSES  // an ATmega328P's factory fuses: DWEN unprogrammed, as shipped
#include <avr/fuse.h>
FUSES = {.low = 0x62, .high = 0xD9, .extended = 0xFF};
#endif
#ifdef WITH_SIGNATURE  // the part the program is built for, for the loader to check
#include <avr/signature.h>
#endif
