/*
 * Checks the two ways to get a first and last day, counted back from today or taken from a
 * calendar year, up to the edges where a year cannot be used and an error carrying that year comes
 * back.
 */
#include "date_range.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorvane_downloader {
namespace {

using namespace std::chrono;

// From January to March the range starts on 1 January of the year before, from April on 1 January
// of the same year: 31 March 2025 gives 2024, 1 April 2025 gives 2025.
TEST(RecentDateRangeTest, ReachesBackIntoThePreviousYearDuringTheFirstQuarter) {
  struct Case {
    Date today;
    Date start;
  };
  const std::vector<Case> cases = {
      {year{2025} / January / 1, year{2024} / January / 1},
      {year{2025} / March / 31, year{2024} / January / 1},
      {year{2025} / April / 1, year{2025} / January / 1},
      {year{2024} / December / 31, year{2024} / January / 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recent_date_range(c.today), (std::pair{c.start, c.today})) << platform::format_iso_date(c.today);
  }
  // The calendar ends at year -32767; the year before it cannot be represented.
  auto range = recent_date_range(year{-32767} / February / 1);
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error(), DateRangeError{-32768});
  // From April on the previous year is not needed, so even the lowest year has a range.
  EXPECT_EQ(recent_date_range(year{-32767} / April / 1), (std::pair{year{-32767} / January / 1, year{-32767} / April / 1}));
}

TEST(CalendarYearRangeTest, IsTheWholeYearOrARangeError) {
  struct Case {
    // Wider than the calendar's own year, so that 32768 can be passed in and refused instead of
    // wrapping.
    std::int32_t calendar_year;
    std::expected<std::pair<Date, Date>, DateRangeError> expected;
  };
  const std::vector<Case> cases = {
      {2024, std::pair{year{2024} / January / 1, year{2024} / December / 31}},
      {1, std::pair{year{1} / January / 1, year{1} / December / 31}},
      {32767, std::pair{year{32767} / January / 1, year{32767} / December / 31}},
      {0, std::unexpected(DateRangeError{0})},
      {-1, std::unexpected(DateRangeError{-1})},
      {32768, std::unexpected(DateRangeError{32768})},
  };
  for (const auto& c : cases) EXPECT_EQ(calendar_year_range(c.calendar_year), c.expected) << c.calendar_year;
}

}  // namespace
}  // namespace quorvane_downloader
