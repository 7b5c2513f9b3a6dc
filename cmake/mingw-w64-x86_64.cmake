# Cross build for 64-bit Windows with mingw-w64 (posix threads); the programs
# it makes run on this machine through Wine.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DQUILLMERE_DEPS_PREFIX=$(scripts/windows-deps.sh) ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(quillmere_target x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${quillmere_target}-gcc-posix)
set(CMAKE_CXX_COMPILER ${quillmere_target}-g++-posix)
set(CMAKE_RC_COMPILER ${quillmere_target}-windres)

# The static OpenSSL, libsodium, libcurl, GoogleTest and JSON headers.
if(NOT QUILLMERE_DEPS_PREFIX AND DEFINED ENV{QUILLMERE_DEPS_PREFIX})
  set(QUILLMERE_DEPS_PREFIX $ENV{QUILLMERE_DEPS_PREFIX})
endif()
set(QUILLMERE_DEPS_PREFIX "${QUILLMERE_DEPS_PREFIX}" CACHE PATH "Prefix made by scripts/windows-deps.sh")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLMERE_DEPS_PREFIX)

# Libraries and headers come from the target's tree only, never the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${quillmere_target} ${QUILLMERE_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs every Windows program through Wine (not on PATH on Debian).
find_program(QUILLMERE_WINE NAMES wine64 wine HINTS /usr/lib/wine NO_CACHE)
if(QUILLMERE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLMERE_WINE})
endif()
