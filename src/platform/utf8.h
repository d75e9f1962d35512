#pragma once

// UTF-8 pieces that several modules need: building text from scalar values,
// stepping through text that may be malformed, and making outside text safe
// to show on the terminal or write into the log.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane_downloader::platform {

inline constexpr char32_t kReplacementScalar = 0xFFFD;

inline constexpr std::size_t kMaxUtf8Length = 4;

// Writes the UTF-8 form of one Unicode scalar value to `bytes`; returns its length.
constexpr std::size_t encode_utf8(char32_t scalar, char (&bytes)[kMaxUtf8Length]) {
  if (scalar < 0x80) {
    bytes[0] = static_cast<char>(scalar);
    return 1;
  }
  if (scalar < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (scalar >> 6));
    bytes[1] = static_cast<char>(0x80 | (scalar & 0x3F));
    return 2;
  }
  if (scalar < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (scalar >> 12));
    bytes[1] = static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (scalar & 0x3F));
    return 3;
  }
  bytes[0] = static_cast<char>(0xF0 | (scalar >> 18));
  bytes[1] = static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
  bytes[2] = static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
  bytes[3] = static_cast<char>(0x80 | (scalar & 0x3F));
  return 4;
}

// Appends the UTF-8 form of one Unicode scalar value.
void append_utf8(std::string& out, char32_t scalar);

// The scalar value at the front of `text` (which must not be empty) and how
// many bytes it takes. A byte that does not start a well-formed sequence
// (overlong forms, surrogates and values above U+10FFFF included) comes back
// alone as an invalid U+FFFD, so that nothing is silently dropped or merged.
struct Utf8Scalar {
  char32_t value;
  std::size_t length;
  bool valid;
};
Utf8Scalar decode_utf8_scalar(std::string_view text);

// The length a sequence starting with `lead` claims, or 0 for a byte that starts none.
inline std::size_t utf8_length_by_lead(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The length of the well-formed sequence that starts with `lead` followed by
// `second`, or 0 when these two cannot start one (the range of `second` depends
// on the lead: no overlong forms, no surrogates, nothing above U+10FFFF).
inline std::size_t utf8_sequence_length(unsigned char lead, unsigned char second) {
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (lead == 0xE0) lower = 0xA0;  // overlong
  if (lead == 0xED) upper = 0x9F;  // surrogates
  if (lead == 0xF0) lower = 0x90;  // overlong
  if (lead == 0xF4) upper = 0x8F;  // above U+10FFFF
  return second >= lower && second <= upper ? utf8_length_by_lead(lead) : 0;
}

constexpr bool is_utf8_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// WHATWG Encoding Standard, "utf-8-decoder", one step: like decode_utf8_scalar,
// but a malformed sequence is one invalid U+FFFD for its maximal subpart (the
// lead byte and the continuation bytes that were still acceptable), as a browser
// decodes it. Inline: page decoding calls it for every non-ASCII character.
inline Utf8Scalar decode_utf8_step(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  const std::size_t length = utf8_sequence_length(lead, text.size() > 1 ? byte(1) : 0);
  if (length == 0) return {kReplacementScalar, 1, false};
  char32_t value = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size() || !is_utf8_continuation(byte(i))) return {kReplacementScalar, i, false};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  return {value, length, true};
}

// U+0000 to U+001F and U+007F to U+009F: what a terminal may obey rather than show.
bool is_control_character(char32_t scalar);
// Whether `text` holds one; a malformed byte is none. Identifiers taken from
// the portal that go into links, file names and the log are refused with one.
bool has_control_character(std::string_view text);

// The Unicode White_Space property: ASCII white space, the no-break spaces, the
// typographic spaces and the line and paragraph separators.
bool is_white_space(char32_t scalar);

// `text` without White_Space characters at either end; malformed bytes are kept.
std::string_view trim_white_space(std::string_view text);
// `text` without White_Space characters at its start.
std::string_view skip_white_space(std::string_view text);

// The first `max_characters` characters of `text` with control characters and
// malformed bytes replaced by U+FFFD, and "…" when anything was cut off. Text
// from the portal passes through here before the terminal or the log sees it,
// so that it can neither move the cursor, split a log line, nor flood either.
std::string neutralized_prefix(std::string_view text, std::size_t max_characters);

}  // namespace quorvane_downloader::platform
