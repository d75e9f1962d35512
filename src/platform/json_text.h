#pragma once

// JSON strings (RFC 8259) for the readers and writers we keep by hand: what a
// writer escapes and what a reader's escapes stand for. The output is any type
// with append(std::string_view), so that a password can go straight into wiped
// memory and never pass through a buffer of its own here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/ascii.h"
#include "platform/secret_text.h"
#include "platform/utf8.h"

namespace quorvane_downloader::platform::json {

// Bytes that stand in a JSON string as they are, within the ASCII range.
constexpr bool is_plain_ascii(unsigned char byte) { return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\'; }

// Appends `text` as a JSON string, quotes included: only the quotation mark, the
// backslash and control characters escaped, the rest as it is. False when `text`
// is not UTF-8; what was appended up to there is then of no use.
template <class Out>
bool append_string(Out& out, std::string_view text) {
  static constexpr std::string_view kHexDigits = "0123456789abcdef";
  out.append("\"");
  while (!text.empty()) {
    std::size_t run = 0;
    while (run < text.size() && is_plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
    if (run > 0) {
      out.append(text.substr(0, run));
      text.remove_prefix(run);
      continue;
    }
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte >= 0x80) {
      const Utf8Scalar scalar = decode_utf8_step(text);
      if (!scalar.valid) return false;
      out.append(text.substr(0, scalar.length));
      text.remove_prefix(scalar.length);
      continue;
    }
    text.remove_prefix(1);
    switch (byte) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0x0F]};
        out.append(std::string_view(escape, sizeof escape));
      }
    }
  }
  out.append("\"");
  return true;
}

enum class EscapeError {
  UnknownEscape,   // a backslash before anything but the escapes JSON has
  InvalidHex,      // \u not followed by four hexadecimal digits
  LoneSurrogate,   // half of a surrogate pair, or one that is not followed by its other half
};

// Appends the UTF-8 encoding of `scalar` to `out` through `scratch`, which is
// wiped after it: the character may be one of a password. decode_escape
// encodes every escaped character through it, with a buffer of its own.
template <class Out>
void append_utf8(Out& out, char32_t scalar, char (&scratch)[kMaxUtf8Length]) {
  out.append(std::string_view(scratch, encode_utf8(scalar, scratch)));
  wipe(scratch, sizeof scratch);
}

// Decodes one escape whose backslash has been taken, reading the rest of it
// through `next` (the next byte as an unsigned value, or a negative one at the
// end) and appending the UTF-8 it stands for to `out`. A surrogate pair written
// as two escapes is one character. On failure `next` has been called up to and
// including the first byte that is wrong.
template <class Next, class Out>
std::optional<EscapeError> decode_escape(Next&& next, Out& out) {
  switch (next()) {
    case '"': out.append("\""); return std::nullopt;
    case '\\': out.append("\\"); return std::nullopt;
    case '/': out.append("/"); return std::nullopt;
    case 'b': out.append("\b"); return std::nullopt;
    case 'f': out.append("\f"); return std::nullopt;
    case 'n': out.append("\n"); return std::nullopt;
    case 'r': out.append("\r"); return std::nullopt;
    case 't': out.append("\t"); return std::nullopt;
    case 'u': break;
    default: return EscapeError::UnknownEscape;
  }
  const auto hex4 = [&]() -> std::optional<std::uint32_t> {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = next();
      const int digit = c < 0 ? -1 : ascii::hex_value(static_cast<char32_t>(c));
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  };
  const auto high = hex4();
  if (!high) return EscapeError::InvalidHex;
  char32_t scalar = *high;
  if (*high >= 0xDC00 && *high <= 0xDFFF) return EscapeError::LoneSurrogate;
  if (*high >= 0xD800 && *high <= 0xDBFF) {
    if (next() != '\\' || next() != 'u') return EscapeError::LoneSurrogate;
    const auto low = hex4();
    if (!low) return EscapeError::InvalidHex;
    if (*low < 0xDC00 || *low > 0xDFFF) return EscapeError::LoneSurrogate;
    scalar = 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00);
  }
  char bytes[kMaxUtf8Length];
  append_utf8(out, scalar, bytes);
  return std::nullopt;
}

}  // namespace quorvane_downloader::platform::json
