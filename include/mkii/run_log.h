/* SPDX-License-Identifier: GPL-3.0-or-later */
#ifndef MKII_RUN_LOG_H
#define MKII_RUN_LOG_H

/* Output of a program for `mkii run` on a board, where the emulator sees no UART.
 *
 * What the program prints collects in the RAM buffer mkii_run_log. mkii run has a
 * breakpoint on mkii_run_log_flush: when the buffer is full, when the program calls
 * mkii_run_log_flush() itself (to show what it has so far) and when the program reaches
 * exit, mkii reads the buffer over JTAG or debugWIRE, shows it and empties it. Without a
 * debugger the flush returns at once and the bytes that do not fit are dropped, so the
 * program never waits for one.
 *
 * Include this header in one source file of the program (it defines the buffer), then
 * print with mkii_run_log_putc(), or through stdio after MKII_RUN_LOG_STDOUT().
 */

#include <stdint.h>
#include <stdio.h>

#ifndef MKII_RUN_LOG_SIZE
#define MKII_RUN_LOG_SIZE 64 /* at most 255 */
#endif

/* The layout mkii reads: the count of bytes held, the buffer's size, the bytes. */
struct mkii_run_log {
  volatile uint8_t length;
  uint8_t size;
  char text[MKII_RUN_LOG_SIZE];
};

struct mkii_run_log mkii_run_log __attribute__((used)) = {0, MKII_RUN_LOG_SIZE, {0}};

/* Where mkii stops the program to empty the buffer. noinline and the asm keep the call. */
void mkii_run_log_flush(void) __attribute__((noinline, used));
void mkii_run_log_flush(void) { __asm__ __volatile__("" ::: "memory"); }

static inline void mkii_run_log_putc(char c) {
  if (mkii_run_log.length >= MKII_RUN_LOG_SIZE) mkii_run_log_flush();
  if (mkii_run_log.length < MKII_RUN_LOG_SIZE) mkii_run_log.text[mkii_run_log.length++] = c;
}

static int mkii_run_log_put(char c, FILE* stream) {
  (void)stream;
  mkii_run_log_putc(c);
  return 0;
}

static FILE mkii_run_log_stream = FDEV_SETUP_STREAM(mkii_run_log_put, NULL, _FDEV_SETUP_WRITE);

/* printf and puts write into the buffer from here on. */
#define MKII_RUN_LOG_STDOUT() (stdout = &mkii_run_log_stream)

#endif
