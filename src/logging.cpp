// Logging's life: start, the health-checked writer behind its lock, events and crash reports.

#include "logging.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging_internal.h"
#include "paths.h"
#include "platform/fd.h"
#include "platform/utf8.h"

namespace quorvane_downloader::logging {

namespace fs = std::filesystem;
namespace chrono = std::chrono;

namespace {

constexpr std::string_view kRootTarget = "quorvane_downloader";
constexpr std::string_view kUnavailableWarning = "Warning: application logging is unavailable.";
constexpr std::string_view kStoppedWarning = "Warning: application logging stopped working.";
constexpr std::string_view kStartedMessage = "application started";
constexpr std::string_view kOperationFailedMessage = "operation failed";
constexpr std::string_view kVendorOperationFailedMessage = "vendor operation failed";
// Earlier dated files kept besides today's.
constexpr mode_t kLogFileMode = 0666;

// ---------------------------------------------------------------- clock

std::atomic<test_hooks::Clock> g_clock{nullptr};

TimePoint now() {
  const test_hooks::Clock clock = g_clock.load();
  return clock ? clock() : chrono::system_clock::now();
}




// ---------------------------------------------------------------- files

using platform::last_error;
using platform::UniqueFd;

// The appender: append mode, file and folders created when missing, no rotation
// of its own because the writer switches days itself.
std::expected<UniqueFd, std::error_code> open_appender(const fs::path& folder, chrono::year_month_day date) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(error);
  const fs::path path = folder / log_file_name(date);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

// ---------------------------------------------------------------- the writer

// A mutex that can tell "busy" from "free" without blocking and that remembers
// an exception escaping while it was held: after that the writer's state is not
// trusted any more and every later write is dropped.
class WriterLock {
 public:
  enum class Result { Acquired, Busy, Poisoned };

  Result lock() {
    std::unique_lock guard(mutex_);
    released_.wait(guard, [&] { return !held_; });
    if (poisoned_) return Result::Poisoned;
    held_ = true;
    return Result::Acquired;
  }

  Result try_lock() {
    std::unique_lock guard(mutex_, std::try_to_lock);
    if (!guard.owns_lock() || held_) return Result::Busy;
    if (poisoned_) return Result::Poisoned;
    held_ = true;
    return Result::Acquired;
  }

  void unlock(bool poison) {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
      poisoned_ = poisoned_ || poison;
    }
    released_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  bool poisoned_ = false;
};

class HealthWriter {
 public:
  HealthWriter(UniqueFd file, fs::path folder, chrono::year_month_day date,
               std::shared_ptr<std::atomic<bool>> failed)
      : file_(std::move(file)), folder_(std::move(folder)), date_(date), failed_(std::move(failed)) {}

  // Day switch, existence check, append. A failure is reported and the bytes are lost.
  bool write(std::string_view bytes) {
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
    if (!UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC))) return report_failure();
    if (!platform::write_all(file_.get(), bytes)) return report_failure();
    return true;
  }

  // Lines go to the file unbuffered, so there is nothing left to hand over.
  bool flush() { return true; }

  bool report_failure() {
    failed_->store(true);
    if (!warned_) {
      warned_ = true;
      write_stderr(kStoppedWarning);
    }
    return false;
  }

 private:
  UniqueFd file_;
  fs::path folder_;
  chrono::year_month_day date_;
  std::shared_ptr<std::atomic<bool>> failed_;
  bool warned_ = false;
};

}  // namespace

// What the subscriber writes to: the health writer behind its lock.
struct SharedWriter {
  explicit SharedWriter(HealthWriter health_writer) : writer(std::move(health_writer)) {}
  WriterLock lock;
  HealthWriter writer;
};

struct LogStatus {
  std::optional<fs::path> folder;
  std::shared_ptr<std::atomic<bool>> failed;
  std::shared_ptr<SharedWriter> writer;
};

namespace {

// Holds the writer lock for one operation; an exception leaving the scope poisons it.
class WriterAccess {
 public:
  enum class Mode { Wait, DoNotWait };
  WriterAccess(SharedWriter& shared, Mode mode)
      : shared_(shared),
        exceptions_(std::uncaught_exceptions()),
        result_(mode == Mode::Wait ? shared.lock.lock() : shared.lock.try_lock()) {}
  ~WriterAccess() {
    if (result_ == WriterLock::Result::Acquired) shared_.lock.unlock(std::uncaught_exceptions() > exceptions_);
  }
  WriterAccess(const WriterAccess&) = delete;
  WriterAccess& operator=(const WriterAccess&) = delete;

  WriterLock::Result result() const { return result_; }
  HealthWriter& writer() { return shared_.writer; }

 private:
  SharedWriter& shared_;
  int exceptions_;
  WriterLock::Result result_;
};

// The process-wide subscriber and status. Installed at most once per process
// (tests excepted) and never freed, so a reader on another thread can never see
// them vanish; the leaked status keeps the subscriber's writer alive.
std::atomic<SharedWriter*> g_subscriber{nullptr};
std::atomic<LogStatus*> g_status{nullptr};

bool target_enabled(std::string_view target) {
  if (!target.starts_with(kRootTarget)) return false;
  const std::string_view rest = target.substr(kRootTarget.size());
  return rest.empty() || rest.starts_with("::");
}



std::optional<fs::path> check_directory(const LogStatus& status) {
  if (status.writer) {
    WriterAccess access(*status.writer, WriterAccess::Mode::Wait);
    if (access.result() == WriterLock::Result::Poisoned) {
      status.failed->store(true);
    } else if (!access.writer().flush()) {
      access.writer().report_failure();
    }
  }
  if (status.failed->load() || !status.folder) return std::nullopt;
  return status.folder;
}

std::shared_ptr<LogStatus> unavailable_status() {
  auto status = std::make_shared<LogStatus>();
  status->failed = std::make_shared<std::atomic<bool>>(true);
  return status;
}

LoggingGuard failed_init() {
  write_stderr(kUnavailableWarning);
  return LoggingGuard(unavailable_status());
}

}  // namespace




