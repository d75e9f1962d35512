/*
 * Checks the text that the download step takes from the user and shows in the terminal. Year input
 * either becomes a number or one of two fixed messages. Invoice ids are cleaned and cut before
 * display, and the progress templates are rendered with real counts to compare the finished lines.
 */
#include "ui/downloads.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/progress.h"

namespace quorvane_downloader::ui {
namespace {

// Passed to parse_year as the upper limit, so the results do not depend on the day of the run:
// 2026 is accepted and 2027 refused.
constexpr std::int32_t kThisYear = 2026;

TEST(ParseYear, AcceptsAYearAndExplainsEverythingElse) {
  const std::string not_a_number = "Enter a calendar year as a number.";
  const std::string out_of_range = "Enter a year from 1 through 2026.";
  struct Case {
    std::string text;
    std::expected<std::int32_t, std::string> expected;
  };
  // The two messages split at the 32-bit range. 2147483647 can be read and is merely out of range,
  // while 2147483648 does not fit and counts as not a number.
  const Case cases[] = {
      {"2024", 2024},
      {"  2024\t", 2024},
      {"\u00a02024\u3000", 2024},  // Unicode white space is trimmed as well
      {"+2024", 2024},
      {"0002024", 2024},
      {"1", 1},
      {"2026", 2026},
      {"2024a", std::unexpected(not_a_number)},
      {"20 24", std::unexpected(not_a_number)},
      {"", std::unexpected(not_a_number)},
      {"   ", std::unexpected(not_a_number)},
      {"+", std::unexpected(not_a_number)},
      {"-", std::unexpected(not_a_number)},
      {"++2024", std::unexpected(not_a_number)},
      {"２０２４", std::unexpected(not_a_number)},  // only ASCII digits
      {"2147483648", std::unexpected(not_a_number)},
      {"-2147483649", std::unexpected(not_a_number)},
      {"99999999999999999999", std::unexpected(not_a_number)},
      {"2147483647", std::unexpected(out_of_range)},
      {"-2147483648", std::unexpected(out_of_range)},
      {"0", std::unexpected(out_of_range)},
      {"-0", std::unexpected(out_of_range)},
      {"-5", std::unexpected(out_of_range)},
      {"2027", std::unexpected(out_of_range)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_year(c.text, kThisYear), c.expected) << "text: \"" << c.text << "\"";
}

TEST(SafeInvoiceId, ShortensAndNeutralisesWhatTheTerminalWouldObey) {
  struct Case {
    std::string id;
    std::string shown;
  };
  const std::string fffd = "\uFFFD";
  // A replaced character still counts as one, and the ellipsis comes on top of the limit: 121
  // characters become 120 plus the ellipsis, while exactly 120 stay untouched. The row starting
  // with NUL gives its length, since a plain literal would end there.
  const Case cases[] = {
      {"R-2024-17", "R-2024-17"},
      {"", ""},
      {"a\nb", "a" + fffd + "b"},
      {"\x1b[2J", fffd + "[2J"},
      {std::string("\0\x1f\x7f", 3), fffd + fffd + fffd},
      {"\u0085x\u009f", fffd + "x" + fffd},  // C1 controls
      {"\u00a0äöü", "\u00a0äöü"},
      {"bad\xffutf8", "bad" + fffd + "utf8"},
      {std::string(120, 'x'), std::string(120, 'x')},
      {std::string(130, 'x'), std::string(120, 'x') + "…"},
      {std::string(121, 'x'), std::string(120, 'x') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_invoice_id(c.id), c.shown) << ::testing::PrintToString(c.id);

  // Characters, not bytes, are counted.
  std::string umlauts;
  // Each ä takes two bytes, so this is 242 bytes; a limit of 120 bytes would keep only 60
  // characters.
  for (int i = 0; i < 121; ++i) umlauts += "ä";
  std::string expected;
  for (int i = 0; i < 120; ++i) expected += "ä";
  EXPECT_EQ(safe_invoice_id(umlauts), expected + "…");
}

TEST(ProgressDisplays, ShowTheirTextsAroundTheCounts) {
  // The bar itself is drawn with colour sequences; only what follows it is compared.
  const auto after_bar = [](std::string line) { return line.substr(line.rfind("\x1b[0m") + 4); };
  EXPECT_EQ(platform::render_progress(kDiscoverySpinnerTemplate, 0, 0, "*"), "* Listing orders\u2026");
  // The text begins after the last colour reset, whose four bytes (escape, bracket, 0, m) are
  // skipped by the + 4.
  EXPECT_EQ(after_bar(platform::render_progress(kDiscoveryBarTemplate, 2, 7, {})),
            " Collecting invoice download links \u2014 2/7 orders");
  // A total of zero must still render as a count.
  EXPECT_EQ(after_bar(platform::render_progress(kDownloadBarTemplate, 0, 0, {})), " 0/0 downloading");
}

}  // namespace
}  // namespace quorvane_downloader::ui
