/*
 * Runs the registered cleanup, if one is set, then aborts, which skips destructors and atexit
 * handlers.
 */
#include <cstdlib>

#include "invariant.h"

namespace quorvane_downloader {

namespace {
void (*g_cleanup)() = nullptr;
}

void set_crash_cleanup(void (*cleanup)()) { g_cleanup = cleanup; }

[[noreturn]] void panic(std::string_view, std::source_location) {
  if (g_cleanup) g_cleanup();
  std::abort();
}

}  // namespace quorvane_downloader
