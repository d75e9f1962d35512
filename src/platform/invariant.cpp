// The crash hooks: the general facilities call panic, the program decides what a crash does.

#include "platform/invariant.h"

#include <atomic>
#include <cstdlib>

namespace quorvane_downloader {

namespace {

std::atomic<PanicHandler> g_panic_handler{nullptr};
std::atomic<void (*)()> g_cleanup{nullptr};

}  // namespace

void set_panic_handler(PanicHandler handler) { g_panic_handler.store(handler); }

[[noreturn]] void panic(std::string_view, std::source_location location) {
  if (PanicHandler handler = g_panic_handler.load()) {
    handler(location.file_name(), location.line(), location.column());
  }
  // No crash handler yet: the terminal still goes back to its normal mode.
  run_crash_cleanup();
  std::abort();
}

void set_crash_cleanup(void (*cleanup)()) { g_cleanup.store(cleanup); }

void run_crash_cleanup() {
  if (void (*cleanup)() = g_cleanup.load()) cleanup();
}

}  // namespace quorvane_downloader
