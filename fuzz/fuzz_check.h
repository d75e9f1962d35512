#pragma once

// What every fuzz target shares: a failed property aborts, so that libFuzzer
// keeps the input as a crash like any sanitizer report.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/utf8.h"

namespace quorvane_downloader::fuzz {

[[noreturn]] inline void fail(const char* property) {
  std::fprintf(stderr, "fuzz property failed: %s\n", property);
  std::abort();
}

inline void check(bool holds, const char* property) {
  if (!holds) fail(property);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before the first newline and the text after it; without a
// newline, nothing and the whole input.
inline std::pair<std::string_view, std::string_view> split_first_line(std::string_view text) {
  const std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return {{}, text};
  return {text.substr(0, newline), text.substr(newline + 1)};
}

inline bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const platform::Utf8Scalar scalar = platform::decode_utf8_scalar(text);
    if (!scalar.valid) return false;
    text.remove_prefix(scalar.length);
  }
  return true;
}

}  // namespace quorvane_downloader::fuzz
