// SPDX-License-Identifier: GPL-3.0-or-later
// Blinks an LED on PB0 of an ATmega128 (1 MHz internal RC oscillator, the factory setting),
// with a greeting in EEPROM: the example image for mkii.

#include <avr/eeprom.h>
#include <avr/io.h>
#include <util/delay.h>

const char greeting[] EEMEM = "Hello from mkii";

int main(void) {
  DDRB |= _BV(PB0);
  for (;;) {
    PORTB ^= _BV(PB0);
    _delay_ms(500);
  }
}
