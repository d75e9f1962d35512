/*
 * Runs a terminal program, or a prompt inside the test process, on a pseudo-terminal and lets a
 * test type to it and wait for what it shows. Bytes from the master side are read by the thread of
 * TerminalReader, which appends them raw to its output and feeds them to a Screen; waiting calls
 * sleep on a condition variable and look again after each read. PtyPair and PtyProgram own the
 * descriptors and must stop the reader before they close the master. TestHome supplies the
 * folders, environment, keyring and portal a program run needs. The free functions at the end join
 * these parts into login and menu steps.
 */
#include "pty.h"
#include "files.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <fstream>
#include <sstream>

namespace quorvane_downloader::testing {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Screen

Screen::Screen(std::size_t rows, std::size_t columns)
    : rows_(rows), columns_(columns), cells_(rows, std::vector<std::string>(columns, " ")) {}

// Keeps the column, so a new line starts at the left only when a carriage return comes with it. On
// the last row the cursor stays put and the rows move up instead: the top one is lost and a blank
// one is added.
void Screen::line_feed() {
  if (cursor_row_ + 1 < rows_) {
    ++cursor_row_;
    return;
  }
  cells_.erase(cells_.begin());
  cells_.emplace_back(columns_, " ");
}

// Wrapping is put off until a further character arrives, so the cursor column may equal columns_
// after the last cell is filled. With 3 columns, "abc\r\nd" puts d on the second row; wrapping at
// once after c would leave an empty row between them.
void Screen::put(std::string character) {
  if (cursor_column_ >= columns_) {
    cursor_column_ = 0;
    line_feed();
  }
  cells_[cursor_row_][cursor_column_] = std::move(character);
  ++cursor_column_;
}

// Parameters are split at ';', and a missing one counts as 0. "5;10" with 'H' gives {5, 10} and
// moves to row 4, column 9, counted from zero; an empty string gives {0} and moves to the top
// left. Other characters are skipped, so "?25" reads as 25 and its final byte 'h' then changes
// nothing.
void Screen::control_sequence(std::string_view parameters, char final_byte) {
  std::vector<std::size_t> numbers;
  std::size_t value = 0;
  bool any = false;
  for (char c : parameters) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<std::size_t>(c - '0');
      any = true;
    } else if (c == ';') {
      numbers.push_back(any ? value : 0);
      value = 0;
      any = false;
    }
  }
  // The last number has no ';' after it. This push also guarantees at least one element, which the
  // 'K' and 'J' cases rely on when they read numbers[0].
  numbers.push_back(any ? value : 0);
  // For movements and positions, 0 and a missing parameter both mean 1. The erasing cases read
  // numbers[0] directly because 0 has a meaning of its own there.
  auto count = [&](std::size_t i) { return i < numbers.size() && numbers[i] > 0 ? numbers[i] : 1; };
  auto erase = [&](std::size_t row, std::size_t from, std::size_t to) {
    for (std::size_t c = from; c < to && c < columns_; ++c) cells_[row][c] = " ";
  };
  // While a wrap is pending the cursor is one past the last column. Movements and erasures start
  // from the last real cell instead, so erasing to the end of the line then still clears that
  // cell.
  std::size_t column = std::min(cursor_column_, columns_ - 1);
  switch (final_byte) {
    // The subtrahend is limited to the current row because the type is unsigned: going up 5 from
    // row 2 must end on row 0, not wrap to a huge index.
    case 'A': cursor_row_ -= std::min(cursor_row_, count(0)); break;
    // Stops at the last row; unlike a line feed, this movement does not scroll.
    case 'B': cursor_row_ = std::min(rows_ - 1, cursor_row_ + count(0)); break;
    case 'C': cursor_column_ = std::min(columns_ - 1, column + count(0)); break;
    case 'D': cursor_column_ = column - std::min(column, count(0)); break;
    // Columns count from 1 in the sequence and from 0 here. count() gives at least 1, so the
    // subtraction cannot go below zero.
    case 'G': cursor_column_ = std::min(columns_, count(0)) - 1; break;
    case 'H':
    case 'f':
      cursor_row_ = std::min(rows_, count(0)) - 1;
      cursor_column_ = std::min(columns_, count(1)) - 1;
      break;
    case 'K':
      if (numbers[0] == 0) erase(cursor_row_, column, columns_);
      if (numbers[0] == 1) erase(cursor_row_, 0, column + 1);
      if (numbers[0] == 2) erase(cursor_row_, 0, columns_);
      break;
    case 'J':
      if (numbers[0] == 0) {
        erase(cursor_row_, column, columns_);
        for (std::size_t r = cursor_row_ + 1; r < rows_; ++r) erase(r, 0, columns_);
      } else if (numbers[0] == 1) {
        for (std::size_t r = 0; r < cursor_row_; ++r) erase(r, 0, columns_);
        erase(cursor_row_, 0, column + 1);
      } else {
        // The cursor stays where it is; a program that wants it at the top left sends a separate
        // movement.
        for (std::size_t r = 0; r < rows_; ++r) erase(r, 0, columns_);
      }
      break;
    default: break;  // colours, modes: not part of the text
  }
}

