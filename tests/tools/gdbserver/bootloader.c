// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in boot loader at the top of the flash: an application's load must keep it.
__attribute__((naked, used, section(".text"))) void BootLoader(void) {
  __asm__ volatile(
      "ldi r16, 0x42\n"
      "rjmp BootLoader\n");
}
