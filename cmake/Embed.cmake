# vml_embed_tree(TARGET <library> SYMBOL <name> BASE_DIR <dir> FILES <file>... [DEPENDS <target>...])
#
# Compiles FILES into TARGET as a read-only file tree, reachable through
#   const vmledger::platform::embed::Tree& vmledger::embedded::<SYMBOL>();
# (declare it in a header of your own). Each file's tree path is its path relative to BASE_DIR;
# every file must lie below BASE_DIR. The tree's source is generated at build time, so FILES may
# be outputs of custom commands of the same directory; name the targets producing files elsewhere
# in DEPENDS. It is regenerated whenever a file, a DEPENDS target or the generator changes.
function(vml_embed_tree)
  cmake_parse_arguments(E "" "TARGET;SYMBOL;BASE_DIR" "FILES;DEPENDS" ${ARGN})
  if(E_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vml_embed_tree: unknown arguments ${E_UNPARSED_ARGUMENTS}")
  endif()
  foreach(required TARGET SYMBOL BASE_DIR)
    if(NOT E_${required})
      message(FATAL_ERROR "vml_embed_tree: ${required} is required")
    endif()
  endforeach()
  if(NOT TARGET vml_embed_gen)
    message(FATAL_ERROR "vml_embed_tree: platform/embed must be added before ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()

  cmake_path(ABSOLUTE_PATH E_BASE_DIR NORMALIZE)
  set(pairs)
  foreach(file IN LISTS E_FILES)
    cmake_path(ABSOLUTE_PATH file NORMALIZE)
    cmake_path(RELATIVE_PATH file BASE_DIRECTORY "${E_BASE_DIR}" OUTPUT_VARIABLE tree_path)
    if(tree_path STREQUAL "" OR tree_path MATCHES "^\\.\\./" OR tree_path STREQUAL ".."
       OR IS_ABSOLUTE "${tree_path}")
      message(FATAL_ERROR "vml_embed_tree: ${file} is not below ${E_BASE_DIR}")
    endif()
    list(APPEND pairs "${tree_path}" "${file}")
    list(APPEND inputs "${file}")
  endforeach()
  list(LENGTH E_FILES count)

  set(output "${CMAKE_CURRENT_BINARY_DIR}/${E_SYMBOL}_tree.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND vml_embed_gen "${output}" "${E_SYMBOL}" ${pairs}
    DEPENDS vml_embed_gen ${inputs} ${E_DEPENDS}
    COMMENT "Embedding ${count} files as vmledger::embedded::${E_SYMBOL}()"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE "${output}")
  target_link_libraries(${E_TARGET} PUBLIC vml_platform_embed)
endfunction()
