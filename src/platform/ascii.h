#pragma once

// ASCII helpers: case folding, comparison and trimming of protocol text, where
// only the ASCII letters have case and white space is a fixed set of bytes.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_downloader::platform::ascii {

// The white space sets the standards we follow name.
inline constexpr std::string_view kSpaceAndTab = " \t";
// WHATWG Fetch Standard, "HTTP whitespace".
inline constexpr std::string_view kHttpWhitespace = " \t\n\r";
// WHATWG Infra Standard, "ASCII whitespace".
inline constexpr std::string_view kWhitespace = "\t\n\f\r ";

constexpr bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_alpha(char32_t c) { return is_upper(c) || (c >= 'a' && c <= 'z'); }
constexpr bool is_alphanumeric(char32_t c) { return is_alpha(c) || is_digit(c); }
constexpr bool is_hex_digit(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The value of a hexadecimal digit, or -1 for any other character.
constexpr int hex_value(char32_t c) {
  if (is_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}
constexpr bool is_whitespace(char c) { return kWhitespace.find(c) != std::string_view::npos; }
// A printable ASCII character, space included.
constexpr bool is_visible(char c) { return c >= 0x20 && c <= 0x7E; }

// Only printable ASCII and tab: the bytes a header value may hold for its words to be trusted.
constexpr bool is_visible_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || is_visible(c); });
}

// The number `text` writes with `min_digits` to `max_digits` ASCII digits and
// nothing else; at most nine digits, so that it always fits.
constexpr std::optional<unsigned> parse_digits(std::string_view text, std::size_t min_digits, std::size_t max_digits) {
  if (text.size() < min_digits || text.size() > max_digits || text.size() > 9) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (!is_digit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

constexpr char to_lower(char c) { return is_upper(static_cast<unsigned char>(c)) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char32_t to_lower(char32_t c) { return is_upper(c) ? c + ('a' - 'A') : c; }

inline std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

// Equal but for the case of ASCII letters.
constexpr bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return to_lower(x) == to_lower(y); });
}

// `text` without the bytes of `set` at either end.
constexpr std::string_view trim(std::string_view text, std::string_view set) {
  const std::size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

}  // namespace quorvane_downloader::platform::ascii
