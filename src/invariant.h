#pragma once

#include <source_location>
#include <string_view>

namespace quorvane_downloader {

// Stops the program through the crash handler: the location goes to the log,
// the message only helps a reader of this code. Never returns.
[[noreturn]] void panic(std::string_view internal_message,
                        std::source_location location = std::source_location::current());

// An internal invariant violation is a bug, never an expected failure.
inline void invariant(bool holds, std::string_view internal_message,
                      std::source_location location = std::source_location::current()) {
  if (!holds) panic(internal_message, location);
}

// Work the crash handler must do before the process ends, such as putting the
// terminal back into its normal mode. Only one hook; it must be async-signal-tolerant
// (no allocation, no locks that a crashing thread may hold).
void set_crash_cleanup(void (*cleanup)());

}  // namespace quorvane_downloader
