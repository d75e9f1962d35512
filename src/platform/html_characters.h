#pragma once

// gumbo turns every raw control character (U+0001-U+0008, U+000B, U+000E-U+001F,
// U+007F-U+009F) and every noncharacter into U+FFFD, where the HTML standard only
// reports a parse error and keeps the character. Before parsing, each such
// character is replaced by a code point of a reserved private-use block that gumbo
// passes through untouched; afterwards every text and attribute handed out is
// mapped back. Genuine characters of the block are escaped on the way in, so the
// mapping is exact. NUL keeps the parser's own (standard) handling. Malformed
// UTF-8 (never in a decoded page) becomes U+FFFD on the way in.
//
// Not for use outside src/platform.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_downloader::platform::html {

enum class Shielding { Unchanged, Shielded, Unrepresentable };

struct ShieldedText {
  Shielding outcome;
  std::string text;  // the text to parse when outcome is Shielded
};

// The text gumbo should parse. Unchanged: `utf8` itself will do (the usual case).
// Unrepresentable: the page names a code point of the reserved block by a numeric
// character reference, which the parser would resolve into something the mapping
// back could not tell from a shielded character, or names a number beyond U+10FFFF,
// which the parser may resolve into a wrong character or into bytes that are not UTF-8.
ShieldedText shield_characters(std::string_view utf8);

// Maps shielded characters in `text` back, in place (the result is never longer),
// and returns the new length.
std::size_t unshield_characters(char* text, std::size_t length);

}  // namespace quorvane_downloader::platform::html
