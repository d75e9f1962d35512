// Request pacing: when each request to the portal may start.

#include "portal/pacing.h"

#include <algorithm>

namespace quorvane_downloader {

RequestPacer::Clock::time_point RequestPacer::take_slot(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const Clock::time_point scheduled = last_start_ ? *last_start_ + kRequestInterval : now;
  const Clock::time_point at = std::max(now, scheduled);
  last_start_ = at;
  return at;
}

}  // namespace quorvane_downloader
