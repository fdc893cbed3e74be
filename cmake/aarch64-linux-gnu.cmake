# Cross build for 64-bit ARM Linux devices with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the device's libraries from Debian's arm64
# packages installed beside the host's (multiarch: /usr/lib/aarch64-linux-gnu).
# Installed with the SDK, so a plugin author's cross build is
#   cmake -S plugin -B build-arm64 --toolchain <sdk>/lib/cmake/VrxSdk/aarch64-linux-gnu.cmake \
#     -DCMAKE_PREFIX_PATH=<an aarch64 SDK prefix>
# Programs built here run on this machine under qemu-aarch64 (Debian's
# qemu-user), which CMake and CTest use as the emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The device's libraries and package files only; tools come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake /lib/x86_64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
