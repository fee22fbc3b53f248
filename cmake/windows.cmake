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
    windows/machine.cpp windows/paths.cpp windows/process.cpp windows/root_store.cpp windows/sealed_copy.cpp
    windows/signals.cpp library_slots.cpp
    windows/sockets.cpp windows/wide.cpp
    profile.cpp)
set(LUMIVANE_PLATFORM_LINK Threads::Threads shell32 advapi32 iphlpapi ncrypt ws2_32)
set(LUMIVANE_HTTPLIB lumivane_httplib)

# The 32-bit programs may use the upper 2 GB of address space a 64-bit Windows gives them.
if(LUMIVANE_MINGW_ARCH STREQUAL "i686")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -Wl,--large-address-aware")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

# Each program's manifest (resources/windows/lumivane.manifest, resource 1 of type 24: common
# controls 6, no elevation, Windows 7 to 11, DPI awareness per monitor) and version resource. The version
# is the settings' default product version (src/app/settings.cpp), so the file's Properties and
# GetAgentVersion of a fresh installation agree.
enable_language(RC)
file(STRINGS ${PROJECT_SOURCE_DIR}/src/app/settings.cpp version_line
     REGEX "\"StringFileInfo\", \"ProductVersion\", \"[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\"")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/app/settings.cpp)
if(NOT version_line MATCHES "\"([0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+)\"")
  message(FATAL_ERROR "no default ProductVersion in src/app/settings.cpp")
endif()
set(LUMIVANE_WINDOWS_VERSION ${CMAKE_MATCH_1})
# The product name the files' Properties show.
set(LUMIVANE_WINDOWS_PRODUCT "Lumivane agent" CACHE STRING "The product name of the Windows programs' version resource")
configure_file(${PROJECT_SOURCE_DIR}/resources/windows/lumivane.manifest
               ${PROJECT_BINARY_DIR}/resources/lumivane.manifest @ONLY)
function(lumivane_windows_program_resources target file_name description)
  set(manifest ${PROJECT_BINARY_DIR}/resources/lumivane.manifest)
  string(REPLACE "." "," version_commas "${LUMIVANE_WINDOWS_VERSION}")
  get_filename_component(internal_name "${file_name}" NAME_WE)
  set(rc ${PROJECT_BINARY_DIR}/resources/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/resources/windows/program.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${manifest})
endfunction()
lumivane_windows_program_resources(lumivane-admin lumivane-admin.exe "Lumivane agent set-up tool")

# The agent without a desktop shell: it serves until a console control event (Ctrl+C, the
# console closed, logoff) and runs the expiry pass when its named timer event is set.
add_executable(lumivane45 src/shell/agent_main.cpp)
target_link_libraries(lumivane45 PRIVATE lumivane_shell)
lumivane_windows_program_resources(lumivane45 lumivane45.exe "Lumivane agent")

# The desktop shell in plain Win32 and the agent's GUI program with it.
add_subdirectory(src/shell/win32)
lumivane_windows_program_resources(lumivane45_desktop lumivane45.exe "Lumivane agent")

include(CTest)
if(BUILD_TESTING)
  include(${PROJECT_SOURCE_DIR}/tests/windows.cmake)
endif()