// Reads end at arbitrary bytes, so a sequence or character may be split over two calls. The
// unfinished tail is kept in partial_ and put before the next bytes: "\x1b[3" followed by "1m" is
// handled as one "\x1b[31m", and neither piece lands on the screen as text.
void Screen::feed(std::string_view bytes) {
  std::string data = partial_ + std::string(bytes);
  partial_.clear();
  std::size_t i = 0;
  while (i < data.size()) {
    auto byte = static_cast<unsigned char>(data[i]);
    if (byte == 0x1b) {
      if (i + 1 >= data.size()) {
        partial_ = data.substr(i);
        return;
      }
      if (data[i + 1] == '[') {
        std::size_t end = i + 2;
        while (end < data.size() && !(data[end] >= 0x40 && data[end] <= 0x7e)) ++end;
        // No final byte (0x40 to 0x7e) has arrived yet. The sequence is kept from its escape byte
        // on, so that the next call scans it again from the start.
        if (end >= data.size()) {
          partial_ = data.substr(i);
          return;
        }
        control_sequence(std::string_view(data).substr(i + 2, end - i - 2), data[end]);
        i = end + 1;
      } else {
        i += 2;  // a two-byte sequence such as a character set choice
      }
      continue;
    }
    if (byte == '\r') {
      cursor_column_ = 0;
      ++i;
      continue;
    }
    if (byte == '\n') {
      line_feed();
      ++i;
      continue;
    }
    if (byte == '\b') {
      if (cursor_column_ > 0) --cursor_column_;
      ++i;
      continue;
    }
    if (byte < 0x20 || byte == 0x7f) {
      ++i;
      continue;
    }
    // The first byte of a UTF-8 character tells its length: "❯" begins with 0xE2, so three bytes
    // are taken together and fill one cell.
    std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    if (i + length > data.size()) {
      partial_ = data.substr(i);
      return;
    }
    put(data.substr(i, length));
    i += length;
  }
}

// Joins cells, not bytes, so a column number matches a byte offset in the result only while the
// row is plain ASCII. An index outside the screen throws, through at().
std::string Screen::row(std::size_t index) const {
  std::string out;
  for (const auto& cell : cells_.at(index)) out += cell;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Empty rows between or above others are kept, so line breaks in the result still show how far
// apart the rows are.
std::string Screen::text() const {
  std::vector<std::string> lines;
  for (std::size_t r = 0; r < rows_; ++r) lines.push_back(row(r));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t r = 0; r < lines.size(); ++r) {
    if (r > 0) out += '\n';
    out += lines[r];
  }
  return out;
}

// ---------------------------------------------------------------------------
// TerminalReader

TerminalReader::TerminalReader(int master_fd, std::size_t rows, std::size_t columns)
    : fd_(master_fd), screen_(rows, columns), thread_([this] { run(); }) {}

// Joining here is required: destroying a std::thread that is still joinable ends the process.
TerminalReader::~TerminalReader() { stop(); }

