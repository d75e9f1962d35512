/*
 * Checks the text-level helpers for JSON strings by themselves: writing a quoted string, decoding
 * one escape, and encoding one character as UTF-8. The first two run through tables that pair an
 * input with its output or its refusal. The decoder pulls its bytes from a callback, so its test
 * also counts how many it took. The encoder works in a buffer lent by the caller, which is
 * inspected afterwards.
 */
#include "platform/json_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane_downloader::platform::json {
namespace {

using namespace std::string_view_literals;

TEST(JsonString, EscapesOnlyQuotesBackslashesAndControlCharactersAndRefusesWhatIsNotUtf8) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> written;  // nothing: not UTF-8
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain / text ~", R"("plain / text ~")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1F\0"sv, R"("\u0001\u001f\u0000")"},
      {"\x7F", "\"\x7F\""},
      {"\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC3", std::nullopt},               // cut short
      {"a\xFF", std::nullopt},              // no lead byte
      {"\xC0\x80", std::nullopt},           // overlong
      {"\xED\xA0\x80", std::nullopt},       // a surrogate
      {"\xF4\x90\x80\x80", std::nullopt},   // above U+10FFFF
      {"ok\xE2\x82", std::nullopt},         // cut short at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    std::string out;
    const bool written = append_string(out, c.text);
    EXPECT_EQ(written, c.written.has_value());
    // After a refusal the content of `out` is left unchecked, so callers should go by the returned
    // flag.
    if (c.written) {
      EXPECT_EQ(out, *c.written);
    }
  }
}

TEST(JsonEscape, DecodesEachEscapeJoinsSurrogatePairsAndStopsAtTheFirstWrongByte) {
  struct Case {
    std::string_view after_backslash;
    std::optional<std::string_view> decoded;  // nothing: `error`
    std::optional<EscapeError> error;
    // Bytes taken from the callback, counting the one that proved wrong; the end of the text adds
    // nothing.
    std::size_t consumed;
  };
  const Case cases[] = {
      {R"(")", R"(")", {}, 1},
      {R"(\)", R"(\)", {}, 1},
      {"/", "/", {}, 1},
      {"b", "\b", {}, 1},
      {"f", "\f", {}, 1},
      {"n", "\n", {}, 1},
      {"r", "\r", {}, 1},
      {"tail", "\t", {}, 1},
      {"u0041BC", "A", {}, 5},
      {"u0000", "\0"sv, {}, 5},
      {"u00e4", "\xC3\xA4", {}, 5},
      {"u20AC", "\xE2\x82\xAC", {}, 5},
      {"uFFFF", "\xEF\xBF\xBF", {}, 5},
      {R"(ud83d\ude00)", "\xF0\x9F\x98\x80", {}, 11},
      {R"(uD83D\uDE00)", "\xF0\x9F\x98\x80", {}, 11},
      {R"(udbff\udfff)", "\xF4\x8F\xBF\xBF", {}, 11},
      {"x", {}, EscapeError::UnknownEscape, 1},
      {"U0041", {}, EscapeError::UnknownEscape, 1},
      {"", {}, EscapeError::UnknownEscape, 0},
      {"u12G4", {}, EscapeError::InvalidHex, 4},
      {"u 041", {}, EscapeError::InvalidHex, 2},
      {"u12", {}, EscapeError::InvalidHex, 3},
      {"udc00", {}, EscapeError::LoneSurrogate, 5},
      {"ud800", {}, EscapeError::LoneSurrogate, 5},
      {"ud800x", {}, EscapeError::LoneSurrogate, 6},
      {R"(ud800\n)", {}, EscapeError::LoneSurrogate, 7},
      {R"(ud800\u0041)", {}, EscapeError::LoneSurrogate, 11},
      {R"(ud800\ud800)", {}, EscapeError::LoneSurrogate, 11},
      {R"(ud800\uzz00)", {}, EscapeError::InvalidHex, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.after_backslash)));
    std::size_t at = 0;
    const auto next = [&]() -> int {
      // The cast keeps a byte such as 0xFF apart from -1, which means the end where char is
      // signed.
      return at < c.after_backslash.size() ? static_cast<unsigned char>(c.after_backslash[at++]) : -1;
    };
    std::string out;
    EXPECT_EQ(decode_escape(next, out), c.error);
    // A failed escape must leave the output empty, even when its first half was a valid surrogate.
    EXPECT_EQ(out, c.decoded.value_or(""));
    EXPECT_EQ(at, c.consumed);
  }
}

// An escaped character of a password is encoded through a buffer of its own
// before it reaches the wiped output: that buffer keeps none of it, to its last byte.
TEST(JsonEscape, TheBufferACharacterIsEncodedThroughKeepsNothingOfIt) {
  // One character for each UTF-8 length, from one byte to four.
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'A', "A"}, {U'\u00E4', "\xC3\xA4"}, {U'\u20AC', "\xE2\x82\xAC"}, {U'\U0001F600', "\xF0\x9F\x98\x80"}};
  for (const auto& [scalar, encoded] : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(encoded)));
    char scratch[kMaxUtf8Length];
    // The filler is not zero, so the zeros found later must have been written by append_utf8, also
    // in the bytes that a short character such as A does not need.
    std::fill_n(scratch, sizeof scratch, '\x55');
    std::string out = "x";
    append_utf8(out, scalar, scratch);
    EXPECT_EQ(out, "x" + std::string(encoded));
    EXPECT_EQ(std::string_view(scratch, sizeof scratch), std::string(sizeof scratch, '\0'));
  }
}

}  // namespace
}  // namespace quorvane_downloader::platform::json
