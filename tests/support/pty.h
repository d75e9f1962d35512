#pragma once

// Terminal test support: a small model of a VT100 screen, a pseudo-terminal
// pair for driving prompts in-process, and the built program started in a
// pseudo-terminal with a private home folder.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"
#include "keyring.h"
#include "portal.h"
#include "temp_dir.h"

namespace quorvane_downloader::testing {

inline constexpr auto kGenerousTimeout = std::chrono::seconds(30);

// Key sequences as a terminal sends them.
namespace keys {
inline constexpr std::string_view kEnter = "\r";
inline constexpr std::string_view kEscape = "\x1b";
inline constexpr std::string_view kCtrlC = "\x03";
inline constexpr std::string_view kUp = "\x1b[A";
inline constexpr std::string_view kDown = "\x1b[B";
inline constexpr std::string_view kRight = "\x1b[C";
inline constexpr std::string_view kLeft = "\x1b[D";
inline constexpr std::string_view kHome = "\x1b[H";
inline constexpr std::string_view kEnd = "\x1b[F";
inline constexpr std::string_view kPageUp = "\x1b[5~";
inline constexpr std::string_view kPageDown = "\x1b[6~";
inline constexpr std::string_view kBackspace = "\x7f";
inline constexpr std::string_view kDelete = "\x1b[3~";
}  // namespace keys

// What a terminal shows: cursor movement, erasing in line and display,
// carriage return and line feed, scrolling at the bottom. Colours and other
// attributes are ignored; one character takes one cell.
class Screen {
 public:
  Screen(std::size_t rows, std::size_t columns);
  void feed(std::string_view bytes);
  // The visible rows, trailing blanks removed, joined with '\n'; empty rows at the end dropped.
  std::string text() const;
  std::string row(std::size_t index) const;
  std::size_t cursor_row() const { return cursor_row_; }
  std::size_t cursor_column() const { return cursor_column_; }

 private:
  void put(std::string character);
  void line_feed();
  void control_sequence(std::string_view parameters, char final_byte);

  std::size_t rows_;
  std::size_t columns_;
  std::vector<std::vector<std::string>> cells_;
  std::size_t cursor_row_ = 0;
  std::size_t cursor_column_ = 0;
  std::string partial_;  // an escape sequence or UTF-8 character cut between two reads
};

// Collects what arrives on a pseudo-terminal's master side, on a thread of its own.
class TerminalReader {
 public:
  TerminalReader(int master_fd, std::size_t rows, std::size_t columns);
  ~TerminalReader();
  // Waits until the screen shows `text`; false on timeout.
  bool wait_for_screen(std::string_view text, std::chrono::milliseconds timeout = kGenerousTimeout);
  // Waits until the whole screen reads `text` (as Screen::text gives it); false on timeout.
  bool wait_for_screen_to_be(std::string_view text, std::chrono::milliseconds timeout = kGenerousTimeout);
  // Waits until the raw bytes contain `text`; false on timeout.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout = kGenerousTimeout);
  // Waits until the other side has closed the terminal; false on timeout.
  bool wait_for_close(std::chrono::milliseconds timeout = kGenerousTimeout);
  // Stops reading; what was read stays.
  void stop();
  std::string screen_text() const;
  std::string output() const;
  Screen screen() const;

 private:
  void run();
  int fd_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Screen screen_;
  std::string output_;
  bool closed_ = false;
  std::thread thread_;
};

// A pseudo-terminal pair for driving prompts in this process: the prompt
// uses the slave side, the test types on and reads the master side.
class PtyPair {
 public:
  PtyPair(std::size_t rows = 24, std::size_t columns = 100);
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  int slave_fd() const { return slave_; }
  int master_fd() const { return master_; }
  void send(std::string_view keys) const;
  TerminalReader& reader() { return *reader_; }
  termios slave_mode() const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::unique_ptr<TerminalReader> reader_;
};

// A private home for one run of the program: HOME, XDG data and config
// folders with a user-dirs file naming a Downloads folder, a bin folder first
// on PATH holding an xdg-open stand-in that records its arguments, a private
// keyring on a private session bus, and the stand-in portal on demand.
class TestHome {
 public:
  enum class SecretService { Running, Absent };
  explicit TestHome(SecretService secret_service = SecretService::Running);
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path data_dir() const { return root() / "data" / "qvx-invoice-downloader"; }
  std::filesystem::path log_dir() const { return data_dir() / "logs"; }
  std::filesystem::path state_file() const { return data_dir() / "state.json"; }
  std::filesystem::path downloads() const { return home() / "Downloads"; }
  std::filesystem::path download_root() const { return downloads() / "Quorvane"; }
  // The folders the xdg-open stand-in was asked to open, one per call.
  std::vector<std::string> opened_folders() const;
  // The descriptors the xdg-open stand-in was last started with (as its child
  // inherits them; standard output is redirected there), "number target" each,
  // target as /proc shows it: a path, "socket:[inode]", "pipe:[inode]"...
  std::vector<std::string> launcher_descriptors() const;
  // Makes the xdg-open stand-in fail with `status` (0 makes it succeed).
  void set_launcher_status(int status) const;
  // Removes the user-dirs file, so that no Downloads folder is known.
  void forget_user_dirs() const;
  // The environment of the program: nothing is inherited.
  std::vector<std::string> environment() const;