// The flag is set under the mutex and seen by the thread at its next round, at most about one poll
// timeout later. Calling this twice is fine, as after hang_up and then the destructor: the second
// call finds nothing to join. The descriptor stays open and belongs to the caller.
void TerminalReader::stop() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Starts from the constructor's initializer list. thread_ is the last member declared, so the
// mutex, the screen and the flag already exist when this runs; moving it up in the class would
// break that.
void TerminalReader::run() {
  char buffer[4096];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
    }
    pollfd poll_fd{fd_, POLLIN, 0};
    // The short timeout is what lets stop() work: a poll without limit would not return for a
    // silent terminal. The mutex is free during poll and read, so waiting tests can look at the
    // screen meanwhile.
    int ready = ::poll(&poll_fd, 1, 20);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    // A failed poll is turned into a failed read, so both end the loop in the same branch below.
    ssize_t count = ready > 0 ? ::read(fd_, buffer, sizeof buffer) : -1;
    if (count < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (count <= 0) {
      closed_ = true;  // EIO once every slave descriptor is closed
      changed_.notify_all();
      return;
    }
    output_.append(buffer, static_cast<std::size_t>(count));
    // Raw output and screen change under one lock, so no waiter sees one without the other.
    screen_.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
    changed_.notify_all();
  }
}

// The condition is checked before sleeping, so text already on the screen returns at once. Only
// the current screen counts: text drawn and erased between two checks is missed, while
// wait_for_output still finds it because output_ only grows. A match across rows needs the '\n'
// that Screen::text puts between them.
bool TerminalReader::wait_for_screen(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return screen_.text().find(text) != std::string::npos; });
}

// Trailing blanks are gone from the screen's text, so an expected text with spaces at a row's end
// never matches.
bool TerminalReader::wait_for_screen_to_be(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return screen_.text() == text; });
}

bool TerminalReader::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos; });
}

// closed_ is also set by stop(), so this returns true after the reader was stopped, whatever the
// other side does.
bool TerminalReader::wait_for_close(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

std::string TerminalReader::screen_text() const {
  std::lock_guard lock(mutex_);
  return screen_.text();
}

std::string TerminalReader::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

Screen TerminalReader::screen() const {
  std::lock_guard lock(mutex_);
  return screen_;
}

// ---------------------------------------------------------------------------
// PtyPair

namespace {

// A new pseudo-terminal of the given size; the descriptors are closed on exec.
bool open_terminal_pair(std::size_t rows, std::size_t columns, int& master, int& slave) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process itself.
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  char name[128];
  // The slave side cannot be opened until it is granted and unlocked, so these calls come before
  // the open below.
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) return false;
  slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return false;
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  // The size belongs to the pair, so setting it through the master is enough for a program that
  // asks on the slave side. It is set before anyone draws.
  return ioctl(master, TIOCSWINSZ, &size) == 0;
}

// A write may take only part of the keys; the loop sends the rest. An error fails the calling test
// and drops what remains.
void write_keys(int fd, std::string_view keys) {
  while (!keys.empty()) {
    ssize_t written = ::write(fd, keys.data(), keys.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ADD_FAILURE() << "could not type on the terminal: " << std::strerror(errno);
      return;
    }
    keys.remove_prefix(static_cast<std::size_t>(written));
  }
}
}  // namespace

// If opening fails, the test is marked failed but goes on with reader_ null, so reader() must not
// be used then.
PtyPair::PtyPair(std::size_t rows, std::size_t columns) {
  if (!open_terminal_pair(rows, columns, master_, slave_)) {
    ADD_FAILURE() << "could not open a pseudo-terminal: " << std::strerror(errno);
    return;
  }
  reader_ = std::make_unique<TerminalReader>(master_, rows, columns);
}

