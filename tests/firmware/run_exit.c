// SPDX-License-Identifier: GPL-3.0-or-later
// A firmware test for mkii run: prints two lines and calls exit(3). Built with RUN_LOG it
// prints into the RAM buffer of mkii/run_log.h (a board's way), else on USART0 (the
// simulator's); with LOOP it never ends.

#include <avr/io.h>
#include <stdio.h>
#include <stdlib.h>

#ifdef RUN_LOG
#include "mkii/run_log.h"
#else
static int Send(char c, FILE* stream) {
  (void)stream;
  while (!(UCSR0A & _BV(UDRE0))) {
  }
  UDR0 = c;
  return 0;
}
static FILE usart = FDEV_SETUP_STREAM(Send, NULL, _FDEV_SETUP_WRITE);
#endif

volatile unsigned long spins;

int main(void) {
#ifdef RUN_LOG
  MKII_RUN_LOG_STDOUT();
#else
  UCSR0A = _BV(U2X0);
  UBRR0L = 12;  // 9600 baud at 1 MHz
  UCSR0B = _BV(TXEN0);
  UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
  stdout = &usart;
#endif
  // The second line is longer than the buffer: it is shown in pieces, as it fills.
  printf("first line\n");
  printf("second line, long enough to fill the run log's buffer of 64 bytes once\n");
#ifdef LOOP
  for (;;) ++spins;
#endif
  exit(3);
}
