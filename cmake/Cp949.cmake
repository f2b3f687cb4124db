# The sources are UTF-8 with the room's Korean texts written out; the module
# speaks CP949. vesk_cp949_sources() hands the compiler a copy of each source
# in which every non-ASCII run is CP949 octal escapes (see tools/cp949_escape),
# so GCC and clang both produce the same bytes without any execution charset.
# Headers stay ASCII and are included from the source tree.

function(vesk_cp949_sources out_var)
  set(generated)
  foreach(source IN LISTS ARGN)
    get_filename_component(absolute "${source}" ABSOLUTE)
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${absolute}")
    set(output "${PROJECT_BINARY_DIR}/cp949/${relative}")
    get_filename_component(output_dir "${output}" DIRECTORY)
    add_custom_command(
      OUTPUT "${output}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_dir}"
      COMMAND cp949_escape --source "${absolute}" "${output}"
      DEPENDS "${absolute}" cp949_escape
      COMMENT "CP949 ${relative}"
      VERBATIM)
    list(APPEND generated "${output}")
  endforeach()
  set(${out_var} "${generated}" PARENT_SCOPE)
endfunction()

# Whole text files (the static site) converted to CP949 into dest_dir.
function(vesk_cp949_files target dest_dir)
  set(outputs)
  foreach(source IN LISTS ARGN)
    get_filename_component(absolute "${source}" ABSOLUTE)
    get_filename_component(name "${source}" NAME)
    set(output "${dest_dir}/${name}")
    add_custom_command(
      OUTPUT "${output}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${dest_dir}"
      COMMAND cp949_escape --text "${absolute}" "${output}"
      DEPENDS "${absolute}" cp949_escape
      COMMENT "CP949 site/${name}"
      VERBATIM)
    list(APPEND outputs "${output}")
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
