# Cross-compiling for 64-bit Windows with Debian's mingw-w64 GCC. The posix thread model is named
# explicitly: the win32 model (what the unsuffixed x86_64-w64-mingw32-g++ means when both are
# installed) has no std::mutex or std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VARNO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VARNO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARNO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VARNO_MINGW_PREFIX}-windres)

# Libraries and headers come from the mingw-w64 tree and from the prefixes given in
# CMAKE_FIND_ROOT_PATH (the cross-built dependencies); build tools still come from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VARNO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run by tests go through wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
