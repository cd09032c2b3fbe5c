; SPDX-License-Identifier: GPL-3.0-or-later
; A program that rewrites its own flash while it runs: it goes round a loop on a page of its
; own, writes a BREAK over the loop's first word with SPM (page erase, page fill, page write)
; and calls the loop again.

#include <avr/io.h>

        .section .text
        .global main
main:
        clr     r16             ; 256 rounds
        rcall   loop
        ; The loop's other words, read before the erase.
        ldi     r30, lo8(loop + 2)
        ldi     r31, hi8(loop + 2)
        lpm     r2, Z+
        lpm     r3, Z+
        lpm     r4, Z+
        lpm     r5, Z+
        ldi     r30, lo8(loop)
        ldi     r31, hi8(loop)
        ldi     r17, _BV(PGERS) | _BV(SPMEN)
        rcall   do_spm
        ldi     r17, lo8(0x9598)  ; BREAK
        mov     r0, r17
        ldi     r17, hi8(0x9598)
        mov     r1, r17
        ldi     r17, _BV(SPMEN)
        rcall   do_spm
        adiw    r30, 2
        movw    r0, r2
        rcall   do_spm
        adiw    r30, 2
        movw    r0, r4
        rcall   do_spm
        ldi     r30, lo8(loop)
        ldi     r31, hi8(loop)
        ldi     r17, _BV(PGWRT) | _BV(SPMEN)
        rcall   do_spm
        ldi     r17, _BV(RWWSRE) | _BV(SPMEN)
        rcall   do_spm
        rcall   loop
        .global done
done:
        rjmp    done

; SPMCSR := r17, then SPM, then the wait until it is done.
do_spm:
        sts     SPMCSR, r17
        spm
1:      lds     r17, SPMCSR
        sbrc    r17, SPMEN
        rjmp    1b
        ret

        .balign 256             ; the flash page of the ATmega128
        .global loop
loop:
        dec     r16
        brne    loop
        ret
        .balign 256
