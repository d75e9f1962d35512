// Logging's life: start, events, the log folder's health and crash reports.

#include "logging.h"

#include <atomic>
#include <utility>
#include <vector>

#include "logging_internal.h"
#include "logging_writer.h"
#include "paths.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/translation.h"

namespace quorvane_downloader::logging {

namespace fs = std::filesystem;
namespace chrono = std::chrono;

namespace {

constexpr std::string_view kRootTarget = "quorvane_downloader";
constexpr std::string_view kUnavailableWarning = platform::translatable("Warning: application logging is unavailable.");
constexpr std::string_view kStartedMessage = "application started";
constexpr std::string_view kOperationFailedMessage = "operation failed";
constexpr std::string_view kVendorOperationFailedMessage = "vendor operation failed";

}  // namespace

// Copies share `failed` and `writer` through their pointers, so a failure noted through one copy
// shows in all of them. `failed` must never be null, because check_directory reads it even when
// there is no writer or folder.
struct LogStatus {
  std::optional<fs::path> folder;
  std::shared_ptr<std::atomic<bool>> failed;
  std::shared_ptr<SharedWriter> writer;
};

namespace {

// The process-wide subscriber and status. Installed at most once per process
// (tests excepted) and never freed, so a reader on another thread can never see
// them vanish; the leaked status keeps the subscriber's writer alive.
std::atomic<SharedWriter*> g_subscriber{nullptr};
std::atomic<LogStatus*> g_status{nullptr};

// The root name must end the target or be followed by "::". So quorvane_downloader::x passes,
// while quorvane_downloader2 leaves "2" and is refused.
bool target_enabled(std::string_view target) {
  if (!target.starts_with(kRootTarget)) return false;
  const std::string_view rest = target.substr(kRootTarget.size());
  return rest.empty() || rest.starts_with("::");
}

// Gives the folder only while logging is healthy. Taking the lock first waits for a write in
// progress, so its outcome counts. A poisoned lock sets `failed`, which nothing here clears again.
std::optional<fs::path> check_directory(const LogStatus& status) {
  if (status.writer) {
    WriterAccess access(*status.writer, WriterAccess::Mode::Wait);
    if (access.result() == WriterLock::Result::Poisoned) status.failed->store(true);
  }
  if (status.failed->load() || !status.folder) return std::nullopt;
  return status.folder;
}

std::shared_ptr<LogStatus> unavailable_status() {
  auto status = std::make_shared<LogStatus>();
  status->failed = std::make_shared<std::atomic<bool>>(true);
  return status;
}

// The status goes only into the returned guard, not into the globals, so a subscriber installed
// earlier keeps working.
LoggingGuard failed_init() {
  platform::write_stderr_line(platform::tr(kUnavailableWarning));
  return LoggingGuard(unavailable_status());
}

}  // namespace

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  SharedWriter* subscriber = g_subscriber.load(std::memory_order_acquire);
  if (subscriber == nullptr || !target_enabled(target)) return;
  // Formatted before the lock is taken, to hold it only for the write. Two threads can therefore
  // write their lines in a different order from their timestamps.
  const std::string line = format_line(now(), level, target, message, fields);
  WriterAccess access(*subscriber, WriterAccess::Mode::Wait);
  // With a poisoned lock the line is dropped without a word to the caller; check_directory is what
  // turns that state into a failure.
  if (access.result() != WriterLock::Result::Acquired) return;
  access.writer().write(line);
}

std::vector<Field> with_os_error(std::initializer_list<Field> fields, std::error_code os_error) {
  std::vector<Field> all(fields);
  // An error code of value 0 counts as no error and adds no field.
  if (os_error) all.push_back(Field::text(kOsErrorField, platform::describe_os_error(os_error)));
  return all;
}

LoggingGuard::LoggingGuard(std::shared_ptr<LogStatus> status) : status_(std::move(status)) {}
LoggingGuard::LoggingGuard(LoggingGuard&&) noexcept = default;
LoggingGuard& LoggingGuard::operator=(LoggingGuard&& other) noexcept {
  if (this != &other) {
    // The old status gets the same last check as in the destructor, before it is let go.
    if (status_) check_directory(*status_);
    status_ = std::move(other.status_);
  }
  return *this;
}
LoggingGuard::~LoggingGuard() {
  // A moved-from guard holds no status and skips this. The folder is ignored here, but a poisoned
  // lock still marks the shared `failed` flag, which available_log_directory reads later.
  if (status_) check_directory(*status_);
}

