#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_downloader {

// The program's calendar date: order dates, date ranges, history records.
using Date = std::chrono::year_month_day;

}  // namespace quorvane_downloader

namespace quorvane_downloader::platform {

// YYYY-MM-DD: the year with at least four digits (a leading "-" for years
// before year 0), month and day with two. `date` must be a valid date.
std::string format_iso_date(Date date);

// Reads exactly the form format_iso_date writes, nothing around it; nothing
// when the text is not of that form or names a day that does not exist
// (2024-02-30, 2024-13-01).
std::optional<Date> parse_iso_date(std::string_view text);

// Today on the calendar of the user's time zone.
Date local_today();

// The year as a plain decimal number, without leading zeros ("2024", "-5").
std::string format_year(std::chrono::year year);

}  // namespace quorvane_downloader::platform
