// The crash handler: an internal invariant violation or an exception nobody
// caught ends the program here, leaving a report in the log for a support person.

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "logging.h"
#include "logging_internal.h"
#include "platform/fd.h"
#include "platform/invariant.h"

namespace quorvane_downloader {

namespace {

constexpr std::string_view kPanicPrefix = "ERROR application panicked at ";
constexpr std::string_view kStoppedMessage = "The application stopped unexpectedly.";
constexpr std::string_view kWrittenTemplate = "Crash details were written to {}.";
constexpr std::string_view kNotWrittenMessage = "Crash details could not be written to the application log.";
// An exception escaping to std::terminate carries no source location.
constexpr std::string_view kUnknownFile = "<unknown>";
constexpr int kMaxFrames = 128;

std::atomic<bool> g_crashing{false};
std::once_flag g_handler_installed;

// "binary(mangled+0x1f) [0x4011]" with the C++ name made readable where possible.
std::string readable_frame(const char* symbol) {
  std::string frame(symbol);
  const std::size_t open = frame.find('(');
  const std::size_t plus = frame.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
  const std::string mangled = frame.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !demangled) return frame;
  return frame.substr(0, open + 1) + demangled.get() + frame.substr(plus);
}

std::string stack_trace() {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  std::string trace;
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
  for (int i = 0; i < count; ++i) {
    trace += fmt::format("  {:>3}: ", i);
    trace += symbols ? readable_frame(symbols.get()[i]) : fmt::format("{}", frames[i]);
    trace += '\n';
  }
  return trace;
}

[[noreturn]] void crash(std::string_view file, std::uint_least32_t line, std::uint_least32_t column) {
  // A failure inside the handler itself must not loop back into it.
  if (g_crashing.exchange(true)) std::abort();
  std::string report = fmt::format("{}{}:{}:{}\n", kPanicPrefix, file, line, column);
  report += stack_trace();
  report += '\n';
  const std::optional<std::filesystem::path> folder = logging::write_crash_report(report);
  // The terminal goes back to its normal mode first, so the sentences below
  // are not printed into a raw-mode screen.
  run_crash_cleanup();
  platform::write_stderr_line(kStoppedMessage);
  if (folder) {
    platform::write_stderr_line(fmt::format(fmt::runtime(kWrittenTemplate), folder->string()));
  } else {
    platform::write_stderr_line(kNotWrittenMessage);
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
    set_panic_handler(&crash);
    std::set_terminate(on_terminate);
  });
}

}  // namespace logging

}  // namespace quorvane_downloader
