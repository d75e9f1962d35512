// The log file writer behind its lock: day switch, health check, append.

#include "logging_writer.h"

#include <exception>
#include <utility>

#include "logging_files.h"
#include "platform/files.h"
#include "platform/translation.h"

namespace quorvane_downloader::logging {

namespace fs = std::filesystem;
namespace chrono = std::chrono;

namespace {

constexpr std::string_view kStoppedWarning = platform::translatable("Warning: application logging stopped working.");

}  // namespace

std::expected<platform::UniqueFd, std::error_code> open_appender(const fs::path& folder,
                                                                 chrono::year_month_day date) {
  // No rotation of its own: the writer switches days itself.
  if (auto created = platform::create_directory_with_parents(folder); !created) return std::unexpected(created.error());
  const fs::path path = folder / log_file_name(date);
  // Not blocking: a named pipe in the file's place must not hold the program.
  auto fd = platform::open_for_appending(path, platform::IfMissing::Create);
  if (!fd) return std::unexpected(fd.error());
  if (auto regular = platform::check_regular_file(fd->get()); !regular) return std::unexpected(regular.error());
  return fd;
}

WriterLock::Result WriterLock::lock() {
  std::unique_lock guard(mutex_);
  released_.wait(guard, [&] { return !held_; });
  if (poisoned_) return Result::Poisoned;
  held_ = true;
  return Result::Acquired;
}

WriterLock::Result WriterLock::try_lock() {
  std::unique_lock guard(mutex_, std::try_to_lock);
  if (!guard.owns_lock() || held_) return Result::Busy;
  if (poisoned_) return Result::Poisoned;
  held_ = true;
  return Result::Acquired;
}

void WriterLock::unlock(bool poison) {
  {
    std::lock_guard guard(mutex_);
    held_ = false;
    poisoned_ = poisoned_ || poison;
  }
  released_.notify_one();
}

HealthWriter::HealthWriter(platform::UniqueFd file, fs::path folder, chrono::year_month_day date,
                           std::shared_ptr<std::atomic<bool>> failed)
    : file_(std::move(file)),
      folder_(std::move(folder)),
      date_(date),
      failed_(std::move(failed)),
      stopped_warning_(platform::tr(kStoppedWarning)) {}

bool HealthWriter::write(std::string_view bytes) {
  const chrono::year_month_day today = utc_date(now());
  if (today != date_) {
    if (!retain_application_logs(folder_, today)) return report_failure();
    auto opened = open_appender(folder_, today);
    if (!opened) return report_failure();
    file_ = std::move(*opened);
    date_ = today;
  }
  // A deleted or moved file is not recreated behind the user's back: the
  // folder would look healthy while lines written before are gone.
  const fs::path path = folder_ / log_file_name(date_);
  if (!platform::open_for_appending(path, platform::IfMissing::Fail)) return report_failure();
  if (!platform::write_all(file_.get(), bytes)) return report_failure();
  return true;
}

bool HealthWriter::report_failure() {
  failed_->store(true);
  if (!warned_) {
    warned_ = true;
    platform::write_stderr_line(stopped_warning_);
  }
  return false;
}

WriterAccess::WriterAccess(SharedWriter& shared, Mode mode)
    : shared_(shared),
      exceptions_(std::uncaught_exceptions()),
      result_(mode == Mode::Wait ? shared.lock.lock() : shared.lock.try_lock()) {}

WriterAccess::~WriterAccess() {
  if (result_ == WriterLock::Result::Acquired) shared_.lock.unlock(std::uncaught_exceptions() > exceptions_);
}

}  // namespace quorvane_downloader::logging
