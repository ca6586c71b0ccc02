# AArch64, cross-compiled with Debian's toolchain and run
# under qemu-user, so that plain `ctest` runs every test under emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CNR_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${CNR_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CNR_CROSS_TRIPLE}-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-aarch64-static;-L;/usr/${CNR_CROSS_TRIPLE}")
set(CMAKE_FIND_ROOT_PATH /usr/${CNR_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
