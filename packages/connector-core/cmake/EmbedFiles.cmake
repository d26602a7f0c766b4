# zelvo_embed_files(<target> NAME <name> NAMESPACE <c++ namespace> FILES <symbol> <path> ... [OPTIONAL <symbol> <path> ...])
#
# Carries files in the program byte for byte: at build time each file becomes a
# `util::EmbeddedFile` constant <symbol> in a generated <name>.hpp/<name>.cpp,
# compiled into <target>. The step reruns when a file changes. A file listed
# after OPTIONAL may be missing; its constant then says so (`found` false)
# instead of failing the build.
set(ZELVO_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files_run.cmake)

function(zelvo_embed_files target)
  cmake_parse_arguments(PARSE_ARGV 1 EMBED "" "NAME;NAMESPACE" "FILES;OPTIONAL")
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(out_cpp ${out_dir}/${EMBED_NAME}.cpp)
  set(out_hpp ${out_dir}/${EMBED_NAME}.hpp)
  set(entries "")
  set(depends ${ZELVO_EMBED_SCRIPT})
  foreach(kind FILES OPTIONAL)
    set(pairs ${EMBED_${kind}})
    list(LENGTH pairs count)
    math(EXPR last "${count} - 1")
    if(count GREATER 0)
      foreach(i RANGE 0 ${last} 2)
        math(EXPR j "${i} + 1")
        list(GET pairs ${i} symbol)
        list(GET pairs ${j} path)
        if(EXISTS ${path})
          list(APPEND depends ${path})
        elseif(kind STREQUAL "FILES")
          message(FATAL_ERROR "zelvo_embed_files: ${path} does not exist")
        else()
          # Configure again once the file appears, so the build picks it up.
          get_filename_component(parent ${path} DIRECTORY)
          while(NOT EXISTS ${parent})
            get_filename_component(parent ${parent} DIRECTORY)
          endwhile()
          set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${parent})
        endif()
        list(APPEND entries "${symbol}=${path}")
      endforeach()
    endif()
  endforeach()
  string(REPLACE ";" "|" entries_arg "${entries}")
  add_custom_command(
    OUTPUT ${out_cpp} ${out_hpp}
    COMMAND ${CMAKE_COMMAND} -DOUT_CPP=${out_cpp} -DOUT_HPP=${out_hpp} -DNAMESPACE=${EMBED_NAMESPACE}
            -DHEADER_NAME=${EMBED_NAME}.hpp "-DENTRIES=${entries_arg}" -P ${ZELVO_EMBED_SCRIPT}
    DEPENDS ${depends}
    COMMENT "Embedding ${EMBED_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp} ${out_hpp})
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
