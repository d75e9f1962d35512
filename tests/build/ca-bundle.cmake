# Run as: cmake -DSOURCE_DIR=<checkout> -DWORK_DIR=<scratch folder> -P ca-bundle.cmake
# The bundle is the certificates' bytes joined, whatever they contain: CMake's
# @...@, ${...} and list separators are text here. An unchanged bundle is not
# written again, so that it does not make the program link again.
include("${SOURCE_DIR}/cmake/ca-bundle.cmake")
set(data "${SOURCE_DIR}/tests/data/ca-bundle")
set(bundle "${WORK_DIR}/ca-bundle.pem")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(expect_bundle expected what)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${bundle}" "${expected}"
    RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "${what}: ${bundle} is not byte for byte ${expected}")
  endif()
endfunction()

qvx_write_ca_bundle("${bundle}" "${data}/first.pem" "${data}/second.pem")
expect_bundle("${data}/joined.pem" "first write")

# An old time on the bundle shows whether the next call wrote it.
execute_process(COMMAND touch -d "2001-02-03 04:05:06" "${bundle}" RESULT_VARIABLE touch_failed)
if(touch_failed)
  message(FATAL_ERROR "could not set the bundle's time")
endif()
qvx_write_ca_bundle("${bundle}" "${data}/first.pem" "${data}/second.pem")
file(TIMESTAMP "${bundle}" stamp "%Y" UTC)
if(NOT stamp STREQUAL "2001")
  message(FATAL_ERROR "an unchanged bundle was written again")
endif()

qvx_write_ca_bundle("${bundle}" "${data}/first.pem")
expect_bundle("${data}/first.pem" "a changed bundle")
