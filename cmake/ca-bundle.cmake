# The root certificates fixed into the binary: the given PEM files joined by a
# line break, copied byte for byte (a certificate's text is nothing to
# substitute in) and written only when they changed, so that an unchanged
# bundle rebuilds nothing.
function(qvx_write_ca_bundle output first_source)
  file(READ "${first_source}" text)
  foreach(source ${ARGN})
    file(READ "${source}" more)
    string(APPEND text "\n${more}")
  endforeach()
  set(written "")
  if(EXISTS "${output}")
    file(READ "${output}" written)
  endif()
  if(NOT EXISTS "${output}" OR NOT written STREQUAL text)
    file(WRITE "${output}" "${text}")
  endif()
endfunction()
