# Flags of the sanitized configuration (QVX_SANITIZE, QVX_FUZZ).

# The flags below are clang's; the compiler is the one CMake was given.
foreach(language C CXX)
  if(NOT CMAKE_${language}_COMPILER_ID STREQUAL "Clang" OR CMAKE_${language}_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR
      "QVX_SANITIZE and QVX_FUZZ need clang 16 or newer, but the ${language} compiler is "
      "${CMAKE_${language}_COMPILER_ID} ${CMAKE_${language}_COMPILER_VERSION} (${CMAKE_${language}_COMPILER}). "
      "Configure a fresh build folder with -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 "
      "-DCMAKE_ASM_COMPILER=clang-16 (scripts/sanitize-build does; clang-16 and libclang-rt-16-dev).")
  endif()
endforeach()

# libstdc++ 12 offers std::expected only to a compiler that announces full
# C++20 concepts; clang 16 implements what the library uses but announces an
# older value, so the library's check is answered for it.
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L;-Wno-macro-redefined>")

# Every report stops the process, so that a UBSan finding fails a test or a
# fuzz run instead of scrolling past.
set(qvx_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
if(QVX_FUZZ)
  # Coverage for libFuzzer in everything the fuzz targets link; the test
  # binaries link the same library, and the ASan runtime answers the coverage
  # hooks for them.
  list(APPEND qvx_sanitizers -fsanitize=fuzzer-no-link)
endif()
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${qvx_sanitizers}>")
add_link_options(-fsanitize=address,undefined)
