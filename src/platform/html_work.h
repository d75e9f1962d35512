#pragma once

// The work the page readers do, counted on each thread as they go. A page from a
// broken or hostile portal must cost work in proportion to its size; tests hold
// these counts to that without timing anything. Counting is one addition where
// the work is done, so it costs nothing a benchmark can see.
//
// Not for use outside src/platform.

#include <cstdint>

namespace quorvane_downloader::platform::html {

struct ReadingWork {
  // Elements the selector matcher tested against one compound selector (a type
  // with its ids, classes, attributes and negations).
  std::uint64_t compounds_tested = 0;
  // Bytes of text handed to the white-space collapsing of the text readers.
  std::uint64_t text_bytes_collapsed = 0;
};

// This thread's counts since it started; tests take differences.
extern constinit thread_local ReadingWork reading_work;

}  // namespace quorvane_downloader::platform::html
