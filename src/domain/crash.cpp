// The crash handler: an internal invariant violation or an exception nobody
// caught ends the program here, leaving a report in the log for a support person.

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "logging.h"
#include "logging_internal.h"
#include "platform/fd.h"
#include "platform/invariant.h"
#include "platform/stack_trace.h"
#include "platform/translation.h"

namespace quorvane_downloader {

namespace {

constexpr std::string_view kPanicPrefix = "ERROR application panicked at ";
constexpr std::string_view kStoppedMessage = platform::translatable("The application stopped unexpectedly.");
constexpr std::string_view kWrittenTemplate = platform::translatable("Crash details were written to {folder}.");
constexpr std::string_view kNotWrittenMessage =
    platform::translatable("Crash details could not be written to the application log.");
// An exception escaping to std::terminate carries no source location.
constexpr std::string_view kUnknownFile = "<unknown>";

std::atomic<bool> g_crashing{false};
std::once_flag g_handler_installed;

// The notice on the terminal, in the user's language, looked up when the
// handler is installed: a crash must not depend on the catalogue still
// answering. The report in the log stays English.
struct CrashNotice {
  std::string_view stopped = kStoppedMessage;
  std::string_view written = kWrittenTemplate;
  std::string_view not_written = kNotWrittenMessage;
};
CrashNotice g_notice;

[[noreturn]] void crash(std::string_view file, std::uint_least32_t line, std::uint_least32_t column) {
  // A failure inside the handler itself must not loop back into it.
  if (g_crashing.exchange(true)) std::abort();
  std::string report = fmt::format("{}{}:{}:{}\n", kPanicPrefix, file, line, column);
  report += platform::stack_trace();
  report += '\n';
  const std::optional<std::filesystem::path> folder = logging::write_crash_report(report);
  // The terminal goes back to its normal mode first, so the sentences below
  // are not printed into a raw-mode screen.
  run_crash_cleanup();
  platform::write_stderr_line(g_notice.stopped);
  if (folder) {
    platform::write_stderr_line(fmt::format(fmt::runtime(g_notice.written), fmt::arg("folder", folder->string())));
  } else {
    platform::write_stderr_line(g_notice.not_written);
  }
  // A crashed process must be told apart from both normal exit statuses; abort
  // ends it by SIGABRT without running destructors over broken state.
  std::abort();
}

[[noreturn]] void on_terminate() { crash(kUnknownFile, 0, 0); }

}  // namespace

namespace logging {

void install_crash_handler() {
  std::call_once(g_handler_installed, [] {
    g_notice = {platform::tr(kStoppedMessage), platform::tr(kWrittenTemplate), platform::tr(kNotWrittenMessage)};
    set_panic_handler(&crash);
    std::set_terminate(on_terminate);
  });
}

}  // namespace logging

}  // namespace quorvane_downloader
