#pragma once

// The calls that led to the current point, for a crash report.

#include <string>

namespace quorvane_downloader::platform {

// One line a frame, numbered from the innermost, each "  <n>: " and the frame
// as the C library names it, C++ names made readable where possible.
std::string stack_trace();

}  // namespace quorvane_downloader::platform
