# The committed method reference is the tool's output: docs/methods.json and docs/methods.md
# against `lumivane-admin methods --json` and `--markdown`.
#   cmake -DADMIN=<lumivane-admin> -DDOCS=<source>/docs -P methods_docs_check.cmake
foreach(form json markdown)
  if(form STREQUAL "json")
    set(file ${DOCS}/methods.json)
  else()
    set(file ${DOCS}/methods.md)
  endif()
  execute_process(COMMAND ${ADMIN} methods --${form} OUTPUT_VARIABLE generated ERROR_VARIABLE problems
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "lumivane-admin methods --${form} failed (${status}):\n${problems}")
  endif()
  file(READ ${file} committed)
  if(NOT committed STREQUAL generated)
    message(FATAL_ERROR "${file} differs from `lumivane-admin methods --${form}`; regenerate both with "
                        "scripts/methods-reference.sh (BUILD_DIR=build) and commit them")
  endif()
endforeach()
