#pragma once

// Pieces of the logging module that the crash handler and the tests reach into.
// Nothing else in the program should need this header.

#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "logging.h"
#include "logging_files.h"

namespace quorvane_downloader::logging {

// One formatted log line, newline included.
std::string format_line(TimePoint time, Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields);
inline std::string format_line(TimePoint time, Level level, std::string_view target, std::string_view message,
                               std::initializer_list<Field> fields) {
  return format_line(time, level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

// Writes a crash report straight into the current log file without waiting for
// the writer. Returns the log folder when the report was written and logging is
// still healthy; nothing when the writer is busy, broken or absent.
std::optional<std::filesystem::path> write_crash_report(std::string_view report);

// Makes panics and escaped exceptions go through the crash handler (crash.cpp).
void install_crash_handler();

namespace test_hooks {

// Forgets the process-wide subscriber and status so that a test can call init
// again. The old writer stays alive for whoever still holds it.
void reset();

// Holds the writer lock of the process-wide status from the calling thread
// until release_writer_lock; returns false when there is no writer.
bool hold_writer_lock();
void release_writer_lock();

}  // namespace test_hooks

}  // namespace quorvane_downloader::logging