// The reader thread uses master_, so it is joined before the descriptor is closed; otherwise it
// could poll a number the system has already given to another file.
PtyPair::~PtyPair() {
  reader_.reset();
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

void PtyPair::send(std::string_view keys) const { write_keys(master_, keys); }

// Gives a zeroed mode if the terminal cannot be asked.
termios PtyPair::slave_mode() const {
  termios mode{};
  tcgetattr(slave_, &mode);
  return mode;
}

// ---------------------------------------------------------------------------
// TestHome

namespace {
// The text starts right after the opening parenthesis because "#!" must be the first two bytes of
// the file. The script lies in bin, so "$here/.." is root(), where opened_folders and
// launcher_descriptors look. Calls are appended, one line each; the descriptor list is
// overwritten, so it describes the latest start. Without a status file it exits with 0.
constexpr std::string_view kLauncherScript = R"(#!/bin/sh
# Stand-in for the desktop's folder launcher: records what it was asked to open
# and the descriptors it was handed, which its child ls inherits and lists. The
# shell's own (its script, saved copies) are closed on exec and do not show.
here=$(dirname "$0")
ls -l /proc/self/fd > "$here/../xdg-open.fds"
printf '%s\n' "$*" >> "$here/../xdg-open.calls"
echo "stand-in launcher output"
echo "stand-in launcher error" >&2
status=0
[ -f "$here/../xdg-open.status" ] && status=$(cat "$here/../xdg-open.status")
exit "$status"
)";

}  // namespace

TestHome::TestHome(SecretService secret_service)
    : keyring_(secret_service == SecretService::Running ? PrivateKeyring::Service::Running
                                                        : PrivateKeyring::Service::Absent) {
  fs::create_directories(home());
  fs::create_directories(root() / "data");
  fs::create_directories(root() / "config");
  fs::create_directories(root() / "bin");
  // $HOME is written literally, to be expanded by whoever reads the file.
  write_file(root() / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  write_file(root() / "bin" / "xdg-open", kLauncherScript);
  // The execute bit is needed for the script to be found and run through PATH.
  fs::permissions(root() / "bin" / "xdg-open", fs::perms::owner_all);
}

// Before the first call the file does not exist; the stream then yields no lines and the result is
// empty.
std::vector<std::string> TestHome::opened_folders() const {
  std::vector<std::string> calls;
  std::ifstream in(root() / "xdg-open.calls");
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

std::vector<std::string> TestHome::launcher_descriptors() const {
  // Lines of `ls -l` end in "<number> -> <target>". The folder ls opened to
  // list its descriptors is its own, not inherited; standard output is the list.
  constexpr std::string_view kArrow = " -> ";
  std::vector<std::string> descriptors;
  std::ifstream in(root() / "xdg-open.fds");
  for (std::string line; std::getline(in, line);) {
    const auto arrow = line.find(kArrow);
    // Skips the "total" line that ls prints first.
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + kArrow.size());
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    // Searches back from the number's last digit to the blank before it. A line ending in "12 ->
    // pipe:[7]" becomes "12 pipe:[7]".
    const auto number_start = line.rfind(' ', arrow - 1) + 1;
    descriptors.push_back(line.substr(number_start, arrow - number_start) + " " + target);
  }
  return descriptors;
}

void TestHome::set_launcher_status(int status) const {
  write_file(root() / "xdg-open.status", std::to_string(status) + "\n");
}

void TestHome::forget_user_dirs() const { fs::remove(root() / "config" / "user-dirs.dirs"); }

// bin comes first in PATH so that its xdg-open is found before an installed one.
std::vector<std::string> TestHome::environment() const {
  return {
      "HOME=" + home().string(),
      "XDG_DATA_HOME=" + (root() / "data").string(),
      "XDG_CONFIG_HOME=" + (root() / "config").string(),
      "PATH=" + (root() / "bin").string() + ":/usr/local/bin:/usr/bin:/bin",
      "TERM=xterm",
      "LANG=C.UTF-8",
      "DBUS_SESSION_BUS_ADDRESS=" + keyring_.bus_address(),
  };
}

namespace {
constexpr std::string_view kPortalBanner = "Demo login: customer number ";
constexpr std::string_view kPortalPasswordSeparator = ", password ";
constexpr auto kPortalStartTimeout = std::chrono::seconds(60);
}  // namespace

// Does nothing when either kind of portal is running, so a test can call serve() first and
// start_at_main_menu then keeps that portal. The login details are cut from the banner line: "Demo
// login: customer number 123, password abc" gives "123" and "abc".
void TestHome::start_portal() const {
  if (portal_ || in_process_portal_) return;
  // On the port this build's program talks to, which need not be the portal's default.
  portal_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{QVX_PORTAL_PROGRAM_PATH, "--port", std::to_string(QVX_STAND_IN_PORTAL_PORT)},
      EnvironmentChanges{}, root() / "portal.log");
  // It names the demo customer once it listens.
  while (auto line = portal_->read_line(kPortalStartTimeout)) {
    if (!line->starts_with(kPortalBanner)) continue;
    std::string details = line->substr(kPortalBanner.size());
    auto separator = details.find(kPortalPasswordSeparator);
    if (separator == std::string::npos) break;
    portal_identifier_ = details.substr(0, separator);
    portal_password_ = details.substr(separator + kPortalPasswordSeparator.size());
    return;
  }
  // Dropping the process lets a later call try again instead of returning early at the top.
  portal_.reset();
  ADD_FAILURE() << "the stand-in portal did not start; see " << (root() / "portal.log");
}

