#pragma once

// The log file writer behind its lock: the one place that appends to the log.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/fd.h"

namespace quorvane_downloader::logging {

// Opens today's file for appending, creating it and its folders when missing.
std::expected<platform::UniqueFd, std::error_code> open_appender(const std::filesystem::path& folder,
                                                                 std::chrono::year_month_day date);

// A mutex that can tell "busy" from "free" without blocking and that remembers
// an exception escaping while it was held: after that the writer's state is not
// trusted any more and every later write is dropped.
class WriterLock {
 public:
  enum class Result { Acquired, Busy, Poisoned };

  Result lock();
  Result try_lock();
  void unlock(bool poison);

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  bool poisoned_ = false;
};

// Appends whole lines, switching files when the UTC day changes. The first
// failure sets the shared flag and warns once on standard error.
class HealthWriter {
 public:
  HealthWriter(platform::UniqueFd file, std::filesystem::path folder, std::chrono::year_month_day date,
               std::shared_ptr<std::atomic<bool>> failed);

  // A failure is reported and the bytes are lost.
  bool write(std::string_view bytes);

 private:
  // Sets the shared flag, warns the first time; always false, for write to return.
  bool report_failure();

  platform::UniqueFd file_;
  std::filesystem::path folder_;
  std::chrono::year_month_day date_;
  std::shared_ptr<std::atomic<bool>> failed_;
  bool warned_ = false;
  // Looked up when the writer is made: the warning may come from the crash
  // handler's last write, where nothing more should be asked of the catalogue.
  std::string_view stopped_warning_;
};

// What the subscriber writes to: the health writer behind its lock.
struct SharedWriter {
  explicit SharedWriter(HealthWriter health_writer) : writer(std::move(health_writer)) {}
  WriterLock lock;
  HealthWriter writer;
};

// Holds the writer lock for one operation; an exception leaving the scope poisons it.
class WriterAccess {
 public:
  enum class Mode { Wait, DoNotWait };
  WriterAccess(SharedWriter& shared, Mode mode);
  ~WriterAccess();
  WriterAccess(const WriterAccess&) = delete;
  WriterAccess& operator=(const WriterAccess&) = delete;

  WriterLock::Result result() const { return result_; }
  HealthWriter& writer() { return shared_.writer; }

 private:
  SharedWriter& shared_;
  int exceptions_;
  WriterLock::Result result_;
};

}  // namespace quorvane_downloader::logging
