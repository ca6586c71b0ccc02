# SPDX-License-Identifier: BSD-2-Clause
# ARMv7-A with NEON, hard float, cross-compiled with Debian's toolchain and run
# under qemu-user, so that plain `ctest` runs every test under emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(CNR_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${CNR_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CNR_CROSS_TRIPLE}-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=neon -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=neon -mfloat-abi=hard")
# The loader searches the sysroot's /lib first: with Debian's multiarch
# packages for the target installed (bench-cross in scripts/deps.sh), it would
# otherwise take their libc, of another version than the sysroot's loader,
# from /lib/<triple>.
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-arm-static;-L;/usr/${CNR_CROSS_TRIPLE};-E;LD_LIBRARY_PATH=/lib")
# The cross sysroot, and the CMake packages of Debian's multiarch libraries
# for the target (e.g. libbenchmark-dev:armhf: config files in
# /usr/lib/<triple>/cmake, headers in /usr/include, which the cross compiler
# searches last).
set(CMAKE_FIND_ROOT_PATH /usr/${CNR_CROSS_TRIPLE} /usr/lib/${CNR_CROSS_TRIPLE}/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
