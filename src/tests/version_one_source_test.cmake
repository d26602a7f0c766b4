# A release changes the version on one line, project(... VERSION ...) in the top-level
# CMakeLists.txt; the program's built-in version, the bundle's Contents/version.txt and
# the page's script follow it. This configures the sources with that line changed,
# builds only the page, and finds the new version in all three.
#
# cmake -DSOURCE_DIR=<sources> -DWORK_DIR=<scratch folder> -DGENERATOR=<generator>
#       -DCXX_COMPILER=<compiler> -P version_one_source_test.cmake
#
# Nothing is copied: the scratch source folder holds the changed CMakeLists.txt and a
# link to each other entry of the real one.
foreach(name SOURCE_DIR WORK_DIR GENERATOR CXX_COMPILER)
  if(NOT ${name})
    message(FATAL_ERROR "${name} is not set")
  endif()
endforeach()

set(scratch_source "${WORK_DIR}/source")
set(scratch_build "${WORK_DIR}/build")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${scratch_source}")

file(READ "${SOURCE_DIR}/CMakeLists.txt" top_level)
string(REGEX MATCH "project\\(zelvo_connector VERSION ([0-9.]+)" project_line "${top_level}")
if(NOT project_line)
  message(FATAL_ERROR "CMakeLists.txt has no project(zelvo_connector VERSION ...) line")
endif()
# Another version of the same form: each part one more than the project's.
string(REPLACE "." ";" parts "${CMAKE_MATCH_1}")
set(new_parts "")
foreach(part IN LISTS parts)
  math(EXPR part "${part} + 1")
  list(APPEND new_parts ${part})
endforeach()
list(JOIN new_parts "." version)
string(REPLACE "${project_line}" "project(zelvo_connector VERSION ${version}" top_level "${top_level}")
file(WRITE "${scratch_source}/CMakeLists.txt" "${top_level}")

file(GLOB entries RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
list(REMOVE_ITEM entries CMakeLists.txt)
foreach(entry IN LISTS entries)
  file(CREATE_LINK "${SOURCE_DIR}/${entry}" "${scratch_source}/${entry}" SYMBOLIC)
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} of the scratch build with version ${version} failed (${status}):\n${output}")
  endif()
endfunction()
run(configuring "${CMAKE_COMMAND}" -S "${scratch_source}" -B "${scratch_build}" -G "${GENERATOR}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
run(building "${CMAKE_COMMAND}" --build "${scratch_build}" --target frontend-dist)

# expect(<what> <file> <text> [WHOLE]): the file holds the text (is exactly it, with WHOLE).
set(failures "")
function(expect what file wanted)
  if(NOT EXISTS "${file}")
    string(APPEND failures "\n${what}: ${file} is missing")
  else()
    file(READ "${file}" text)
    string(FIND "${text}" "${wanted}" at)
    if(at EQUAL -1 OR ("${ARGN}" STREQUAL "WHOLE" AND NOT text STREQUAL wanted))
      string(APPEND failures "\n${what}: ${file} holds\n${text}\nnot ${wanted}")
    endif()
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()
expect("the program's built-in version" "${scratch_build}/src/generated/app_version.hpp"
       "VERSION_TEXT = \"${version}\";")
expect("the bundle's version" "${scratch_build}/Zelvo Connector.app/Contents/version.txt" "${version}\n" WHOLE)
expect("the page's version" "${scratch_build}/frontend-dist/assets/index-DdGUEFJ3.js" "version: \"${version}\"")
if(failures)
  message(FATAL_ERROR "With the project's version set to ${version}:${failures}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "version ${version} reached the program, the bundle and the page")
