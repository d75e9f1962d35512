#pragma once

// What the front end prints outside prompts: lines, error lines, the log hint.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/translation.h"

namespace quorvane_downloader::ui {

// A line on standard output, flushed at once: prompts write to the terminal
// directly, so buffered text would otherwise show up after the next prompt.
inline void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A line on standard error.
inline void print_error_line(std::string_view text) { platform::write_stderr_line(text); }

inline constexpr std::string_view kLogHint = platform::translatable("More details are available in {folder}.");

// The line that tells where the log of this run is.
std::string log_hint_line(const std::filesystem::path& folder);

// Prints where the log is, when there is a healthy log folder; nothing otherwise.
void print_log_hint();

}  // namespace quorvane_downloader::ui
