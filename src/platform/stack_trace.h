#pragma once

// The calls that led to the current point, for a crash report.

#include <string>

namespace quorvane_downloader::platform {

// One line a frame, numbered from the innermost, each "  <n>: " and the frame
// as the C library names it, C++ names made readable where possible.
std::string stack_trace();

// One frame as the C library names it, "binary(mangled+0x1f) [0x4011]", with a
// C++ name made readable; a frame without a name or with a C name as it is.
std::string readable_frame(const char* symbol);

}  // namespace quorvane_downloader::platform
