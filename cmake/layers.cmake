# The agent's layers, one static library each, for every platform: the top CMakeLists.txt (Linux)
# and cmake/windows.cmake include this file after naming what differs per platform:
#   LUMIVANE_PLATFORM_SOURCES  the platform layer's sources, relative to src/platform/
#   LUMIVANE_PLATFORM_LINK     what the platform layer links besides lumivane_common
#   LUMIVANE_HTTPLIB           the cpp-httplib target the web layer links
#
# One static library per layer, linked only downwards:
#   common < platform < app < trust < sessions < components, tpm, web < shell (composition root)
# A layer's include folder holds a single link, <layer> -> src/<layer>, so a source sees the folders
# of its own layer and of the layers it links, and an include of a layer above does not compile.
# No target has src/ itself on its include path.
function(lumivane_layer_folder layer out)
  set(folder ${PROJECT_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${folder})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${layer} ${folder}/${layer} SYMBOLIC)
  set(${out} ${folder} PARENT_SCOPE)
endfunction()

# lumivane_layer(<layer> SOURCES <files under src/<layer>/> LINK <libraries>): lumivane_<layer>.
function(lumivane_layer layer)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LINK")
  list(TRANSFORM arg_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/src/${layer}/)
  lumivane_layer_folder(${layer} folder)
  add_library(lumivane_${layer} STATIC ${arg_SOURCES})
  target_include_directories(lumivane_${layer} PUBLIC ${folder})
  target_link_libraries(lumivane_${layer} PUBLIC ${arg_LINK})
endfunction()

# Shared helpers and the platform layer: the component libraries under libraries/ link these two
# and nothing else of the agent.
lumivane_layer(common
  SOURCES base64.cpp hex.cpp numbers.cpp random.cpp sha256.cpp text.cpp
  LINK OpenSSL::Crypto)
lumivane_layer(platform
  SOURCES ${LUMIVANE_PLATFORM_SOURCES}
  LINK lumivane_common ${LUMIVANE_PLATFORM_LINK})
# Application services: settings, the install configuration, the logger.
lumivane_layer(app
  SOURCES install_config.cpp logger.cpp settings.cpp site_list.cpp
  LINK lumivane_platform)
lumivane_layer(trust
  SOURCES appended_signature.cpp component_files.cpp component_list_text.cpp component_list_writer.cpp file_digests.cpp
          file_signer.cpp key_files.cpp list_blocks.cpp local_credentials.cpp regular_file.cpp server_auth.cpp
  LINK lumivane_app OpenSSL::SSL OpenSSL::Crypto)
# Sessions and the command protocol's answer forms; generic over the module kinds it is given.
lumivane_layer(sessions
  SOURCES answers.cpp command_queue.cpp component_module.cpp consent_gate.cpp file_rules.cpp guess_throttle.cpp
          method_table.cpp miss_throttle.cpp module_kinds.cpp session_methods.cpp
          session_manager.cpp session_owner.cpp session_table.cpp
  LINK lumivane_trust lumivane_app)
lumivane_layer(components
  SOURCES binding.cpp command_arguments.cpp
          capi/capi_binding.cpp capi/capi_methods.cpp capi/capi_module.cpp
          card/atm_methods.cpp card/card_bindings.cpp card/card_methods.cpp card/card_modules.cpp
          pkcs11/default_pin.cpp pkcs11/pkcs11_binding.cpp pkcs11/pkcs11_methods.cpp pkcs11/pkcs11_module.cpp
  LINK lumivane_sessions)
lumivane_layer(tpm
  SOURCES device_identity.cpp device_key_files.cpp device_key_store.cpp key_formats.cpp key_provider.cpp system_keys.cpp
          tpm_module.cpp
  LINK lumivane_sessions)
lumivane_layer(web
  SOURCES command_parser.cpp connection_limits.cpp handlers.cpp https_service.cpp traffic_dump.cpp
  LINK lumivane_sessions ${LUMIVANE_HTTPLIB})
# The headless shell and composition root: it builds the module-kind registry and starts the
# agent. The desktop shells sit on top of it.
lumivane_layer(shell
  SOURCES consent_texts.cpp desktop_texts.cpp firefox_override.cpp firefox_profiles.cpp firefox_trust.cpp
          headless_agent.cpp info_options.cpp log_lines.cpp main_frame.cpp module_registry.cpp nss_trust.cpp
          root_trust.cpp user_folder.cpp
  LINK lumivane_web lumivane_components lumivane_tpm)
# The version that --version prints.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/shell/info_options.cpp PROPERTIES
  COMPILE_DEFINITIONS LUMIVANE_VERSION="${PROJECT_VERSION}")

# The set-up tool. It shares the Firefox CA nickname with the shell's trust set-up, so it links
# the headless shell too (only what it uses is taken from the static libraries).
lumivane_layer_folder(admin ADMIN_INCLUDE)
add_executable(lumivane-admin
  src/admin/admin_args.cpp src/admin/admin_main.cpp src/admin/chromium_trust.cpp src/admin/make_credentials.cpp
  src/admin/method_descriptions.cpp src/admin/method_reference.cpp src/admin/methods_command.cpp
  src/admin/root_trust.cpp src/admin/server_auth_commands.cpp src/admin/sign_component.cpp src/admin/sign_list.cpp
  src/admin/sites_command.cpp)
# Taking the CA out of the browsers again: through the Windows Root store and certutil there; on
# Linux with the per-user installation's status beside it.
if(WIN32)
  target_sources(lumivane-admin PRIVATE src/admin/untrust_nss.cpp)
else()
  target_sources(lumivane-admin PRIVATE src/admin/installed_folder.cpp src/admin/status.cpp src/admin/untrust.cpp)
endif()
target_include_directories(lumivane-admin PRIVATE ${ADMIN_INCLUDE})
target_link_libraries(lumivane-admin PRIVATE lumivane_trust lumivane_app lumivane_shell)
