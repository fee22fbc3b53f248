# The Windows program, cross-built with mingw-w64 (scripts/build-windows.sh, cmake/mingw.cmake):
# the same layers as the Linux build (cmake/layers.cmake) over the Windows platform layer
# (src/platform/windows/), the headless agent lumivane45.exe, the agent with its desktop shell
# (src/shell/win32/, desktop/lumivane45.exe), the set-up tool lumivane-admin.exe, and the fixture
# libraries and tests that run them under wine.
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)

# cpp-httplib's single-file header from Debian's source package (cached by build-windows.sh),
# with OpenSSL.
add_library(lumivane_httplib INTERFACE)
target_include_directories(lumivane_httplib SYSTEM INTERFACE ${LUMIVANE_HTTPLIB_DIR})
# The listen queue as long as kListenBacklog (src/platform/sockets.h): on Windows a second listen
# cannot lengthen it.
target_compile_definitions(lumivane_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_LISTEN_BACKLOG=128)
target_link_libraries(lumivane_httplib INTERFACE OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32)

# The Windows platform layer, with the profile reader shared with Linux.
set(LUMIVANE_PLATFORM_SOURCES
    windows/clock.cpp windows/files.cpp windows/instance_lock.cpp windows/key_storage.cpp windows/library.cpp
    windows/machine.cpp windows/paths.cpp windows/process.cpp windows/sealed_copy.cpp windows/signals.cpp library_slots.cpp
    windows/sockets.cpp windows/wide.cpp
    profile.cpp)
set(LUMIVANE_PLATFORM_LINK Threads::Threads shell32 advapi32 iphlpapi ncrypt ws2_32)
set(LUMIVANE_HTTPLIB lumivane_httplib)
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

# The agent without a desktop shell: it serves until a console control event (Ctrl+C, the
# console closed, logoff) and runs the expiry pass when its named timer event is set.
add_executable(lumivane45 src/shell/headless_main.cpp)
target_link_libraries(lumivane45 PRIVATE lumivane_shell)

# The desktop shell in plain Win32 and the agent's GUI program with it.
add_subdirectory(src/shell/win32)

include(CTest)
if(BUILD_TESTING)
  include(${PROJECT_SOURCE_DIR}/tests/windows.cmake)
endif()
