#pragma once

// Request pacing: the portal sees request starts at least kRequestInterval apart.

#include <chrono>
#include <mutex>
#include <optional>

namespace quorvane_downloader {

// Requests start at least this far apart, measured between start times.
inline constexpr std::chrono::milliseconds kRequestInterval{100};

// What the pacer reads the time from and waits on. The program uses the steady
// clock; tests give a clock of their own, so that when each request started is
// the pacer's own record, whatever the machine's load did to the network.
class PacingClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~PacingClock() = default;
  virtual Clock::time_point now() = 0;
  virtual void sleep_until(Clock::time_point at) = 0;
};

// The steady clock and a real sleep.
PacingClock& steady_pacing_clock();

// Hands out start times for requests. Safe from any thread.
class RequestPacer {
 public:
  using Clock = PacingClock::Clock;

  explicit RequestPacer(PacingClock& clock = steady_pacing_clock()) : clock_(&clock) {}

  // Takes the next slot and waits until it has come; the request may start on return.
  void wait_for_slot();

  // Takes the next slot for a request asked for at `now`: `now` itself when the
  // last start lies kRequestInterval or more behind, else that last start plus
  // kRequestInterval. The slot counts as a start whether or not the request
  // then succeeds.
  Clock::time_point take_slot(Clock::time_point now);

 private:
  PacingClock* clock_;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_start_;
};

}  // namespace quorvane_downloader
