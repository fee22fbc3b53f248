# The Windows tests (included by cmake/windows.cmake): Debian's GoogleTest sources built with the
# cross compiler, the fixture component libraries as Windows DLLs, and the tests of what the
# Windows build has so far. They run under wine64 (CMAKE_CROSSCOMPILING_EMULATOR, see
# scripts/wine-run.sh), one CTest test per executable: each wine start costs about a second.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(target gtest gtest_main gmock gmock_main)
  # GoogleTest's own sources are not held to the project's warning flags.
  set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS -w)
endforeach()

# Fixture DLLs named like the real files. A library built for Windows with standard-call exports
# and no .def file exports "_Name@bytes", the name the agent looks up second; the .def file made
# here from the export list gives exactly those names and no plain ones, so the tests see the
# decorated-name lookup work with real libraries. (On i686 the compiler's own symbol is
# "Name@bytes"; on x86_64, which has one convention, it is the plain name.)
add_custom_target(lumivane_fixtures)
set(fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/fixtures)

function(lumivane_add_windows_fixture file exports)
  string(MAKE_C_IDENTIFIER "${file}" id)
  file(STRINGS ${PROJECT_SOURCE_DIR}/tests/fixtures/${exports} lines REGEX "FIXTURE_(NUMBER|TEXT)\\(")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fixtures/${exports})
  foreach(variant standard missing)
    set(def "EXPORTS\n")
    foreach(line IN LISTS lines)
      if(variant STREQUAL "missing" AND line MATCHES "FIXTURE_OMISSIBLE\\(")
        continue()
      endif()
      string(REGEX MATCH "FIXTURE_(NUMBER|TEXT)\\(([A-Za-z0-9_]+)([^)]*)\\)" match "${line}")
      set(name ${CMAKE_MATCH_2})
      string(REGEX REPLACE "[^,]" "" commas "${CMAKE_MATCH_3}")
      string(LENGTH "${commas}" arguments)
      math(EXPR bytes "4 * ${arguments}")
      if(LUMIVANE_MINGW_ARCH STREQUAL "i686")
        string(APPEND def "    _${name}@${bytes} = ${name}@${bytes}\n")
      else()
        string(APPEND def "    _${name}@${bytes} = ${name}\n")
      endif()
    endforeach()
    set(def_file ${CMAKE_CURRENT_BINARY_DIR}/fixture_defs/${id}_${variant}.def)
    file(CONFIGURE OUTPUT ${def_file} CONTENT "${def}")

    set(target fixture_${id}_${variant})
    add_library(${target} MODULE ${PROJECT_SOURCE_DIR}/tests/fixtures/fixture_library.cpp ${def_file})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fixtures ${PROJECT_SOURCE_DIR}/src)
    # The log file is opened not to be inherited, as O_CLOEXEC does elsewhere.
    target_compile_definitions(${target} PRIVATE LUMIVANE_FIXTURE_EXPORTS="${exports}" O_CLOEXEC=_O_NOINHERIT)
    set(out ${fixture_dir})
    if(variant STREQUAL "missing")
      target_compile_definitions(${target} PRIVATE LUMIVANE_FIXTURE_OMIT)
      set(out ${fixture_dir}/missing)
    endif()
    set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX "" OUTPUT_NAME "${file}"
                          LIBRARY_OUTPUT_DIRECTORY ${out})
    add_dependencies(lumivane_fixtures ${target})
  endforeach()
endfunction()

lumivane_add_windows_fixture(VESKCapiATL.dll capi_exports.inc)
lumivane_add_windows_fixture(VESKPkcs11ATL.dll pkcs11_exports.inc)
lumivane_add_windows_fixture(VESKCARD.dll card_exports.inc)
lumivane_add_windows_fixture(VESKATM.dll atm_exports.inc)

# A program that prints its arguments and one variable, for the process tests.
add_executable(echo_arguments ${PROJECT_SOURCE_DIR}/tests/platform/windows/echo_arguments.cpp)
target_link_options(echo_arguments PRIVATE -municode)

add_executable(test_windows_components
  ${PROJECT_SOURCE_DIR}/tests/components/binding_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/components/windows/library_load_test.cpp)
target_include_directories(test_windows_components PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/components)
target_compile_definitions(test_windows_components PRIVATE LUMIVANE_FIXTURE_DIR="${fixture_dir}"
  LUMIVANE_MISSING_FIXTURE_DIR="${fixture_dir}/missing")
target_link_libraries(test_windows_components PRIVATE lumivane_components GTest::gtest_main)
add_dependencies(test_windows_components lumivane_fixtures)

