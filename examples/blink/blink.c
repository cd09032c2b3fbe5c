// SPDX-License-Identifier: GPL-3.0-or-later
// Blinks an LED on PB0 of an ATmega128 (1 MHz internal RC oscillator, the factory setting),
// with a greeting in EEPROM: the example image for mkii, and for a first avr-gdb session
// (break toggle, continue, print blinks).

#include <avr/eeprom.h>
#include <avr/io.h>
#include <stdint.h>
#include <util/delay.h>

const char greeting[] EEMEM = "Hello from mkii";

volatile uint16_t blinks;  // how often the LED has changed

// Not inlined, so that a debugger can stop on it.
__attribute__((noinline)) static void toggle(void) {
  PORTB ^= _BV(PB0);
  ++blinks;
}

int main(void) {
  DDRB |= _BV(PB0);
  for (;;) {
    toggle();
    _delay_ms(500);
  }
}
