#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "build_config.h"

namespace quorvane_downloader::logging {

inline constexpr std::string_view kTargetUi = "quorvane_downloader::ui";
inline constexpr std::string_view kTargetDiscovery = "quorvane_downloader::discovery";
inline constexpr std::string_view kTargetBatch = "quorvane_downloader::batch";
inline constexpr std::string_view kTargetLogging = "quorvane_downloader::logging";
inline constexpr std::string_view kTargetDownloads = "quorvane_downloader::downloads";
inline constexpr std::string_view kTargetState = "quorvane_downloader::state";

enum class Level { Info, Warn, Error };

// One name=value pair of an event. Texts are written quoted and escaped,
// numbers and symbolic values (enumeration names, dates) bare.
class Field {
 public:
  enum class Kind { Text, Number, Symbol };
  static Field text(std::string_view name, std::string_view value) { return {Kind::Text, name, std::string(value), 0}; }
  static Field number(std::string_view name, std::int64_t value) { return {Kind::Number, name, {}, value}; }
  static Field symbol(std::string_view name, std::string_view value) { return {Kind::Symbol, name, std::string(value), 0}; }

  Kind kind;
  std::string_view name;
  std::string text_value;
  std::int64_t number_value;
};

// Writes one event when logging is on; silently drops it otherwise.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

// The field that says why an operation failed when the operating system did:
// the error's name and text ("ENOSPC: No space left on device").
inline constexpr std::string_view kOsErrorField = "os_error";

// The field of a failure record that says why, where its message does not.
inline constexpr std::string_view kReasonField = "reason";

// `fields`, and the os_error field when `os_error` holds an error.
std::vector<Field> with_os_error(std::initializer_list<Field> fields, std::error_code os_error);

inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}

struct LogStatus;

// Kept by main for the whole run. Every line reaches the file as it is logged;
// letting the guard go waits for a line another thread is still writing.
class LoggingGuard {
 public:
  explicit LoggingGuard(std::shared_ptr<LogStatus> status);
  LoggingGuard(LoggingGuard&&) noexcept;
  LoggingGuard& operator=(LoggingGuard&&) noexcept;
  ~LoggingGuard();

  // The log folder while logging is healthy, else nothing. Waits for a line
// still being written, so that its failure counts.
  std::optional<std::filesystem::path> log_directory() const;
  void install_panic_hook() const;
  // A failure, with why (the reason field) when `reason` is not empty.
  void record_failure(std::string_view operation, std::string_view reason = {}) const;
  // A failure of the portal session: its log code and, where it has one, the HTTP
  // status; and why, when `reason` is not empty.
  void record_vendor_failure(std::string_view operation, std::string_view error_kind,
                             std::optional<std::uint16_t> http_status, std::string_view reason = {}) const;
  template <class Failure>
  void record_vendor_failure(std::string_view operation, const Failure& failure) const {
    record_vendor_failure(operation, failure.log_code(), failure.logged_http_status(),
                          failure.logged_reason().value_or(std::string()));
  }

 private:
  std::shared_ptr<LogStatus> status_;
};

// Starts logging; never fails the program (a failure is warned about once).
LoggingGuard init();

// The same answer as LoggingGuard::log_directory, for code that holds no guard.
std::optional<std::filesystem::path> available_log_directory();

// The version the log records at start.
inline constexpr std::string_view kApplicationVersion = QVX_VERSION;

// Outside text made fit for a log field: at most 120 characters (then "…"),
// control characters replaced by U+FFFD.
std::string safe_context(std::string_view text);

}  // namespace quorvane_downloader::logging
