# Builds the installer's package resource from the connector bundle the same
# build made: a gzip tar of "Applications/<bundle name>/..." holding the bundle
# with its program's debugging sections removed and its desktop entry pointing at
# the installed location, /Applications.
# cmake -DCONNECTOR_BUNDLE=<bundle> -DSTAGE=<scratch folder> -DPAYLOAD=<file> [-DSTRIP=<objcopy-compatible strip>] -P make_payload.cmake
foreach(required CONNECTOR_BUNDLE STAGE PAYLOAD)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "make_payload.cmake needs -D${required}=...")
  endif()
endforeach()

cmake_path(GET CONNECTOR_BUNDLE FILENAME bundle_name)
set(staged "${STAGE}/Applications/${bundle_name}")
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}/Applications")
file(COPY "${CONNECTOR_BUNDLE}/" DESTINATION "${staged}" USE_SOURCE_PERMISSIONS)

file(GLOB programs "${staged}/Contents/MacOS/*")
if(STRIP)
  foreach(program ${programs})
    execute_process(COMMAND "${STRIP}" --strip-debug "${program}" RESULT_VARIABLE stripped)
    if(NOT stripped EQUAL 0)
      message(FATAL_ERROR "couldn't strip ${program}")
    endif()
  endforeach()
endif()

# The build's desktop entry names the build tree; the installed one names /Applications.
# Only the entry's own group is rewritten: the groups after it (its Quit action)
# run other commands, which stay as they are.
set(installed "/Applications/${bundle_name}/Contents")
file(GLOB entries "${staged}/Contents/Resources/*.desktop")
foreach(entry ${entries})
  file(READ "${entry}" text)
  string(FIND "${text}" "\n[" later_groups)
  if(later_groups EQUAL -1)
    set(later "")
  else()
    string(SUBSTRING "${text}" ${later_groups} -1 later)
    string(SUBSTRING "${text}" 0 ${later_groups} text)
  endif()
  string(REGEX REPLACE "\nExec=[^\n]*" "\nExec=\"${installed}/MacOS/drevon-connector\" %u" text "${text}")
  string(REGEX REPLACE "\nIcon=[^\n]*" "\nIcon=${installed}/Resources/icons/tray-icon.png" text "${text}")
  file(WRITE "${entry}" "${text}${later}")
endforeach()

get_filename_component(payload_dir "${PAYLOAD}" DIRECTORY)
file(MAKE_DIRECTORY "${payload_dir}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar czf "${PAYLOAD}.part" Applications
  WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "couldn't pack ${PAYLOAD}")
endif()
file(RENAME "${PAYLOAD}.part" "${PAYLOAD}")
file(REMOVE_RECURSE "${STAGE}")
