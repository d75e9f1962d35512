#include "platform/secret_text.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/url.h"

namespace quorvane_downloader::platform {
namespace {

// What must not compile: a secret that reaches a string, a stream or a
// formatter unasked is one that reaches a log line or the screen.
template <class T>
concept Streamable = requires(std::ostream& out, const T& value) { out << value; };
static_assert(!std::is_convertible_v<SecretText, std::string>);
static_assert(!std::is_convertible_v<SecretText, std::string_view>);
static_assert(!std::is_convertible_v<SecretText, const char*>);
static_assert(!Streamable<SecretText>);
static_assert(!fmt::is_formattable<SecretText>::value);

TEST(SecretText, HoldsWhatIsAppendedAcrossGrowthAndGivesItUpOnMove) {
  SecretText text;
  EXPECT_TRUE(text.empty());
  EXPECT_STREQ(text.c_str(), "");
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    const std::string piece = "p\xC3\xA4" + std::to_string(i);
    text.append(piece);
    expected += piece;
  }
  EXPECT_EQ(text.view(), expected);
  EXPECT_EQ(std::string(text.c_str()), expected);

  SecretText copy = text;
  EXPECT_EQ(copy, text);
  SecretText moved = std::move(text);
  EXPECT_EQ(moved.view(), expected);
  EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move): a moved-from text keeps nothing

  // Appending its own text while it grows reads the text before the old block is wiped.
  SecretText doubled("ab");
  std::string doubled_expected = "ab";
  for (int i = 0; i < 6; ++i) {
    doubled.append(doubled.view());
    doubled_expected += doubled_expected;
  }
  EXPECT_EQ(doubled.view(), doubled_expected);

  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_STREQ(moved.c_str(), "");
  moved.append("again");
  EXPECT_EQ(moved, "again");
}

// Clearing keeps the buffer for reuse: what it held goes, to the last character.
TEST(SecretText, ClearingWipesTheKeptBufferToItsLastCharacter) {
  constexpr std::string_view kPassword = "geheim-passwort";
  SecretText text(kPassword);
  const char* buffer = text.c_str();
  text.clear();
  ASSERT_EQ(text.c_str(), buffer) << "the buffer was not kept";
  EXPECT_EQ(std::string_view(buffer, kPassword.size()), std::string(kPassword.size(), '\0'));
}

TEST(SecretText, TheFormSerialiserForSecretsWritesWhatThePlainOneWrites) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kundenpasswort", "Qx7 Pfau&Mond=\"Geheim\"\xC2\xA7" "42+\\Tor"},
      {"a", ""},
      {"", ""},
      {"*-._~!'()", "%41 \t\r\n"},
      {"\xEF\xBB\xBF" "bom", "\xF0\x9F\x98\x80"},
      // Malformed UTF-8 is sent as the replacement character it decodes to.
      {"\xFF", "a\xE2\x82" "b\xC0\xAF\xED\xA0\x80"},
  };
  for (const auto& pair : cases) {
    SCOPED_TRACE(pair.first + "=" + pair.second);
    const std::pair<std::string_view, std::string_view> viewed{pair.first, pair.second};
    EXPECT_EQ(serialize_form_urlencoded_secret(std::span(&viewed, 1)), serialize_form_urlencoded(std::span(&pair, 1)));
  }
  const std::vector<std::pair<std::string, std::string>> all(cases.begin(), cases.end());
  std::vector<std::pair<std::string_view, std::string_view>> viewed(all.begin(), all.end());
  EXPECT_EQ(serialize_form_urlencoded_secret(viewed), serialize_form_urlencoded(all));
}

}  // namespace
}  // namespace quorvane_downloader::platform
