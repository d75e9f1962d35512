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
#include "platform/utf8.h"
#include "vendor/error.h"

namespace quorvane_downloader::logging {

namespace fs = std::filesystem;
namespace chrono = std::chrono;

namespace {

constexpr std::string_view kLogFilePrefix = "qvx-invoice-downloader.";
constexpr std::string_view kLogFileSuffix = ".log";
constexpr std::string_view kRootTarget = "quorvane_downloader";
constexpr std::string_view kUnavailableWarning = "Warning: application logging is unavailable.";
constexpr std::string_view kStoppedWarning = "Warning: application logging stopped working.";
constexpr std::string_view kStartedMessage = "application started";
constexpr std::string_view kOperationFailedMessage = "operation failed";
constexpr std::string_view kVendorOperationFailedMessage = "vendor operation failed";
// Earlier dated files kept besides today's.
constexpr std::size_t kKeptEarlierLogFiles = 6;
constexpr std::size_t kSafeContextCharacters = 120;
constexpr std::string_view kReplacementCharacter = "\uFFFD";
constexpr mode_t kLogFileMode = 0666;

// ---------------------------------------------------------------- clock and dates

std::atomic<test_hooks::Clock> g_clock{nullptr};

TimePoint now() {
  const test_hooks::Clock clock = g_clock.load();
  return clock ? clock() : chrono::system_clock::now();
}

chrono::year_month_day utc_date(TimePoint time) { return chrono::year_month_day{chrono::floor<chrono::days>(time)}; }

std::string date_text(chrono::year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::optional<chrono::year_month_day> dated_log_file_date(std::string_view name) {
  constexpr std::size_t kDateLength = 10;
  if (name.size() != kLogFilePrefix.size() + kDateLength + kLogFileSuffix.size() || !name.starts_with(kLogFilePrefix) ||
      !name.ends_with(kLogFileSuffix)) {
    return std::nullopt;
  }
  const std::string_view date = name.substr(kLogFilePrefix.size(), kDateLength);
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool dash_position = i == 4 || i == 7;
    if (dash_position ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return std::nullopt;
  }
  const auto number = [&](std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (date[i] - '0');
    return value;
  };
  const chrono::year_month_day parsed{chrono::year{number(0, 4)}, chrono::month{static_cast<unsigned>(number(5, 2))},
                                      chrono::day{static_cast<unsigned>(number(8, 2))}};
  if (!parsed.ok()) return std::nullopt;
  return parsed;
}

// ---------------------------------------------------------------- files

std::error_code last_error() { return {errno, std::generic_category()}; }

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close_now();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { close_now(); }
  int get() const { return fd_; }

 private:
  void close_now() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The appender: append mode, file and folders created when missing, no rotation
// of its own because the writer switches days itself.
std::expected<FileDescriptor, std::error_code> open_appender(const fs::path& folder, chrono::year_month_day date) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(error);
  const fs::path path = folder / log_file_name(date);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return std::unexpected(last_error());
  return FileDescriptor(fd);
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
  HealthWriter(FileDescriptor file, fs::path folder, chrono::year_month_day date,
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
    const int probe = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (probe < 0) return report_failure();
    ::close(probe);
    if (!write_all(file_.get(), bytes)) return report_failure();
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
  FileDescriptor file_;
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

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";  // unreachable: every level returns above
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const platform::Utf8Scalar decoded = platform::decode_utf8_scalar(text.substr(pos));
    const char32_t c = decoded.value;
    if (!decoded.valid) {
      out += kReplacementCharacter;
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (platform::is_control_character(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(pos, decoded.length));
    }
    pos += decoded.length;
  }
  out += '"';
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

std::string log_file_name(chrono::year_month_day date) {
  return fmt::format("{}{}{}", kLogFilePrefix, date_text(date), kLogFileSuffix);
}

std::string format_line(TimePoint time, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  const auto seconds = chrono::floor<chrono::seconds>(time);
  const auto micros = chrono::duration_cast<chrono::microseconds>(time - seconds).count();
  const chrono::hh_mm_ss clock_time{seconds - chrono::floor<chrono::days>(seconds)};
  std::string line = fmt::format("{}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}", date_text(utc_date(time)),
                                 clock_time.hours().count(), clock_time.minutes().count(),
                                 clock_time.seconds().count(), micros, level_text(level), target, message);
  for (const Field& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    switch (field.kind) {
      case Field::Kind::Text:
        append_quoted(line, field.text_value);
        break;
      case Field::Kind::Number:
        line += fmt::format("{}", field.number_value);
        break;
      case Field::Kind::Symbol:
        line += field.text_value;
        break;
    }
  }
  line += '\n';
  return line;
}

std::expected<void, std::error_code> retain_application_logs(const fs::path& folder, chrono::year_month_day today) {
  struct Dated {
    chrono::year_month_day date;
    fs::path path;
  };
  std::vector<Dated> dated;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::unexpected(error);
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return std::unexpected(error);
    const fs::file_status status = it->symlink_status(error);
    if (error) return std::unexpected(error);
    if (!fs::is_regular_file(status)) continue;
    const std::string name = it->path().filename().string();
    if (const auto date = dated_log_file_date(name)) dated.push_back({*date, it->path()});
  }
  if (error) return std::unexpected(error);
  std::sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) { return a.date > b.date; });
  std::size_t kept = 0;
  for (const Dated& file : dated) {
    if (file.date == today) continue;
    if (kept < kKeptEarlierLogFiles) {
      ++kept;
      continue;
    }
    if (!fs::remove(file.path, error) && error) return std::unexpected(error);
  }
  return {};
}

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

void LoggingGuard::record_vendor_failure(std::string_view operation, const VendorError& failure) const {
  error(kTargetLogging, kVendorOperationFailedMessage,
        {Field::text("operation", operation), Field::text("error_kind", vendor_error_kind(failure)),
         Field::number("http_status", vendor_http_status(failure).value_or(0))});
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
  write_all(STDERR_FILENO, line);
  ::funlockfile(stderr);
}

std::string safe_context(std::string_view text) { return platform::neutralized_prefix(text, kSafeContextCharacters); }

std::string_view vendor_error_kind(const VendorError& failure) {
  using Kind = VendorError::Kind;
  switch (failure.kind()) {
    case Kind::ClientInitialization:
      return "vendor_client_initialization";
    case Kind::CredentialsRejected:
      return "credentials_rejected";
    case Kind::UnexpectedResponse:
      return "unexpected_vendor_response";
    case Kind::HttpStatus:
      return "vendor_http_status";
    case Kind::Timeout:
      return "vendor_timeout";
    case Kind::Network:
      return "vendor_network";
    case Kind::UnsupportedRedirect:
      return "vendor_redirect";
    case Kind::InvalidDateRange:
      return "invalid_date_range";
    case Kind::InvalidYear:
      return "invalid_year";
    case Kind::MalformedOrder:
      return "malformed_order";
    case Kind::UnexpectedOrderSequence:
      return "unexpected_order_sequence";
    case Kind::UnsafeOrderLink:
      return "unsafe_order_link";
    case Kind::PaginationLoop:
      return "pagination_loop";
    case Kind::MissingInvoiceAction:
      return "missing_invoice_action";
    case Kind::UnrecognizedInvoiceAction:
      return "unrecognized_invoice_action";
    case Kind::MalformedInvoiceAction:
      return "malformed_invoice_action";
    case Kind::OrderDiscovery:
      return vendor_error_kind(failure.source());
    case Kind::UnsupportedInvoiceSessionArgument:
      return "unsupported_invoice_session_argument";
    case Kind::UnsafeInvoiceLink:
      return "unsafe_invoice_link";
    case Kind::UnexpectedInvoiceContentType:
      return "unexpected_invoice_content_type";
  }
  return {};  // unreachable: every kind returns above
}

std::optional<std::uint16_t> vendor_http_status(const VendorError& failure) {
  const VendorError& innermost = failure.innermost();
  if (innermost.kind() == VendorError::Kind::HttpStatus) return innermost.status();
  return std::nullopt;
}

std::optional<std::string> vendor_order_number(const VendorError& failure) {
  if (failure.kind() != VendorError::Kind::OrderDiscovery) return std::nullopt;
  return safe_context(failure.order_number());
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
