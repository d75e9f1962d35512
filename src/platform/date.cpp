/*
 * Turns calendar dates into text and back, and reads the current local day. Both formatters write
 * the minus sign themselves and pass the magnitude to one padding helper. The parser splits the
 * text from its end, where month and day have a fixed width. Invalid dates given to a formatter
 * trip an invariant, while bad text yields an empty result.
 */
#include "platform/date.h"

#include <time.h>

#include <array>
#include <charconv>
#include <cstddef>

#include "platform/ascii.h"
#include "platform/invariant.h"

namespace quorvane_downloader::platform {

namespace {

constexpr std::size_t kMinimumYearDigits = 4;
// std::chrono::year covers -32767 to 32767: never more than five digits.
constexpr std::size_t kMaximumYearDigits = 5;

// `width` is a minimum, not a limit: 7 at width 2 gives "07", while 12024 at width 4 keeps its
// five digits.
void append_padded(std::string& out, unsigned value, std::size_t width) {
  std::array<char, 16> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  invariant(ec == std::errc(), "a date field always fits its buffer");
  std::size_t length = static_cast<std::size_t>(end - digits.data());
  if (length < width) out.append(width - length, '0');
  out.append(digits.data(), length);
}

}  // namespace

std::string format_iso_date(Date date) {
  invariant(date.ok(), "only valid dates are formatted");
  std::string out;
  out.reserve(11);
  int year = static_cast<int>(date.year());
  if (year < 0) out.push_back('-');
  // The sign is already out, so the padding counts digits only: year -44 becomes "-0044".
  append_padded(out, static_cast<unsigned>(year < 0 ? -year : year), kMinimumYearDigits);
  out.push_back('-');
  append_padded(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  append_padded(out, static_cast<unsigned>(date.day()), 2);
  return out;
}

std::optional<Date> parse_iso_date(std::string_view text) {
  bool negative = false;
  if (text.starts_with('-')) {
    negative = true;
    text.remove_prefix(1);
  }
  // The year takes everything before the month and day: "-MM-DD" is 6 bytes.
  if (text.size() < kMinimumYearDigits + 6) return std::nullopt;
  // The size check above keeps this subtraction from wrapping. "12024-01-05" has 11 bytes, so the
  // year is "12024" and the tail "-01-05", with its dashes at 0 and 3.
  std::string_view year_text = text.substr(0, text.size() - 6);
  std::string_view tail = text.substr(year_text.size());
  const auto year_value = ascii::parse_digits(year_text, kMinimumYearDigits, kMaximumYearDigits);
  if (!year_value) return std::nullopt;
  // Only the canonical spelling: no zero padding beyond four digits.
  if (year_text.size() > kMinimumYearDigits && year_text.front() == '0') return std::nullopt;
  if (tail[0] != '-' || tail[3] != '-') return std::nullopt;
  std::string_view month_text = tail.substr(1, 2);
  std::string_view day_text = tail.substr(4, 2);
  const auto month = ascii::parse_digits(month_text, 2, 2);
  const auto day = ascii::parse_digits(day_text, 2, 2);
  if (!month || !day) return std::nullopt;

  int year = static_cast<int>(*year_value);
  // Checked before std::chrono::year, which keeps only a short.
  if (year > static_cast<int>(std::chrono::year::max())) return std::nullopt;
  if (negative) {
    if (year == 0) return std::nullopt;  // "-0000" is not how year 0 is written
    year = -year;
  }
  Date date{std::chrono::year{year}, std::chrono::month{*month}, std::chrono::day{*day}};
  // Only here are month 13 or February 30 rejected, since the constructors above accept them.
  if (!date.ok()) return std::nullopt;
  return date;
}

Date local_today() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  // `tm` counts years from 1900 and months from 0: March 2024 arrives as 124 and 2.
  return Date{std::chrono::year{local.tm_year + 1900}, std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
              std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

std::string format_year(std::chrono::year year) {
  invariant(year.ok(), "only valid years are formatted");
  int value = static_cast<int>(year);
  std::string out;
  if (value < 0) out.push_back('-');
  // Width 1 adds no padding, and year 0 still prints as "0".
  append_padded(out, static_cast<unsigned>(value < 0 ? -value : value), 1);
  return out;
}

}  // namespace quorvane_downloader::platform
