// SPDX-License-Identifier: GPL-3.0-or-later
// Counts for ever: a loop to stop from outside, a function to break on and a store to watch.

#include <stdint.h>

volatile uint16_t counter;
volatile uint8_t last_tick;

__attribute__((noinline)) void tick(void) { last_tick = (uint8_t)counter; }

int main(void) {
  for (;;) {
    ++counter;
    tick();
  }
}