void TestHome::stop_portal() const {
  portal_.reset();
  in_process_portal_.reset();
}

// The portal in use is stopped first because both kinds take the same port. The returned reference
// is valid until stop_portal, the next serve or the end of this home. A scenario without customers
// throws, through at().
qvx::portal::Portal& TestHome::serve(qvx::portal::Scenario scenario) const {
  stop_portal();
  portal_identifier_ = scenario.customers.at(0).identifier;
  portal_password_ = scenario.customers.at(0).password;
  qvx::portal::Options options;
  options.port = QVX_STAND_IN_PORTAL_PORT;
  // The scenario is moved from here, so the login details have to be copied out before this line.
  in_process_portal_ = std::make_unique<qvx::portal::Portal>(std::move(scenario), options);
  return *in_process_portal_;
}

// ---------------------------------------------------------------------------
// PtyProgram

namespace {

#if defined(__x86_64__)
// System call numbers differ between architectures, so the filter compares this value before it
// looks at a number.
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

// An openat(2) with O_TMPFILE fails with EOPNOTSUPP, the answer of a file system
// without unnamed files; every other call goes through. glibc opens every file through
// openat. O_TMPFILE includes O_DIRECTORY, which alone is an ordinary flag; the flags
// fit in the argument's low word.
constexpr std::uint32_t kUnnamedFileFlag = O_TMPFILE & ~O_DIRECTORY;
// The flags are the third argument of openat, and each argument takes 8 bytes: with args at offset
// 16 this gives 16 + 2 * 8 = 32.
constexpr std::uint32_t kOpenatFlags = offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t);
// Jump distances count from the next instruction. A different architecture skips 4 and a call
// other than openat skips 2, both landing on the ALLOW line; a set flag skips 1, over ALLOW to the
// error. Adding or removing an instruction means counting these again.
constexpr sock_filter kNoUnnamedFiles[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 4),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 2),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kOpenatFlags),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kUnnamedFileFlag, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
};

