# Cross-compiling the Windows program with Debian's mingw-w64 (the posix-thread compilers, for
# std::thread). LUMIVANE_MINGW_ARCH is x86_64 (default) or i686. Programs and libraries are
# linked statically, so they need no DLL of the compiler's beside them.
if(NOT LUMIVANE_MINGW_ARCH)
  set(LUMIVANE_MINGW_ARCH x86_64)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMIVANE_MINGW_ARCH LUMIVANE_OPENSSL_ROOT)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${LUMIVANE_MINGW_ARCH})
set(LUMIVANE_MINGW_TRIPLE ${LUMIVANE_MINGW_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${LUMIVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMIVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMIVANE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LUMIVANE_MINGW_TRIPLE} ${LUMIVANE_OPENSSL_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# OpenSSL: the static libraries that scripts/build-windows.sh builds into its cache.
set(OPENSSL_ROOT_DIR ${LUMIVANE_OPENSSL_ROOT})
set(OPENSSL_USE_STATIC_LIBS TRUE)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests run under wine64; 32-bit programs need a 32-bit wine, which this machine's kernel cannot run.
if(LUMIVANE_MINGW_ARCH STREQUAL "x86_64")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
endif()