void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  SharedWriter* subscriber = g_subscriber.load(std::memory_order_acquire);
  if (subscriber == nullptr || !target_enabled(target)) return;
  const std::string line = format_line(now(), level, target, message, fields);
  WriterAccess access(*subscriber, WriterAccess::Mode::Wait);
  if (access.result() != WriterLock::Result::Acquired) return;
  access.writer().write(line);
}

LoggingGuard::LoggingGuard(std::shared_ptr<LogStatus> status) : status_(std::move(status)) {}
LoggingGuard::LoggingGuard(LoggingGuard&&) noexcept = default;
LoggingGuard& LoggingGuard::operator=(LoggingGuard&& other) noexcept {
  if (this != &other) {
    if (status_) check_directory(*status_);
    status_ = std::move(other.status_);
  }
  return *this;
}
LoggingGuard::~LoggingGuard() {
  if (status_) check_directory(*status_);
}

std::optional<fs::path> LoggingGuard::log_directory() const {
  if (!status_) return std::nullopt;
  return check_directory(*status_);
}

void LoggingGuard::install_panic_hook() const { install_crash_handler(); }

void LoggingGuard::record_failure(std::string_view operation) const {
  error(kTargetLogging, kOperationFailedMessage, {Field::text("operation", operation)});
}

void LoggingGuard::record_vendor_failure(std::string_view operation, std::string_view error_kind,
                                         std::optional<std::uint16_t> http_status) const {
  error(kTargetLogging, kVendorOperationFailedMessage,
        {Field::text("operation", operation), Field::text("error_kind", error_kind),
         Field::number("http_status", http_status.value_or(0))});
}

LoggingGuard init() {
  const std::optional<fs::path> data_directory = application_data_directory();
  if (!data_directory) return failed_init();
  const fs::path folder = *data_directory / kLogFolderName;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder, error)) return failed_init();
  if (!retain_application_logs(folder, utc_date(now()))) return failed_init();
  const chrono::year_month_day today = utc_date(now());
  auto file = open_appender(folder, today);
  if (!file) return failed_init();

  auto status = std::make_shared<LogStatus>();
  status->folder = folder;
  status->failed = std::make_shared<std::atomic<bool>>(false);
  status->writer = std::make_shared<SharedWriter>(HealthWriter(std::move(*file), folder, today, status->failed));
  SharedWriter* expected = nullptr;
  if (!g_subscriber.compare_exchange_strong(expected, status->writer.get())) return failed_init();
  g_status.store(new LogStatus(*status), std::memory_order_release);
  info(kTargetLogging, kStartedMessage, {Field::text("version", kApplicationVersion)});
  return LoggingGuard(std::move(status));
}

std::optional<fs::path> available_log_directory() {
  const LogStatus* status = g_status.load(std::memory_order_acquire);
  if (status == nullptr) return std::nullopt;
  return check_directory(*status);
}

std::optional<fs::path> write_crash_report(std::string_view report) {
  const LogStatus* status = g_status.load(std::memory_order_acquire);
  if (status == nullptr || !status->writer) return std::nullopt;
  bool written = false;
  {
    WriterAccess access(*status->writer, WriterAccess::Mode::DoNotWait);
    if (access.result() != WriterLock::Result::Acquired) return std::nullopt;
    written = access.writer().write(report);
    if (written && !access.writer().flush()) {
      access.writer().report_failure();
      written = false;
    }
  }
  if (!written || status->failed->load() || !status->folder) return std::nullopt;
  return status->folder;
}

void write_stderr(std::string_view text) {
  std::string line(text);
  line += '\n';
  // One write under the stream's lock, so that the line is not interleaved
  // with other output to standard error.
  ::flockfile(stderr);
  std::fflush(stderr);
  (void)platform::write_all(STDERR_FILENO, line);
  ::funlockfile(stderr);
}


namespace test_hooks {

void set_clock(Clock clock) { g_clock.store(clock); }

void reset() {
  g_subscriber.store(nullptr);
  // The forgotten status stays owned here rather than dropped: a thread of the
  // test may still be using it, and so it stays as reachable as it was.
  static std::vector<std::unique_ptr<LogStatus>>* const retired = new std::vector<std::unique_ptr<LogStatus>>;
  if (LogStatus* status = g_status.exchange(nullptr)) retired->emplace_back(status);
}

bool hold_writer_lock() {
  const LogStatus* status = g_status.load();
  if (status == nullptr || !status->writer) return false;
  return status->writer->lock.lock() == WriterLock::Result::Acquired;
}

void release_writer_lock() {
  if (const LogStatus* status = g_status.load(); status != nullptr && status->writer) {
    status->writer->lock.unlock(false);
  }
}

}  // namespace test_hooks

}  // namespace quorvane_downloader::logging
