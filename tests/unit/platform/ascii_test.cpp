/*
 * Checks two ASCII helpers, a digit reader with a minimum and maximum length and a visible-text
 * test, against literal inputs paired with their expected results.
 */
#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace quorvane_downloader::platform::ascii {
namespace {

TEST(AsciiDigits, ReadsOnlyDigitsWithinTheAllowedLength) {
  struct Case {
    std::string_view text;
    std::size_t min_digits;
    std::size_t max_digits;
    std::optional<unsigned> expected;
  };
  // Ten digits give no value even where max_digits is 10, while nine nines still parse.
  const Case cases[] = {
      {"0", 1, 1, 0u},          {"2024", 4, 4, 2024u},     {"007", 1, 3, 7u},
      {"999999999", 1, 9, 999999999u},
      {"12", 3, 4, std::nullopt}, {"12345", 1, 4, std::nullopt}, {"1234567890", 1, 10, std::nullopt},
      {"+1", 1, 2, std::nullopt}, {"-1", 1, 2, std::nullopt},   {" 1", 1, 2, std::nullopt},
      {"1a", 1, 2, std::nullopt}, {"\xD9\xA1", 1, 2, std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_digits(c.text, c.min_digits, c.max_digits), c.expected);
  }
}

TEST(AsciiVisibleText, AllowsPrintableAsciiAndTabOnly) {
  EXPECT_TRUE(is_visible_text("application/pdf;\tname=\"a b~\""));
  EXPECT_TRUE(is_visible_text(""));
  // The explicit length 3 keeps the NUL inside the view; a plain literal would end at "a" and
  // count as visible.
  for (const std::string_view text : {std::string_view("a\nb"), std::string_view("a\rb"), std::string_view("a\0b", 3), std::string_view("a\x7F"), std::string_view("caf\xC3\xA9")}) {
    EXPECT_FALSE(is_visible_text(text));
  }
  EXPECT_TRUE(is_visible(' '));
  // Tab passes in the text check above but not as a single character.
  EXPECT_FALSE(is_visible('\t'));
}

}  // namespace
}  // namespace quorvane_downloader::platform::ascii
