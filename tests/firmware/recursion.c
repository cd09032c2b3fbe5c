// SPDX-License-Identifier: GPL-3.0-or-later
// A recursion for a debugger to step over and finish out of: each level returns into the
// level above at the same address, so a stop there is met once per level.

#include <stdint.h>

volatile uint8_t sink;

__attribute__((noinline)) uint8_t depth(uint8_t n) {
  if (n == 0) return 0;
  const uint8_t below = depth((uint8_t)(n - 1));
  sink = below;
  return (uint8_t)(below + 1);
}

int main(void) {
  for (;;) {
    sink = depth(20);
  }
}
