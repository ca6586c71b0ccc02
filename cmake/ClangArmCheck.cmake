# SPDX-License-Identifier: BSD-2-Clause
# Compiles every library source with clang for the two ARM ABIs with
# __ANDROID__ defined, as the NDK's compiler would see them (-fsyntax-only:
# no code is made). It catches what only clang refuses, such as a NEON lane
# number that is not a constant. The C library headers come from Debian's
# cross packages. With GCC_AARCH64 (a GCC for AArch64) the sources are also
# compiled with that compiler.
#   cmake -DCLANG=clang++ [-DGCC_AARCH64=aarch64-linux-gnu-g++] -DSOURCE_DIR=<project>
#         -DSOURCES="a.cpp;b.cpp" -P ClangArmCheck.cmake
cmake_policy(SET CMP0007 NEW)
set(abis
    "armv7a-linux-gnueabihf|arm-linux-gnueabihf|-mfpu=neon -mfloat-abi=hard"
    "aarch64-linux-gnu|aarch64-linux-gnu|")
set(failed 0)
foreach(abi ${abis})
  string(REPLACE "|" ";" parts "${abi}")
  list(GET parts 0 triple)
  list(GET parts 1 sysroot)
  list(GET parts 2 flags)
  separate_arguments(flags)
  foreach(source ${SOURCES})
    execute_process(
      COMMAND ${CLANG} --target=${triple} ${flags} -D__ANDROID__ -std=c++17 -O2 -fsyntax-only -Werror
              -I${SOURCE_DIR}/include -I${SOURCE_DIR}/src -I${SOURCE_DIR}/tune/src -isystem /usr/${sysroot}/include
              ${source}
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
      message("${triple}: ${source}:\n${out}")
      set(failed 1)
    endif()
  endforeach()
endforeach()
# The AArch64 build uses clang; GCC is the other compiler users have there
# (CNR_AARCH64_GCC in the toolchain file), so the sources must compile with it.
if(GCC_AARCH64)
  foreach(source ${SOURCES})
    execute_process(
      COMMAND ${GCC_AARCH64} -std=c++17 -O2 -fsyntax-only -Wall -Wextra -Werror -I${SOURCE_DIR}/include
              -I${SOURCE_DIR}/src -I${SOURCE_DIR}/tune/src ${source}
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
      message("${GCC_AARCH64}: ${source}:\n${out}")
      set(failed 1)
    endif()
  endforeach()
endif()
if(failed)
  message(FATAL_ERROR "a library source does not compile with clang for ARM, or with GCC for AArch64")
endif()
