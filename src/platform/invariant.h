#pragma once

// Internal invariants and the crash hooks: what the general facilities report
// upward when the program is broken, without knowing who handles it.

#include <cstdint>
#include <source_location>
#include <string_view>

namespace quorvane_downloader {

// Stops the program through the registered crash handler (when none is
// registered yet: the crash clean-up, then abort): the location goes to the
// log, the message only helps a reader of this code. Never returns.
[[noreturn]] void panic(std::string_view internal_message,
                        std::source_location location = std::source_location::current());

// An internal invariant violation is a bug, never an expected failure.
inline void invariant(bool holds, std::string_view internal_message,
                      std::source_location location = std::source_location::current()) {
  if (!holds) panic(internal_message, location);
}

// The program's crash handler, registered at start. It must not return.
using PanicHandler = void (*)(std::string_view file, std::uint_least32_t line, std::uint_least32_t column);
void set_panic_handler(PanicHandler handler);

// Work the crash handler must do before the process ends, such as putting the
// terminal back into its normal mode. Only one hook; it must be async-signal-tolerant
// (no allocation, no locks that a crashing thread may hold).
void set_crash_cleanup(void (*cleanup)());
// Runs the clean-up hook, if one is set.
void run_crash_cleanup();

}  // namespace quorvane_downloader
