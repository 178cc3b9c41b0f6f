# Cross toolchain for the 32-bit Windows DLL: Debian's MinGW-w64 i686 compilers
# (package g++-mingw-w64-i686). Use with
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TERVIN_MINGW_PREFIX i686-w64-mingw32)

# Debian installs a win32-threads and a posix-threads flavour of each compiler;
# the posix one is needed for the full C++20 standard library.
find_program(CMAKE_C_COMPILER NAMES ${TERVIN_MINGW_PREFIX}-gcc-posix ${TERVIN_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${TERVIN_MINGW_PREFIX}-g++-posix ${TERVIN_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TERVIN_MINGW_PREFIX}-windres)
find_program(CMAKE_AR NAMES ${TERVIN_MINGW_PREFIX}-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES ${TERVIN_MINGW_PREFIX}-ranlib REQUIRED)
find_program(CMAKE_DLLTOOL NAMES ${TERVIN_MINGW_PREFIX}-dlltool REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${TERVIN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)


# Plain x87 arithmetic keeps intermediates in 80 bits, so results would depend
# on where the compiler spills registers. SSE2 rounds every operation to a
# 64-bit double and gives the same bits as the 64-bit builds. (Doubles are
# still returned in the x87 register, as the i686 stdcall convention wants.)
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
