# SPDX-License-Identifier: GPL-3.0-or-later
# 32-bit Windows with Debian's MinGW-w64: the posix-threads compilers (the win32-threads ones
# lack std::thread and std::mutex), linked statically so that the binaries import only
# system DLLs. Programs run at build and test time go through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(MKII_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${MKII_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MKII_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MKII_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${MKII_MINGW_PREFIX}-objdump)
set(CMAKE_STRIP ${MKII_MINGW_PREFIX}-strip)  # the package ships stripped binaries

set(CMAKE_FIND_ROOT_PATH /usr/${MKII_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(MKII_WINE wine)
if(MKII_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MKII_WINE})
endif()

# pkg-config must not offer the build machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${CMAKE_FIND_ROOT_PATH}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
