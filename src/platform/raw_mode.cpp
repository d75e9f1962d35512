// Raw mode: the only code that changes the terminal's mode, and that puts it back
// on return, at exit and from the crash handler.

#include "platform/raw_mode.h"

#include <termios.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/invariant.h"

namespace quorvane_downloader::platform {

namespace {

// The mode to put back. Plain data, so that the crash handler can restore it
// with nothing but tcsetattr.
struct SavedMode {
  int fd = -1;
  termios mode{};
};
SavedMode g_saved;
std::atomic<bool> g_raw_active{false};

void restore_saved_mode() {
  if (g_raw_active.exchange(false)) tcsetattr(g_saved.fd, TCSANOW, &g_saved.mode);
}

void register_restorers() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_crash_cleanup(&restore_saved_mode);
    std::atexit(&restore_saved_mode);
  });
}

}  // namespace

RawMode::RawMode(int fd) {
  termios original{};
  if (tcgetattr(fd, &original) != 0) return;
  termios raw = original;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  register_restorers();
  invariant(!g_raw_active.load(), "a prompt opened while another one is open");
  g_saved.fd = fd;
  g_saved.mode = original;
  g_raw_active.store(true);
  // TCSADRAIN keeps keys typed ahead of the prompt.
  if (tcsetattr(fd, TCSADRAIN, &raw) != 0) {
    g_raw_active.store(false);
    return;
  }
  active_ = true;
}

RawMode::~RawMode() {
  if (active_) restore_saved_mode();
}

void restore_terminal_mode() { restore_saved_mode(); }

}  // namespace quorvane_downloader::platform
