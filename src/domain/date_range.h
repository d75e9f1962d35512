#pragma once

// The orders each download command looks at, as a range of order dates.

#include <cstdint>
#include <expected>
#include <utility>

#include "platform/date.h"

namespace quorvane_downloader {

// A range the calendar cannot hold: its first or last day lies outside the
// years a date can represent.
struct DateRangeError {
  std::int32_t year = 0;  // the year whose range failed
  friend bool operator==(const DateRangeError&, const DateRangeError&) = default;
};

// The orders "Download new invoices" looks at: from January 1 of this year (of
// the previous year in January to March) through `today`; an error when that
// January 1 cannot be represented.
std::expected<std::pair<Date, Date>, DateRangeError> recent_date_range(Date today);

// January 1 to December 31 of `year`, or an error when the calendar cannot hold it.
std::expected<std::pair<Date, Date>, DateRangeError> calendar_year_range(std::int32_t year);

}  // namespace quorvane_downloader
