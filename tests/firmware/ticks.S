; SPDX-License-Identifier: GPL-3.0-or-later
; Timer 0 overflows every 256 cycles and its interrupt counts in r20 while the main loop
; spins: a program whose single steps meet an interrupt entry.

#include <avr/io.h>

        .section .text
        .global TIMER0_OVF_vect
TIMER0_OVF_vect:
        inc     r20
        reti

        .global main
main:
        clr     r20
        ldi     r16, _BV(CS00)
        out     _SFR_IO_ADDR(TCCR0), r16
        ldi     r16, _BV(TOIE0)
        out     _SFR_IO_ADDR(TIMSK), r16
        sei
        .global spin
spin:
        rjmp    spin
