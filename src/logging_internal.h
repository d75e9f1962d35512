#pragma once

// Pieces of the logging module that the crash handler and the tests reach into.
// Nothing else in the program should need this header.

#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "logging.h"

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

// One formatted log line, newline included.
std::string format_line(TimePoint time, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);

// Deletes all dated log files but today's and the six newest earlier ones.
// Anything that is not a regular file with a real date in its name is left alone.
std::expected<void, std::error_code> retain_application_logs(const std::filesystem::path& folder,
                                                             std::chrono::year_month_day today);

// Writes a crash report straight into the current log file without waiting for
// the writer. Returns the log folder when the report was written and logging is
// still healthy; nothing when the writer is busy, broken or absent.
std::optional<std::filesystem::path> write_crash_report(std::string_view report);

// Makes panics and escaped exceptions go through the crash handler (crash.cpp).
void install_crash_handler();

namespace test_hooks {

// Replaces the UTC clock of the logging module; nullptr restores the real one.
using Clock = TimePoint (*)();
void set_clock(Clock clock);

// Forgets the process-wide subscriber and status so that a test can call init
// again. The old writer stays alive for whoever still holds it.
void reset();

// Holds the writer lock of the process-wide status from the calling thread
// until release_writer_lock; returns false when there is no writer.
bool hold_writer_lock();
void release_writer_lock();

}  // namespace test_hooks

}  // namespace quorvane_downloader::logging
