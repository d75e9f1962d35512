// Raw mode: the only code that changes the terminal's mode, and that puts it back
// on return, at exit, from the crash handler and on SIGTERM, SIGHUP or SIGQUIT.

#include "platform/raw_mode.h"

#include <signal.h>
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

// The flag drops only after the mode is back: a signal arriving in between
// restores once more, which does no harm, instead of not at all.
void restore_saved_mode() {
  if (!g_raw_active.load()) return;
  tcsetattr(g_saved.fd, TCSANOW, &g_saved.mode);
  g_raw_active.store(false);
}

// Signals that end the program by default and that a user or the system may
// send while a prompt is open (Ctrl-C is a key in raw mode, not a signal).
constexpr int kTerminatingSignals[] = {SIGTERM, SIGHUP, SIGQUIT};

// Runs in signal context: a lock-free atomic and tcsetattr are all it touches.
// SA_RESETHAND has put the default action back, and the signal raised here
// stays blocked until the handler returns; then it ends the process as if no
// handler had been there, core dump of SIGQUIT and exit status included.
void restore_and_reraise(int signal_number) {
  restore_saved_mode();
  ::raise(signal_number);
}

void install_signal_restorers() {
  static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler relies on a lock-free flag");
  for (int signal_number : kTerminatingSignals) {
    struct sigaction current {};
    // A signal the program was started to ignore (nohup) stays ignored.
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = &restore_and_reraise;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    ::sigaction(signal_number, &action, nullptr);
  }
}

void register_restorers() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_crash_cleanup(&restore_saved_mode);
    std::atexit(&restore_saved_mode);
    install_signal_restorers();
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

}  // namespace quorvane_downloader::platform