std::optional<fs::path> LoggingGuard::log_directory() const {
  if (!status_) return std::nullopt;
  return check_directory(*status_);
}

void LoggingGuard::install_panic_hook() const { install_crash_handler(); }

// Goes through the process-wide subscriber, not this guard's status, so it writes nothing when
// none is installed.
void LoggingGuard::record_failure(std::string_view operation, std::string_view reason) const {
  std::vector<Field> fields{Field::text("operation", operation)};
  if (!reason.empty()) fields.push_back(Field::text(kReasonField, reason));
  event(Level::Error, kTargetLogging, kOperationFailedMessage, fields);
}

void LoggingGuard::record_vendor_failure(std::string_view operation, std::string_view error_kind,
                                         std::optional<std::uint16_t> http_status, std::string_view reason) const {
  // A failure without an HTTP status is logged with http_status 0, so the field is present in
  // every such event.
  std::vector<Field> fields{Field::text("operation", operation), Field::text("error_kind", error_kind),
                            Field::number("http_status", http_status.value_or(0))};
  if (!reason.empty()) fields.push_back(Field::text(kReasonField, reason));
  event(Level::Error, kTargetLogging, kVendorOperationFailedMessage, fields);
}

LoggingGuard init() {
  const std::optional<fs::path> data_directory = application_data_directory();
  if (!data_directory) return failed_init();
  const fs::path folder = *data_directory / kLogFolderName;
  if (!platform::create_directory_with_parents(folder)) return failed_init();
  if (!retain_application_logs(folder, utc_date(now()))) return failed_init();
  // One date serves both the appender and the writer, so the two agree even if midnight passes
  // during the start.
  const chrono::year_month_day today = utc_date(now());
  auto file = open_appender(folder, today);
  if (!file) return failed_init();

  auto status = std::make_shared<LogStatus>();
  status->folder = folder;
  status->failed = std::make_shared<std::atomic<bool>>(false);
  status->writer = std::make_shared<SharedWriter>(HealthWriter(std::move(*file), folder, today, status->failed));
  SharedWriter* expected = nullptr;
  // Succeeds only while no subscriber is installed. A second init gets the warning and an
  // unavailable guard, and its own writer is released again.
  if (!g_subscriber.compare_exchange_strong(expected, status->writer.get())) return failed_init();
  // This heap copy shares ownership of the writer, so the raw pointer in g_subscriber stays valid
  // after the guard is gone. The release store pairs with the acquire loads, which then see a
  // fully built status.
  g_status.store(new LogStatus(*status), std::memory_order_release);
  // Must follow the installation above, since event drops everything while there is no subscriber.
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
    // Does not wait: the crashing thread may itself hold this lock, and waiting would then hang
    // the process instead of ending it.
    WriterAccess access(*status->writer, WriterAccess::Mode::DoNotWait);
    if (access.result() != WriterLock::Result::Acquired) return std::nullopt;
    written = access.writer().write(report);
  }
  // The folder is returned only if the report was written and no earlier failure is on record, so
  // a caller can point to it.
  if (!written || status->failed->load() || !status->folder) return std::nullopt;
  return status->folder;
}

namespace test_hooks {

void reset() {
  // Cleared before the status is retired, so new events stop first; a later init can then install
  // its own subscriber.
  g_subscriber.store(nullptr);
  // The forgotten status stays owned here rather than dropped: a thread of the
  // test may still be using it, and so it stays as reachable as it was.
  static std::vector<std::unique_ptr<LogStatus>>* const retired = new std::vector<std::unique_ptr<LogStatus>>;
  if (LogStatus* status = g_status.exchange(nullptr)) retired->emplace_back(status);
}

bool hold_writer_lock() {
  const LogStatus* status = g_status.load();
  if (status == nullptr || !status->writer) return false;
  // Leaves the lock held on success, and events then block until release_writer_lock. A reset in
  // between would leave that function without a status to unlock.
  return status->writer->lock.lock() == WriterLock::Result::Acquired;
}

void release_writer_lock() {
  if (const LogStatus* status = g_status.load(); status != nullptr && status->writer) {
    status->writer->lock.unlock(false);
  }
}

}  // namespace test_hooks

}  // namespace quorvane_downloader::logging
