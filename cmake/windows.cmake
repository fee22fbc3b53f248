# The Windows program, cross-built with mingw-w64 (scripts/build-windows.sh, cmake/mingw.cmake).
# Built so far: the shared helpers, the Windows platform layer (src/platform/windows/), the
# component binding and the desktop shell's windows (src/shell/win32/), with the fixture libraries
# and the tests that run them under wine. The
# layers above the platform (web, sessions, trust, tpm, the component modules, the shell and the
# admin tool) still make POSIX calls of their own and are left out of this build until they go
# through the platform layer.
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)

add_library(lumivane_common STATIC
  src/common/base64.cpp src/common/hex.cpp src/common/numbers.cpp src/common/random.cpp
  src/common/sha256.cpp src/common/text.cpp)
target_include_directories(lumivane_common PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(lumivane_common PUBLIC OpenSSL::Crypto)

# The facilities not ported yet are named in docs/windows.md: the peer owner of a connection
# (socketPeerOwner and its two ways, currentUserId) and Conversation; their declarations have no
# Windows definition.
add_library(lumivane_platform STATIC
  src/platform/windows/clock.cpp src/platform/windows/files.cpp src/platform/windows/instance_lock.cpp
  src/platform/windows/library.cpp src/platform/windows/machine.cpp src/platform/windows/paths.cpp
  src/platform/windows/process.cpp src/platform/windows/sealed_copy.cpp src/platform/windows/sockets.cpp
  src/platform/windows/wide.cpp
  src/platform/profile.cpp)
target_link_libraries(lumivane_platform PUBLIC lumivane_common Threads::Threads shell32 advapi32 iphlpapi ws2_32)

add_library(lumivane_binding STATIC src/components/binding.cpp)
target_link_libraries(lumivane_binding PUBLIC lumivane_platform)

# cpp-httplib's single-file header from Debian's source package (cached by build-windows.sh),
# with OpenSSL; the web layer will build on it.
add_library(lumivane_httplib INTERFACE)
target_include_directories(lumivane_httplib SYSTEM INTERFACE ${LUMIVANE_HTTPLIB_DIR})
target_compile_definitions(lumivane_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(lumivane_httplib INTERFACE OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32)

add_subdirectory(src/shell/win32)

include(CTest)
if(BUILD_TESTING)
  include(${PROJECT_SOURCE_DIR}/tests/windows.cmake)
endif()
