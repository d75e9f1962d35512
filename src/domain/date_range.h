#pragma once

// The orders each download command looks at, as a range of order dates.

#include <cstdint>
#include <expected>
#include <utility>

#include "platform/date.h"
#include "portal/error.h"

namespace quorvane_downloader {

// The orders "Download new invoices" looks at: from January 1 of this year (of
// the previous year in January to March) through `today`. InvalidYear when that
// January 1 cannot be represented.
std::expected<std::pair<Date, Date>, VendorError> recent_date_range(Date today);

// January 1 to December 31 of `year`, or InvalidYear when the calendar cannot hold it.
std::expected<std::pair<Date, Date>, VendorError> calendar_year_range(std::int32_t year);

}  // namespace quorvane_downloader
