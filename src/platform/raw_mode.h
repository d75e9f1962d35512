#pragma once

// Raw mode for the lifetime of a prompt, and putting the terminal back.

namespace quorvane_downloader::platform {

// Raw input for the lifetime of a prompt: no echo, no line buffering, and
// Ctrl-C arrives as a byte instead of a signal. Output processing stays on.
class RawMode {
 public:
  explicit RawMode(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// Puts back the mode a prompt found the terminal in, if a prompt has it in raw
// mode at this moment; does nothing otherwise. Safe to call more than once.
void restore_terminal_mode();

}  // namespace quorvane_downloader::platform
