/*
 * Asks one pacer for request slots at given times and compares each granted start with a table.
 * The times are passed in, so the test does not have to sleep.
 */
#include "portal/pacing.h"

#include <gtest/gtest.h>

namespace quorvane_downloader {
namespace {

using namespace std::chrono_literals;
using Clock = RequestPacer::Clock;

// Each row asks for a slot at `asked` (ms after the first request) and must get `starts`.
TEST(RequestPacerTest, SpacesStartsFromTheLatestStartAndNoFurther) {
  struct Step {
    const char* what;
    std::chrono::milliseconds asked;
    std::chrono::milliseconds starts;
  };
  // A start is the later of the time asked and the last start plus 100 ms: asked at 50 after a
  // start at 100 gives 200, asked at 1000 after 400 gives 1000.
  const Step steps[] = {
      {"the first request goes at once", 0ms, 0ms},
      {"one asked at once after it waits the whole interval", 0ms, 100ms},
      {"one asked meanwhile queues behind the last start", 50ms, 200ms},
      {"one asked a millisecond early still waits", 299ms, 300ms},
      {"one asked exactly an interval after the last start goes at once", 400ms, 400ms},
      {"one asked long after goes at once", 1000ms, 1000ms},
      {"and the next is spaced from that start, not an older schedule", 1001ms, 1100ms},
  };
  // Shared by all steps, since each result depends on the start granted before it; the rows cannot
  // be reordered.
  RequestPacer pacer;
  const Clock::time_point origin{};
  for (const Step& step : steps) {
    EXPECT_EQ(pacer.take_slot(origin + step.asked) - origin, step.starts) << step.what;
  }
}

}  // namespace
}  // namespace quorvane_downloader
