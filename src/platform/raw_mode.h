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

}  // namespace quorvane_downloader::platform
