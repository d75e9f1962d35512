/*
 * Checks that dates are written as ISO text, that parsing reads this text back to the same date,
 * and that other spellings and impossible days give no value.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/date.h"

namespace quorvane_downloader::platform {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

Date ymd(int y, unsigned m, unsigned d) { return Date{year{y}, month{m}, day{d}}; }

TEST(IsoDate, FormatsWithFourDigitYearAndTwoDigitMonthAndDay) {
  EXPECT_EQ(format_iso_date(ymd(2024, 3, 5)), "2024-03-05");
  // The year is padded to four digits; a minus sign, as in the next but one case, is not counted
  // among them.
  EXPECT_EQ(format_iso_date(ymd(987, 12, 31)), "0987-12-31");
  EXPECT_EQ(format_iso_date(ymd(12345, 1, 1)), "12345-01-01");
  EXPECT_EQ(format_iso_date(ymd(-44, 3, 15)), "-0044-03-15");
}

TEST(IsoDate, ParsesWhatItFormats) {
  for (Date date : {ymd(2024, 2, 29), ymd(1, 1, 1), ymd(0, 6, 30), ymd(-44, 3, 15), ymd(32767, 12, 31)}) {
    EXPECT_EQ(parse_iso_date(format_iso_date(date)), date) << format_iso_date(date);
  }
}

TEST(IsoDate, RejectsEverythingButTheExactFormOfAnExistingDay) {
  // 32768 is one past the largest std::chrono::year. 67560 is 65536 + 2024, so a year cut to 16
  // bits before the range check would pass as 2024.
  for (const char* text : {"", "2024-13-01", "2024-02-30", "2023-02-29", "2024-00-10", "2024-01-00",
                           "2024-1-05", "2024-01-5", "24-01-05", "02024-01-05", " 2024-01-05",
                           "2024-01-05 ", "2024-01-05T00:00", "2024/01/05", "+2024-01-05", "-0000-01-01",
                           "2024-01-0x", "20a4-01-05", "32768-01-01", "67560-01-01", "123456-01-01",
                           "2024-01-05\n"}) {
    EXPECT_EQ(parse_iso_date(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(IsoDate, FormatsYearWithoutPadding) {
  EXPECT_EQ(format_year(year{2023}), "2023");
  EXPECT_EQ(format_year(year{7}), "7");
  EXPECT_EQ(format_year(year{-7}), "-7");
}

}  // namespace
}  // namespace quorvane_downloader::platform
