#pragma once

// Request pacing: the portal sees request starts at least kRequestInterval apart.

#include <chrono>
#include <mutex>
#include <optional>

namespace quorvane_downloader {

// Requests start at least this far apart, measured between start times.
inline constexpr std::chrono::milliseconds kRequestInterval{100};

// Hands out start times for requests. Safe from any thread.
class RequestPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the next slot for a request asked for at `now`: `now` itself when the
  // last start lies kRequestInterval or more behind, else that last start plus
  // kRequestInterval. The slot counts as a start whether or not the request
  // then succeeds.
  Clock::time_point take_slot(Clock::time_point now);

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> last_start_;
};

}  // namespace quorvane_downloader
