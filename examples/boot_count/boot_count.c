// SPDX-License-Identifier: GPL-3.0-or-later
// Counts its own starts in EEPROM (byte 0; an erased byte counts as none), then sleeps with
// interrupts off: on a debugger the run ends there. The example for running code on mkii's
// simulated target.

#include <avr/eeprom.h>
#include <avr/interrupt.h>
#include <avr/sleep.h>

uint8_t starts EEMEM;

int main(void) {
  const uint8_t seen = eeprom_read_byte(&starts);
  eeprom_write_byte(&starts, seen == 0xFF ? 1 : (uint8_t)(seen + 1));
  cli();
  set_sleep_mode(SLEEP_MODE_PWR_DOWN);
  sleep_enable();
  for (;;) sleep_cpu();
}
