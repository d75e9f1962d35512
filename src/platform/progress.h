#pragma once

// Progress displays on the terminal: a spinner for work of unknown length and
// a bar for work with a known count. Both draw one line in place and remove it
// when they finish; neither draws anything when the output is not a terminal.
//
// Templates name their parts in braces: "{spinner}", "{pos}", "{len}" and
// "{bar:WIDTH.FILLED/EMPTY}" with a width in columns and two colour names.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace quorvane_downloader::platform {

// The characters of a bar: the filled part, the head of the filled part and
// the empty part.
inline constexpr std::string_view kBarProgressChars = "=>-";

// Renders `template_text` for the given state; `spinner_frame` replaces
// "{spinner}". Exposed for tests.
std::string render_progress(std::string_view template_text, std::uint64_t position, std::uint64_t length,
                            std::string_view spinner_frame);

class Spinner {
 public:
  // Starts ticking at once, every 100 ms, on a thread of its own so that it
  // moves while the caller waits for something else.
  explicit Spinner(std::string template_text, int output_fd = STDOUT_FILENO);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Stops ticking and removes the line. Further calls do nothing.
  void finish_and_clear();

 private:
  void tick_loop();
  void draw_locked();

  std::string template_;
  int fd_;
  bool drawing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  std::size_t frame_ = 0;
  std::thread ticker_;
};

class Bar {
 public:
  Bar(std::string template_text, std::uint64_t length, int output_fd = STDOUT_FILENO);
  ~Bar();
  Bar(const Bar&) = delete;
  Bar& operator=(const Bar&) = delete;

  void set_position(std::uint64_t position);
  // Removes the line. Further calls do nothing.
  void finish_and_clear();

 private:
  void draw();

  std::string template_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
  int fd_;
  bool drawing_;
  bool finished_ = false;
};

}  // namespace quorvane_downloader::platform
