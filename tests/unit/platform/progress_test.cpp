/*
 * Checks progress output at two levels: the exact text a template renders to, colour codes
 * included, and what a live bar or spinner shows on a terminal. The live tests draw into a
 * pseudo-terminal and wait for its reader to see the expected screen, then expect an empty one
 * once the display is gone. The last test gives both displays a pipe and expects no bytes from
 * them.
 */
#include "platform/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "pty.h"

namespace quorvane_downloader::platform {
namespace {

constexpr std::string_view kDiscoveryBar =
    "{bar:40.cyan/blue} Collecting invoice download links — {pos}/{len} orders";
constexpr std::string_view kDownloadBar = "{bar:40.cyan/blue} {pos}/{len} downloading";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kBlue = "\x1b[34m";
constexpr std::string_view kReset = "\x1b[0m";

// Both colour pairs are written even around an empty part, so a bar at 0 still starts with cyan
// and a reset.
std::string bar(std::string_view filled, std::string_view empty) {
  return std::string(kCyan) + std::string(filled) + std::string(kReset) + std::string(kBlue) + std::string(empty) +
         std::string(kReset);
}

TEST(ProgressTemplate, RendersTheBarWithHeadAndColours) {
  struct Case {
    std::uint64_t position;
    std::uint64_t length;
    std::string expected_bar;
  };
  // Filled cells are position * 40 / length, rounded down; a partly filled bar spends one more
  // cell on the head. So 1 of 3 gives 13 '=', the '>' and 26 '-', 40 in all.
  const Case cases[] = {
      {0, 4, bar("", std::string(40, '-'))},
      {1, 4, bar(std::string(10, '=') + ">", std::string(29, '-'))},
      {1, 3, bar(std::string(13, '=') + ">", std::string(26, '-'))},
      {4, 4, bar(std::string(40, '='), "")},
      {0, 0, bar(std::string(40, '='), "")},  // nothing to do is done
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_progress(kDownloadBar, c.position, c.length, {}),
              c.expected_bar + " " + std::to_string(c.position) + "/" + std::to_string(c.length) + " downloading")
        << c.position << "/" << c.length;
  }
  EXPECT_EQ(render_progress(kDiscoveryBar, 2, 7, {}),
            bar(std::string(11, '=') + ">", std::string(28, '-')) + " Collecting invoice download links — 2/7 orders");
  EXPECT_EQ(render_progress("{spinner} Listing orders…", 0, 0, "⠋"), "⠋ Listing orders…");
}

TEST(ProgressDisplay, DrawsInPlaceAndLeavesNothingBehind) {
  testing::PtyPair pty(10, 200);
  {
    Bar bar(std::string(kDiscoveryBar), 3, pty.slave_fd());
    bar.set_position(2);
    ASSERT_TRUE(pty.reader().wait_for_screen_to_be(std::string(26, '=') + ">" + std::string(13, '-') +
                                                   " Collecting invoice download links — 2/3 orders"))
        << pty.reader().screen_text();
    bar.finish_and_clear();
  }
  EXPECT_TRUE(pty.reader().wait_for_screen_to_be("")) << pty.reader().screen_text();

  {
    Spinner spinner("{spinner} Listing orders…", pty.slave_fd());
    ASSERT_TRUE(pty.reader().wait_for_screen("Listing orders…"));
    // It ticks on its own while this thread waits.
    std::string first = pty.reader().screen_text();
    auto deadline = std::chrono::steady_clock::now() + testing::kGenerousTimeout;
    while (pty.reader().screen_text() == first && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(pty.reader().screen_text(), first);
  }
  // Nothing finished the spinner by hand: leaving the scope has to clear its line.
  EXPECT_TRUE(pty.reader().wait_for_screen_to_be("")) << pty.reader().screen_text();
}

TEST(ProgressDisplay, DrawsNothingWithoutATerminal) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  {
    Spinner spinner("{spinner} Listing orders…", fds[1]);
    Bar bar(std::string(kDownloadBar), 2, fds[1]);
    bar.set_position(1);
  }
  char byte;
  // With the write end still open, an empty non-blocking pipe gives -1. A blocking one would hang
  // here, and closing fds[1] first would give 0.
  EXPECT_EQ(read(fds[0], &byte, 1), -1);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace quorvane_downloader::platform
