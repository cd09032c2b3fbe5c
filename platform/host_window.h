/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Host windows on POSIX: the stand-in for the window handles and synchronous window
 * messages that the agent uses on Windows. Host programs and the agent share this
 * library, so a window that a host creates is the one the agent reports to. */
#ifndef MKII_PLATFORM_HOST_WINDOW_H
#define MKII_PLATFORM_HOST_WINDOW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define MKII_PLATFORM_API __attribute__((visibility("default")))
#else
#define MKII_PLATFORM_API
#endif

/* Runs on the window's owning thread; text is valid only during the call. */
typedef intptr_t (*MkiiWindowProc)(void* context, uint32_t message, uint32_t wparam, const char* text);

/* A window owned by the calling thread; returns its nonzero handle. */
MKII_PLATFORM_API uint32_t MkiiCreateHostWindow(MkiiWindowProc proc, void* context);

/* Destroys the window; senders still waiting for it get 0. Any thread may call it. */
MKII_PLATFORM_API void MkiiDestroyHostWindow(uint32_t window);

/* Sends synchronously: from the owning thread the procedure runs at once; from another
 * thread the call waits until the owner pumps or the window is destroyed (then 0).
 * A handle that names no window sends nothing and returns 0. */
MKII_PLATFORM_API intptr_t MkiiSendMessage(uint32_t window, uint32_t message, uint32_t wparam, const char* text);

/* Delivers every message waiting for the windows of the calling thread, then runs the
 * toolkit hook when one is installed; returns at once when nothing waits. */
MKII_PLATFORM_API void MkiiPumpMessages(void);

/* A toolkit's own event processing (a GUI event loop step), run by every pump; NULL removes it.
 * Returns the hook it replaces, so a caller can put it back. */
typedef void (*MkiiPumpHook)(void);
MKII_PLATFORM_API MkiiPumpHook MkiiSetPumpHook(MkiiPumpHook hook);

#ifdef __cplusplus
}
#endif

#endif
