// Request pacing: when each request to the portal may start.

#include "portal/pacing.h"

#include <algorithm>
#include <thread>

namespace quorvane_downloader {

namespace {

class SteadyPacingClock final : public PacingClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep_until(Clock::time_point at) override { std::this_thread::sleep_until(at); }
};

}  // namespace

PacingClock& steady_pacing_clock() {
  static SteadyPacingClock clock;
  return clock;
}

// The lock is held only while the slot is taken, never while waiting.
void RequestPacer::wait_for_slot() { clock_->sleep_until(take_slot(clock_->now())); }

RequestPacer::Clock::time_point RequestPacer::take_slot(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const Clock::time_point scheduled = last_start_ ? *last_start_ + kRequestInterval : now;
  const Clock::time_point at = std::max(now, scheduled);
  last_start_ = at;
  return at;
}

}  // namespace quorvane_downloader