  // The keyring the program saves its login details in. Its files live outside root().
  const PrivateKeyring& keyring() const { return keyring_; }
  // Starts the stand-in portal (the demo customer) on the port the test build
  // talks to, unless it runs already; it stops with this home.
  void start_portal() const;
  void stop_portal() const;
  // Serves `scenario` from this process instead, on the same port, so that a
  // test can choose orders, invoices and faults and see every request. Its
  // first customer is the one start_at_main_menu logs in.
  qvx::portal::Portal& serve(qvx::portal::Scenario scenario) const;
  // The login details the stand-in portal accepts; the portal must have been started.
  const std::string& portal_identifier() const { return portal_identifier_; }
  const std::string& portal_password() const { return portal_password_; }

 private:
  TempDir dir_;
  PrivateKeyring keyring_;
  mutable std::unique_ptr<BackgroundProcess> portal_;
  mutable std::unique_ptr<qvx::portal::Portal> in_process_portal_;
  mutable std::string portal_identifier_;
  mutable std::string portal_password_;
};

struct StartOptions {
  bool stdin_is_terminal = true;   // false: standard input is an empty pipe
  bool stderr_is_terminal = true;  // false: standard error is collected apart
  bool menu_expected = true;       // false: the test expects the program to end before the menu
  // The kernel refuses the program an unnamed file (O_TMPFILE) as a file system without
  // them does (vfat, many network file systems), so that it writes named temporary files.
  bool without_unnamed_files = false;
  std::size_t rows = 30;
  std::size_t columns = 120;
  // Descriptors the program starts with besides its standard streams, each on
  // /dev/null and inheritable, as a careless parent may leave them open.
  std::vector<int> left_open_descriptors = {};
  // Started without the privilege to trace other processes, which a test run as
  // root holds and no program a user starts has.
  bool without_trace_privilege = false;
};

// The built program running in a pseudo-terminal.
class PtyProgram {
 public:
  static std::unique_ptr<PtyProgram> start(const std::filesystem::path& program, const std::vector<std::string>& environment,
                                           const StartOptions& options);
  ~PtyProgram();
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  void send(std::string_view keys) const;
  // Closes the terminal as a terminal window does when it is closed: the
  // kernel hangs up the program's session. Nothing can be typed or read after.
  void hang_up();
  bool wait_for_screen(std::string_view text, std::chrono::milliseconds timeout = kGenerousTimeout) {
    return reader_->wait_for_screen(text, timeout);
  }
  std::string screen_text() const { return reader_->screen_text(); }
  // Everything written to the terminal, escape sequences included.
  std::string terminal_output() const { return reader_->output(); }
  // Standard error when it was collected apart (StartOptions::stderr_is_terminal false).
  std::string standard_error();
  // The exit status; nothing when the program did not end in time or ended by a signal.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = kGenerousTimeout);
  // The signal that ended the program; nothing when it did not end in time or exited normally.
  std::optional<int> wait_for_signal_death(std::chrono::milliseconds timeout = kGenerousTimeout);
  pid_t pid() const { return pid_; }
  // The terminal's mode as seen from the master side, now and before the program started.
  termios terminal_mode() const;
  const termios& initial_mode() const { return initial_mode_; }

 private:
  PtyProgram() = default;
  pid_t pid_ = -1;
  int master_ = -1;
  int stderr_pipe_ = -1;
  std::string stderr_;
  std::optional<int> wait_for_end(std::chrono::milliseconds timeout);
  std::optional<int> status_;  // as waitpid reports it
  termios initial_mode_{};
  std::unique_ptr<TerminalReader> reader_;
};

// Polls `condition` until it holds; false on timeout.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kGenerousTimeout);

inline constexpr std::string_view kMainMenuQuestion = "What would you like to do?";

// The main menu's entries as it shows them, in its order.
namespace menu_entry {
inline constexpr std::string_view kDownloadNew = "Download new invoices";
inline constexpr std::string_view kDownloadYear = "Download invoices for a year";
inline constexpr std::string_view kRedownloadYear = "Redownload invoices for a year";
inline constexpr std::string_view kClearHistory = "Clear download history";
inline constexpr std::string_view kOpenDownloadFolder = "Open download folder";
inline constexpr std::string_view kOpenLogFolder = "Open log folder";
inline constexpr std::string_view kLogOut = "Log out";
inline constexpr std::string_view kExit = "Exit";
}  // namespace menu_entry

inline constexpr std::string_view kIdentifierQuestion = "Customer number or email:";
inline constexpr std::string_view kPasswordQuestion = "Password:";

// Starts the program for `home` and brings it to the main menu: starts the
// stand-in portal and logs in (typing the portal's login details when none are
// saved in the home's keyring), so that menu tests need not know these steps.
// When standard input is not a terminal the menu cannot show; then, as when
// the menu is not expected, the program is only brought as far as it goes.
// Fails the calling test when an expected menu does not appear.
std::unique_ptr<PtyProgram> start_at_main_menu(const TestHome& home, const StartOptions& options = {});

// Answers the two login questions with `identifier` and `password`; fails the
// calling test when a question does not appear.
void type_login_details(PtyProgram& program, std::string_view identifier, std::string_view password);

inline constexpr std::string_view kYearQuestion = "Calendar year:";

// Picks the main-menu entry shown as `entry` (one of menu_entry): types it to
// filter the list, presses Enter once the cursor is on that entry, and answers
// the year question with `year` when one is given. False, with the test failed,
// when the cursor does not come to the entry or the question does not appear.
[[nodiscard]] bool choose_menu_entry(PtyProgram& program, std::string_view entry, std::string_view year = {});

// Whether two terminal modes agree in every flag and control character.
bool same_terminal_mode(const termios& a, const termios& b);

}  // namespace quorvane_downloader::testing
