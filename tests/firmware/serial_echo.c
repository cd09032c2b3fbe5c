// SPDX-License-Identifier: GPL-3.0-or-later
// Says hello on USART0, echoes one line it receives, then sleeps with interrupts off (on the
// simulated target the run ends there): a program for the simulated serial port.

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>

static void Send(char c) {
  while (!(UCSR0A & _BV(UDRE0))) {
  }
  UDR0 = c;
}

static void SendText(const char* text) {
  while (*text) Send(*text++);
}

static char Receive(void) {
  while (!(UCSR0A & _BV(RXC0))) {
  }
  return UDR0;
}

int main(void) {
  UCSR0A = _BV(U2X0);
  UBRR0L = 12;  // 9600 baud at 1 MHz
  UCSR0B = _BV(TXEN0) | _BV(RXEN0);
  UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
  SendText("hello from USART0\r\n");
  SendText("echo: ");
  for (char c = Receive(); c != '\n'; c = Receive()) Send(c);
  SendText("\r\n");
  cli();
  set_sleep_mode(SLEEP_MODE_PWR_DOWN);
  sleep_enable();
  for (;;) sleep_cpu();
}
