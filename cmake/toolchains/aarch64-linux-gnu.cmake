# SPDX-License-Identifier: BSD-2-Clause
# AArch64, cross-compiled with Debian's toolchain and run
# under qemu-user, so that plain `ctest` runs every test under emulation.
# The compiler is clang, as in the Android NDK, so that the code measured and
# tested here is what an arm64-v8a build gets (GCC schedules the filter's
# vector step into about a third more instructions and more cycles); it links
# with the GCC cross toolchain's libraries and linker.
# CNR_AARCH64_GCC=ON builds with aarch64-linux-gnu-gcc instead.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CNR_CROSS_TRIPLE aarch64-linux-gnu)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CNR_AARCH64_GCC)
if(CNR_AARCH64_GCC)
  set(CMAKE_C_COMPILER ${CNR_CROSS_TRIPLE}-gcc)
  set(CMAKE_CXX_COMPILER ${CNR_CROSS_TRIPLE}-g++)
else()
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER_TARGET ${CNR_CROSS_TRIPLE})
  set(CMAKE_CXX_COMPILER_TARGET ${CNR_CROSS_TRIPLE})
endif()
# The loader searches the sysroot's /lib first: with Debian's multiarch
# packages for the target installed (bench-cross in scripts/deps.sh), it would
# otherwise take their libc, of another version than the sysroot's loader,
# from /lib/<triple>.
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-aarch64-static;-L;/usr/${CNR_CROSS_TRIPLE};-E;LD_LIBRARY_PATH=/lib")
# The cross sysroot, and the CMake packages of Debian's multiarch libraries
# for the target (e.g. libbenchmark-dev:arm64: config files in
# /usr/lib/<triple>/cmake, headers in /usr/include, which the cross compiler
# searches last).
set(CMAKE_FIND_ROOT_PATH /usr/${CNR_CROSS_TRIPLE} /usr/lib/${CNR_CROSS_TRIPLE}/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
