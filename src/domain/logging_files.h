#pragma once

// The log's files: the clock that dates them, their names and which are kept.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvane_downloader::logging {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kLogFilePrefix = "qvx-invoice-downloader.";
inline constexpr std::string_view kLogFileSuffix = ".log";

// The logging clock: the system's, unless a test replaced it.
TimePoint now();

// The UTC date of a moment, and as "2025-03-01".
std::chrono::year_month_day utc_date(TimePoint time);
std::string date_text(std::chrono::year_month_day date);

// "qvx-invoice-downloader.2025-03-01.log" for that UTC date.
std::string log_file_name(std::chrono::year_month_day date);

// Deletes all dated log files but today's and the six newest earlier ones.
// Anything that is not a regular file with a real date in its name is left alone.
std::expected<void, std::error_code> retain_application_logs(const std::filesystem::path& folder,
                                                             std::chrono::year_month_day today);

namespace test_hooks {

// Replaces the UTC clock of the logging module; nullptr restores the real one.
using Clock = TimePoint (*)();
void set_clock(Clock clock);

}  // namespace test_hooks

}  // namespace quorvane_downloader::logging
