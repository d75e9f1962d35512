/*
 * Encodes scalars as UTF-8 and walks possibly malformed text one character at a time. The scanning
 * functions share one pattern: decode the front, judge the result, then advance by the reported
 * length. That length is at least 1 even for a bad byte, so the loops end on any input. The views
 * they return point into the caller's text, which must outlive them.
 */
#include "platform/utf8.h"

#include <algorithm>
#include <iterator>

namespace quorvane_downloader::platform {

namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kReplacementCharacter = "\uFFFD";

}  // namespace

void append_utf8(std::string& out, char32_t scalar) {
  char bytes[kMaxUtf8Length];
  out.append(bytes, encode_utf8(scalar, bytes));
}

Utf8Scalar decode_utf8_scalar(std::string_view text) {
  Utf8Scalar next = decode_utf8_step(text);
  // A truncated sequence would otherwise count as one unit: for E2 82 41 the step reports length
  // 2. Cut to 1, E2 and 82 each come back as their own invalid scalar before the 'A'.
  if (!next.valid) next.length = 1;
  return next;
}

bool is_control_character(char32_t scalar) { return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F); }

bool has_control_character(std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    const Utf8Scalar scalar = decode_utf8_scalar(rest);
    if (scalar.valid && is_control_character(scalar.value)) return true;
    rest.remove_prefix(scalar.length);
  }
  return false;
}

bool is_white_space(char32_t scalar) {
  // Every code point with the White_Space property (Unicode 15, PropList.txt).
  constexpr char32_t kWhiteSpace[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
                                      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return std::ranges::find(kWhiteSpace, scalar) != std::end(kWhiteSpace);
}

std::string_view skip_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto next = decode_utf8_scalar(text);
    if (!next.valid || !is_white_space(next.value)) break;
    text.remove_prefix(next.length);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  text = skip_white_space(text);
  // Scalars can only be told apart from the front, so remember where the last
  // non-white-space one ended.
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto next = decode_utf8_scalar(text.substr(at));
    at += next.length;
    // `at` is already past the scalar here, so for "a b " `end` goes 1, 3 and stays 3. Text of
    // white space only leaves it 0.
    if (!next.valid || !is_white_space(next.value)) end = at;
  }
  return text.substr(0, end);
}

std::string neutralized_prefix(std::string_view text, std::size_t max_characters) {
  std::string out;
  std::size_t characters = 0;
  while (!text.empty() && characters < max_characters) {
    const Utf8Scalar next = decode_utf8_scalar(text);
    if (!next.valid || is_control_character(next.value)) {
      out += kReplacementCharacter;
    } else {
      out += text.substr(0, next.length);
    }
    text.remove_prefix(next.length);
    ++characters;
  }
  // Text left over means the limit stopped the loop, so exactly `max_characters` characters get no
  // ellipsis, and a cut result is one character longer than the limit.
  if (!text.empty()) out += kEllipsis;
  return out;
}

}  // namespace quorvane_downloader::platform