// In the child between fork and exec: system calls only. The filter stays through
// exec and is inherited by the program's own children.
bool refuse_unnamed_files() {
  sock_fprog program{static_cast<unsigned short>(std::size(kNoUnnamedFiles)),
                     const_cast<sock_filter*>(kNoUnnamedFiles)};
  // The order matters: without the no-new-privileges bit, an unprivileged process may not install
  // a filter.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

std::unique_ptr<PtyProgram> PtyProgram::start(const fs::path& program, const std::vector<std::string>& environment,
                                              const StartOptions& options) {
  std::unique_ptr<PtyProgram> started(new PtyProgram());
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed in a threaded process.
  std::string program_text = program.string();
  // argv and envp hold pointers into program_text and env_copy, so those strings must stay alive
  // and unchanged until the fork.
  std::vector<char*> argv{program_text.data(), nullptr};
  std::vector<std::string> env_copy = environment;
  std::vector<char*> envp;
  for (auto& entry : env_copy) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int stdin_pipe[2] = {-1, -1};
  int stderr_pipe[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends themselves out of the program; it gets just the copies that
  // dup2 makes on its standard streams.
  if (!options.stdin_is_terminal && pipe2(stdin_pipe, O_CLOEXEC) != 0) return nullptr;
  if (!options.stderr_is_terminal && pipe2(stderr_pipe, O_CLOEXEC) != 0) return nullptr;

  int master = -1;
  int slave = -1;
  if (!open_terminal_pair(options.rows, options.columns, master, slave)) return nullptr;
  // Taken before the fork, so the program cannot have changed the mode yet. Tests can compare it
  // with terminal_mode() afterwards.
  tcgetattr(slave, &started->initial_mode_);
  pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // A session of its own with the terminal as its controlling terminal, as a shell would start it.
    setsid();
    // Only a session leader without a controlling terminal can take one, so this has to follow
    // setsid.
    ioctl(slave, TIOCSCTTY, 0);
    dup2(stdin_pipe[0] >= 0 ? stdin_pipe[0] : slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(stderr_pipe[1] >= 0 ? stderr_pipe[1] : slave, STDERR_FILENO);
    for (int number : options.left_open_descriptors) {
      const int fd = ::open("/dev/null", O_RDONLY);
      // open may return the wanted number itself; then there is nothing to copy, and closing it
      // would undo the work. Status 126 tells a failed preparation from 127, a failed exec; both
      // reach the test through wait_for_exit.
      if (fd < 0 || (fd != number && dup2(fd, number) != number)) _exit(126);
      if (fd != number) ::close(fd);
    }
    if (options.without_unnamed_files && !refuse_unnamed_files()) _exit(126);
    // Without the privilege the bounding set cannot be changed, and there is nothing to drop.
    if (options.without_trace_privilege) prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(slave);
  if (stdin_pipe[0] >= 0) {
    ::close(stdin_pipe[0]);
    ::close(stdin_pipe[1]);  // an empty input that has ended
  }
  // With the parent's copy of the write end closed, reading standard error can reach its end once
  // the program's side is closed.
  if (stderr_pipe[1] >= 0) ::close(stderr_pipe[1]);
  started->pid_ = pid;
  started->master_ = master;
  started->stderr_pipe_ = stderr_pipe[0];
  // The parent has closed its slave descriptor above; if it kept one, the reader would never see
  // the terminal close and wait_for_close would time out.
  started->reader_ = std::make_unique<TerminalReader>(master, options.rows, options.columns);
  return started;
}

// An empty status_ means the process has not been waited for, so its pid cannot have been reused
// and the kill reaches the right process. The waitpid afterwards leaves no zombie behind.
PtyProgram::~PtyProgram() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  reader_.reset();
  if (master_ >= 0) ::close(master_);
  if (stderr_pipe_ >= 0) ::close(stderr_pipe_);
}

void PtyProgram::send(std::string_view keys) const { write_keys(master_, keys); }

void PtyProgram::hang_up() {
  // The reader lets go first: the hang-up comes only with the last reference
  // to the master side, and a read in progress holds one.
  reader_->stop();
  ::close(master_);
  // Keeps the destructor from closing the number a second time, when it may belong to another
  // file. A later send fails the test.
  master_ = -1;
}

// Each call adds what has arrived since the last one and returns everything collected so far.
std::string PtyProgram::standard_error() {
  if (stderr_pipe_ < 0) return stderr_;
  // Drain what is there without waiting for the writer to close.
  char buffer[4096];
  for (;;) {
    pollfd poll_fd{stderr_pipe_, POLLIN, 0};
    // A timeout of zero makes this a question, not a wait; a read with nothing there would block
    // while the program is still running.
    if (::poll(&poll_fd, 1, 0) <= 0) break;
    ssize_t count = ::read(stderr_pipe_, buffer, sizeof buffer);
    if (count <= 0) break;
    stderr_.append(buffer, static_cast<std::size_t>(count));
  }
  return stderr_;
}

// waitpid reports an end only once, so the status is kept and later calls return it at once. The
// process is checked before the deadline, so a timeout of zero still makes one check.
std::optional<int> PtyProgram::wait_for_end(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Collect what the program wrote just before it ended.
  reader_->wait_for_close(std::chrono::seconds(5));
  standard_error();
  return status_;
}

// Decodes the kept status: on Linux a raw value of 256 is exit status 1. A program killed by a
// signal gives nothing here, and wait_for_signal_death can then be asked about the same end.
std::optional<int> PtyProgram::wait_for_exit(std::chrono::milliseconds timeout) {
  const std::optional<int> status = wait_for_end(timeout);
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

std::optional<int> PtyProgram::wait_for_signal_death(std::chrono::milliseconds timeout) {
  const std::optional<int> status = wait_for_end(timeout);
  if (!status || !WIFSIGNALED(*status)) return std::nullopt;
  return WTERMSIG(*status);
}

// Asked on the master side, so it still works after the program has ended.
termios PtyProgram::terminal_mode() const {
  termios mode{};
  tcgetattr(master_, &mode);
  return mode;
}

// The condition runs on the calling thread and is checked before the deadline, so it is tried at
// least once.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Compares field by field, since comparing the whole structures as bytes would include padding.
bool same_terminal_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Each answer is sent only after its question shows, so that no keys arrive before the prompt
// meant to read them. Failures are recorded in the test, not returned.
void type_login_details(PtyProgram& program, std::string_view identifier, std::string_view password) {
  if (!program.wait_for_screen(kIdentifierQuestion)) {
    ADD_FAILURE() << "the login question did not appear; the screen shows:\n" << program.screen_text();
    return;
  }
  program.send(identifier);
  program.send(keys::kEnter);
  if (!program.wait_for_screen(kPasswordQuestion)) {
    ADD_FAILURE() << "the password question did not appear; the screen shows:\n" << program.screen_text();
    return;
  }
  program.send(password);
  program.send(keys::kEnter);
}

bool choose_menu_entry(PtyProgram& program, std::string_view entry, std::string_view year) {
  program.send(entry);
  // The filter keeps every entry that contains the text, in menu order, with the
  // cursor on the first ("Download invoices for a year" also keeps "Redownload
  // invoices for a year", below it). Enter waits until the cursor's row is this
  // entry, whole: a text that is only part of an entry, or that leaves the cursor
  // elsewhere, fails here instead of running another command.
  const std::string cursor_row = "\n❯ " + std::string(entry) + "\n";
  if (!program.wait_for_screen(cursor_row)) {
    ADD_FAILURE() << "the menu's cursor did not come to \"" << entry << "\"; the screen shows:\n"
                  << program.screen_text();
    return false;
  }
  program.send(keys::kEnter);
  if (year.empty()) return true;
  if (!program.wait_for_screen(kYearQuestion)) {
    ADD_FAILURE() << "the year question did not appear; the screen shows:\n" << program.screen_text();
    return false;
  }
  program.send(year);
  program.send(keys::kEnter);
  return true;
}

std::unique_ptr<PtyProgram> start_at_main_menu(const TestHome& home, const StartOptions& options) {
  // Comes first because the login details used below are known only once a portal has been
  // started.
  home.start_portal();
  bool details_saved = home.keyring().lookup_raw().has_value();
  if (!details_saved && !options.stdin_is_terminal) {
    // Nobody can type them: the login must find them saved.
    home.keyring().store_raw("{\"identifier\":\"" + home.portal_identifier() + "\",\"password\":\"" +
                             home.portal_password() + "\"}");
    details_saved = true;
  }
  auto program = PtyProgram::start(QVX_PROGRAM_PATH, home.environment(), options);
  if (!program) {
    ADD_FAILURE() << "could not start " << QVX_PROGRAM_PATH;
    return nullptr;
  }
  if (!options.stdin_is_terminal) return program;
  // The login comes first, also for a program that is expected to end before the menu.
  if (!details_saved) type_login_details(*program, home.portal_identifier(), home.portal_password());
  // A missing menu fails the test but the program is still returned, so the caller can inspect it.
  // Null is returned only when it could not be started.
  if (options.menu_expected && !program->wait_for_screen(kMainMenuQuestion)) {
    ADD_FAILURE() << "the main menu did not appear; the screen shows:\n" << program->screen_text();
  }
  return program;
}

}  // namespace quorvane_downloader::testing