add_executable(test_windows_platform
  ${PROJECT_SOURCE_DIR}/tests/platform/windows/peer_lookup_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/platform/windows/platform_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/platform/windows/root_store_test.cpp)
target_include_directories(test_windows_platform PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(test_windows_platform PRIVATE LUMIVANE_ECHO_ARGUMENTS="$<TARGET_FILE:echo_arguments>")
target_link_libraries(test_windows_platform PRIVATE lumivane_platform GTest::gtest_main ws2_32 iphlpapi)
add_dependencies(test_windows_platform echo_arguments)

add_executable(test_windows_common ${PROJECT_SOURCE_DIR}/tests/common/text_test.cpp)
target_link_libraries(test_windows_common PRIVATE lumivane_common GTest::gtest_main)

# Device keys: the key-store logic against the in-memory store, the key formats, and NCrypt itself.
add_executable(test_windows_tpm
  ${PROJECT_SOURCE_DIR}/tests/tpm/key_formats_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/tpm/system_keys_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/tpm/windows/device_identity_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/tpm/windows/key_storage_test.cpp)
target_include_directories(test_windows_tpm PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(test_windows_tpm PRIVATE lumivane_tpm GTest::gtest_main)

add_executable(test_windows_web ${PROJECT_SOURCE_DIR}/tests/web/windows/tls_test.cpp)
target_link_libraries(test_windows_web PRIVATE lumivane_platform lumivane_httplib GTest::gtest_main)

# The programs' manifest and version resource, read back under wine; their headers (large address
# awareness) read by the toolchain's objdump, which the 32-bit build runs too.
add_executable(test_windows_resources ${PROJECT_SOURCE_DIR}/tests/packaging/windows/program_resources_test.cpp)
target_compile_definitions(test_windows_resources PRIVATE LUMIVANE_AGENT_EXE="$<TARGET_FILE:lumivane45>"
  LUMIVANE_DESKTOP_EXE="$<TARGET_FILE:lumivane45_desktop>" LUMIVANE_ADMIN_EXE="$<TARGET_FILE:lumivane-admin>")
target_link_libraries(test_windows_resources PRIVATE lumivane_app GTest::gtest_main version)
add_dependencies(test_windows_resources lumivane45 lumivane45_desktop lumivane-admin)
add_test(NAME windows_program_headers
         COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/windows_program_headers_test.sh ${LUMIVANE_MINGW_TRIPLE}-objdump
                 $<TARGET_FILE:lumivane45> $<TARGET_FILE:lumivane45_desktop> $<TARGET_FILE:lumivane-admin>)
set_tests_properties(windows_program_headers PROPERTIES LABELS windows TIMEOUT 60)

# The agent end to end: the staged program folder (stage/, made by the windows_stage test from this
# build's lumivane45.exe, lumivane-admin.exe under wine and the fixture DLLs), copied and started
# by each test.
add_executable(test_windows_e2e ${PROJECT_SOURCE_DIR}/tests/e2e/windows/agent_test.cpp)
target_compile_definitions(test_windows_e2e PRIVATE LUMIVANE_WINDOWS_STAGE="${CMAKE_BINARY_DIR}/stage")
target_include_directories(test_windows_e2e PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(test_windows_e2e PRIVATE lumivane_platform lumivane_httplib GTest::gtest_main)
add_dependencies(test_windows_e2e lumivane45 lumivane-admin lumivane_fixtures)

foreach(suite common components platform resources tpm web e2e)
  add_test(NAME windows_${suite} COMMAND test_windows_${suite})
  set_tests_properties(windows_${suite} PROPERTIES LABELS windows TIMEOUT 300)
endforeach()

# Whether the desktop is Traditional Chinese, under three locales: a program's locale is fixed
# when it starts (wine takes it from LC_ALL), so each is a run of its own.
function(lumivane_windows_locale_test locale expected)
  string(MAKE_C_IDENTIFIER "${locale}" id)
  add_test(NAME windows_locale_${id}
           COMMAND test_windows_platform --gtest_filter=MachineTest.TraditionalChineseDesktopFollowsTheUsersLocale)
  set_tests_properties(windows_locale_${id} PROPERTIES LABELS windows TIMEOUT 120
                       ENVIRONMENT "LC_ALL=${locale};LUMIVANE_EXPECT_DESKTOP=${expected}")
endfunction()
lumivane_windows_locale_test(zh_TW.UTF-8 zh-TW)
lumivane_windows_locale_test(en_US.UTF-8 other)
lumivane_windows_locale_test(zh_CN.UTF-8 other)

# Staging runs the Windows set-up tool, so only where wine runs this build's programs.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  add_test(NAME windows_stage
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/stage.sh --windows --fixtures --build-dir ${CMAKE_BINARY_DIR}
                   ${CMAKE_BINARY_DIR}/stage)
  set_tests_properties(windows_stage PROPERTIES LABELS windows TIMEOUT 300 FIXTURES_SETUP windows_stage)
  # The agent takes one lock per logon session, and the runs in the default wine prefix share one:
  # the agents of these two tests never run side by side.
  set_tests_properties(windows_e2e PROPERTIES FIXTURES_REQUIRED windows_stage RESOURCE_LOCK wine_agent_session)
  # The agent's stop by a console control event: SIGINT to the wine process arrives as Ctrl+C.
  add_test(NAME windows_console_stop
           COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/windows/console_stop.sh ${CMAKE_BINARY_DIR}/stage)
  set_tests_properties(windows_console_stop PROPERTIES LABELS windows TIMEOUT 300 FIXTURES_REQUIRED windows_stage
                       RESOURCE_LOCK wine_agent_session)
  # The installer made from the staged folder and signed with a throw-away key (programs,
  # uninstaller and installer), installed, used, updated and removed.
  set(signing ${CMAKE_BINARY_DIR}/test-signing)
  add_test(NAME windows_signing_key COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/make_signing_key.sh ${signing})
  set_tests_properties(windows_signing_key PROPERTIES LABELS windows TIMEOUT 60 FIXTURES_SETUP windows_signing_key)
  add_test(NAME windows_installer_make
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/make-installer.sh --test-build ${LUMIVANE_MINGW_ARCH} ${CMAKE_BINARY_DIR}/stage)
  set_tests_properties(windows_installer_make PROPERTIES LABELS windows TIMEOUT 300
                       ENVIRONMENT "LUMIVANE_SIGN_PKCS12=${signing}/signing.p12;LUMIVANE_SIGN_PASSWORD_FILE=${signing}/password.txt"
                       FIXTURES_REQUIRED "windows_stage;windows_signing_key" FIXTURES_SETUP windows_installer)
  add_test(NAME windows_installer
           COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/windows_installer_test.sh ${CMAKE_BINARY_DIR}/lumivane45-setup-${LUMIVANE_MINGW_ARCH}.exe
                   ${signing}/ca.pem)
  set_tests_properties(windows_installer PROPERTIES LABELS windows TIMEOUT 600 FIXTURES_REQUIRED windows_installer)
endif()

# The desktop shell: its plain rules, and its windows made from the program's resources and driven
# with messages. Wine draws them on an X server of the test's own.
add_executable(test_windows_shell
  ${PROJECT_SOURCE_DIR}/tests/shell/consent_texts_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/shell/win32/consent_windows_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/shell/win32/shell_rules_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/shell/win32/shell_windows_test.cpp)
target_link_libraries(test_windows_shell PRIVATE lumivane_shell_win32 GTest::gtest_main)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  add_test(NAME windows_shell COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-display-run.sh $<TARGET_FILE:test_windows_shell>)
  # The display tests share one wine prefix, whose processes each run ends: one at a time.
  set_tests_properties(windows_shell PROPERTIES LABELS windows TIMEOUT 300 RESOURCE_LOCK wine_display_prefix)
endif()

# The agent with the desktop shell, in a copy of the staged folder, on the shell tests' X server.
add_executable(test_windows_desktop ${PROJECT_SOURCE_DIR}/tests/e2e/windows/desktop_test.cpp)
target_compile_definitions(test_windows_desktop PRIVATE LUMIVANE_WINDOWS_STAGE="${CMAKE_BINARY_DIR}/stage"
  LUMIVANE_DESKTOP_PROGRAM="$<TARGET_FILE:lumivane45_desktop>")
target_include_directories(test_windows_desktop PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(test_windows_desktop PRIVATE lumivane_platform GTest::gtest_main ws2_32)
add_dependencies(test_windows_desktop lumivane45_desktop lumivane45 lumivane-admin lumivane_fixtures)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  add_test(NAME windows_desktop
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-display-run.sh $<TARGET_FILE:test_windows_desktop>)
  set_tests_properties(windows_desktop PROPERTIES LABELS windows TIMEOUT 300 FIXTURES_REQUIRED windows_stage
                       RESOURCE_LOCK wine_display_prefix)
endif()
