#pragma once

#include <cstdio>
#include <string_view>

#include "logging.h"

namespace quorvane_downloader::ui {

// A line on standard output, flushed at once: prompts write to the terminal
// directly, so buffered text would otherwise show up after the next prompt.
inline void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A line on standard error.
inline void print_error_line(std::string_view text) { logging::write_stderr(text); }

}  // namespace quorvane_downloader::ui
