# Cross build for 32-bit Windows with the MinGW-w64 posix-thread toolchain.
# Test programs run under Wine through the cross-compiling emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QERN_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QERN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QERN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QERN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QERN_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QERN_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(QERN_OBJDUMP ${QERN_MINGW_TRIPLE}-objdump CACHE STRING
    "objdump that reads the PE images")

# Headers and libraries come from the MinGW sysroot only; programs (code
# generators, test tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QERN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every .exe the build runs (gtest discovery, ctest) goes through Wine
# (wine-test.sh: wine-run.sh, once more after a crash of Wine itself).
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../scripts/lib/wine-test.sh)
