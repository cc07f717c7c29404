# Cross-compiling the backend for x86_64 Windows with Debian's mingw-w64;
# programs the build runs (the model generator) run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
# Compiles go through ccache where it is installed (Debian's ccache wraps
# the native compilers only).
find_program(TORMAVEN_CCACHE ccache)
if(TORMAVEN_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${TORMAVEN_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${TORMAVEN_CCACHE}")
endif()
