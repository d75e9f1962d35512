/*
 * Checks that single UTF-8 scalars decode and encode as expected, and that the white-space test
 * matches ICU over the whole code space. The decoder is held against a table of literal byte
 * strings first. The encoder is then checked by feeding its output to that decoder, so its result
 * means little while the table fails.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

namespace quorvane_downloader::platform {
namespace {

TEST(Utf8, DecodesWellFormedSequencesAndRefusesEverythingElseOneByteAtATime) {
  struct Case {
    std::string bytes;
    char32_t value;
    std::size_t length;
    bool valid;
  };
  // Decoding reads one scalar from the front: C3 A4 followed by x gives length 2 and leaves the x.
  // Each refused row expects length 1, even where two bytes looked right, as in the cut-short E2
  // 80, so a caller advancing by length skips a single byte.
  const Case cases[] = {
      {"a", 'a', 1, true},
      {"\xC3\xA4x", 0xE4, 2, true},
      {"\xE2\x80\xA6", 0x2026, 3, true},
      {"\xF0\x9F\x99\x82", 0x1F642, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\x80", kReplacementScalar, 1, false},          // a continuation byte alone
      {"\xC0\x80", kReplacementScalar, 1, false},      // overlong NUL
      {"\xE0\x80\xAF", kReplacementScalar, 1, false},  // overlong slash
      {"\xED\xA0\x80", kReplacementScalar, 1, false},  // a surrogate
      {"\xF4\x90\x80\x80", kReplacementScalar, 1, false},  // above U+10FFFF
      {"\xE2\x80", kReplacementScalar, 1, false},      // cut short
      {"\xC3" "a", kReplacementScalar, 1, false},      // not followed by a continuation byte
  };
  for (const auto& c : cases) {
    const Utf8Scalar decoded = decode_utf8_scalar(c.bytes);
    EXPECT_EQ(decoded.value, c.value) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(decoded.length, c.length) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(decoded.valid, c.valid) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, EncodingGivesBackWhatDecodingRead) {
  // These scalars take 1, 2, 3, 4 and 4 bytes. Comparing the decoded length with the size of the
  // whole string shows that nothing extra was appended.
  for (char32_t scalar : {U'a', U'\u00e4', U'\u2026', U'\U0001F642', U'\U0010FFFF'}) {
    std::string bytes;
    append_utf8(bytes, scalar);
    const Utf8Scalar decoded = decode_utf8_scalar(bytes);
    EXPECT_TRUE(decoded.valid);
    EXPECT_EQ(decoded.value, scalar);
    EXPECT_EQ(decoded.length, bytes.size());
  }
}

// ICU knows the property; the table must agree with it on every code point.
TEST(Utf8, WhiteSpaceIsExactlyTheUnicodeProperty) {
  // The range includes the surrogates. The assertion ends the test at the first disagreement
  // instead of reporting each one.
  for (UChar32 code_point = 0; code_point <= 0x10FFFF; ++code_point) {
    ASSERT_EQ(is_white_space(static_cast<char32_t>(code_point)), static_cast<bool>(u_isUWhiteSpace(code_point)))
        << std::hex << code_point;
  }
}

}  // namespace
}  // namespace quorvane_downloader::platform
