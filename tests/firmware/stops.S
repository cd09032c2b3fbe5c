; SPDX-License-Identifier: GPL-3.0-or-later
; Each way a program stops by itself, one after the other: a store to an I/O register (for a
; data breakpoint), BREAK, SLEEP with interrupts off, and a jump past the end of the flash.

#include <avr/io.h>

        .section .text
        .global main
main:
        ldi     r16, 0x5A
        out     _SFR_IO_ADDR(PORTB), r16
        .global after_store
after_store:
        nop
        .global at_break
at_break:
        break
        .global after_break
after_break:
        cli
        ldi     r16, _BV(SE)
        out     _SFR_IO_ADDR(MCUCR), r16
        sleep
        .global after_sleep
after_sleep:
        jmp     0x30000
