// The main menu of the built program, driven through a pseudo-terminal.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "portal.h"
#include "portal_session.h"
#include "pty.h"
#include "files.h"

namespace quorvane_downloader::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built program in a pseudo-terminal, sends it key presses and checks what comes back on
// the screen, on standard error, in the log folder and in its files. Each test has a TestHome of
// its own, so no history, log or login carries over from another test. The program runs alongside
// the test, so a step that depends on its answer first waits for a text, a count or an opened
// folder; keys sent too early could reach the wrong question. Tests that check standard error
// start with stderr_is_terminal = false, which keeps it apart from the screen.
constexpr std::string_view kHelpLine = "↑↓ to move, enter to select, type to filter";
// Searched for as one whole text, so a change of a single word in the program's message makes the
// wait for it run out.
constexpr std::string_view kRefusal =
    "This action is unavailable because the download history could not be loaded. The existing history will not be "
    "overwritten.";

// Counts matches that do not overlap, as the search goes on behind the end of the last match: "aa"
// is found twice in "aaaa", not three times. The part must not be empty, or the search would stay
// at the same place forever.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// What of `bytes` would show as text: control sequences and control characters removed.
std::string printable_text(std::string_view bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A control sequence is ESC, "[", parameters and one final byte from 0x40 through 0x7e. In
    // "\x1b[2K" the inner loop passes "2" and stops on "K", which the outer loop's own step then
    // skips. Of an escape without "[" only the ESC byte is dropped, and what follows counts as
    // text.
    if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      i += 2;
      while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7e)) ++i;
      continue;
    }
    // Without the cast, the bytes of characters such as "❯" would be negative where char is
    // signed, and would be dropped as if they were control characters.
    if (static_cast<unsigned char>(bytes[i]) >= 0x20) text += bytes[i];
  }
  return text;
}

// Everything the log folder holds, as one text.
std::string log_text(const TestHome& home) { return read_files_in(home.log_dir()); }

// Waits until the screen's last lines read `text`: a question just asked, not an old answer above it.
bool wait_for_screen_end(PtyProgram& program, std::string_view text) {
  return wait_until([&] { return program.screen_text().ends_with(text); });
}

// Belongs after wait_for_exit: while a prompt is open, the program may rightly hold the terminal
// in another mode.
void expect_terminal_restored(const PtyProgram& program) {
  EXPECT_TRUE(same_terminal_mode(program.terminal_mode(), program.initial_mode()))
      << "the program left the terminal in another mode";
}

TEST(MainMenu, EscOrExitEndTheProgramWithStatusZero) {
  struct Case {
    std::string_view name;
    std::string keys;
    // Empty when the case makes no claim about the log, as for Esc, which chooses no entry.
    std::string_view logged_choice;
  };
  const Case cases[] = {
      {"Esc", std::string(keys::kEscape), {}},
      {"Exit by filtering", "exi" + std::string(keys::kEnter), "choice=Exit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome home;
    auto program = start_at_main_menu(home, {.stderr_is_terminal = false});
    ASSERT_TRUE(program);
    program->send(c.keys);
    EXPECT_EQ(program->wait_for_exit(), 0);
    EXPECT_EQ(program->standard_error(), "");
    // The help line stands below the open menu, so its absence shows that the menu was cleared
    // away and not left on the screen.
    EXPECT_EQ(program->screen_text().find(kHelpLine), std::string::npos) << program->screen_text();
    expect_terminal_restored(*program);
    if (!c.logged_choice.empty()) {
      EXPECT_NE(log_text(home).find(c.logged_choice), std::string::npos) << log_text(home);
    }
  }
}

TEST(MainMenu, CtrlCEndsTheProgramQuietly) {
  TestHome home;
  auto program = start_at_main_menu(home, {.stderr_is_terminal = false});
  ASSERT_TRUE(program);
  // Marks where the output stood before the key, so that only what the program writes while ending
  // is looked at.
  std::size_t before = program->terminal_output().size();
  program->send(keys::kCtrlC);
  EXPECT_EQ(program->wait_for_exit(), 0);
  EXPECT_EQ(program->standard_error(), "");
  // Only the menu is taken away; no line of text follows it.
  EXPECT_EQ(program->screen_text().find(kMainMenuQuestion), std::string::npos) << program->screen_text();
  std::string after = program->terminal_output().substr(before);
  // The raw output is checked as well as the screen, because a line that was printed and then
  // erased again would leave no trace on the screen.
  EXPECT_EQ(printable_text(after), "") << ::testing::PrintToString(after);
  expect_terminal_restored(*program);
}

TEST(MainMenu, TypingFiltersAndExitIsReachedByScrolling) {
  TestHome home;
  auto program = start_at_main_menu(home);
  ASSERT_TRUE(program);
  // The help line is the last line of the menu, so once it is there the rows above it can be
  // checked without waiting.
  ASSERT_TRUE(program->wait_for_screen(kHelpLine));
  std::string screen = program->screen_text();
  EXPECT_NE(screen.find("❯ Download new invoices"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  Log out"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Exit"), std::string::npos) << "only seven rows are shown:\n" << screen;

  // Capital letters show that the filter ignores case: "LOG" keeps both "Open log folder" and "Log
  // out", and the first match is selected.
  program->send("LOG");
  ASSERT_TRUE(program->wait_for_screen("❯ Open log folder")) << program->screen_text();
  screen = program->screen_text();
  // A row that is not selected starts with two blanks where the selected one has "❯".
  EXPECT_NE(screen.find("  Log out"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Download new invoices"), std::string::npos) << screen;

  // Three delete bytes, one for each letter of "LOG", empty the filter, and the selection is on
  // the first entry again.
  program->send(std::string(3, '\x7f'));
  ASSERT_TRUE(program->wait_for_screen("❯ Download new invoices")) << program->screen_text();
  // Exit is the eighth entry, seven steps below the first. As only seven rows fit, reaching it
  // must scroll the first entry out of view, which the check after the wait confirms.
  for (int i = 0; i < 7; ++i) program->send(keys::kDown);
  ASSERT_TRUE(program->wait_for_screen("❯ Exit")) << program->screen_text();
  EXPECT_EQ(program->screen_text().find("Download new invoices"), std::string::npos) << program->screen_text();
  program->send(keys::kEnter);
  EXPECT_EQ(program->wait_for_exit(), 0);
  expect_terminal_restored(*program);
}

TEST(MainMenu, AnUnreadableHistoryRefusesTheHistoryEntriesAndStaysUntouched) {
  TestHome home;
  fs::create_directories(home.data_dir());
  // JSON that breaks off inside an array, so it cannot be parsed. The same bytes are compared at
  // the end to show that the program neither repaired nor replaced the file.
  const std::string damaged = "{\"downloaded_invoices\": [";
  // The unnamed stream is closed at the end of this statement, so the whole text is in the file
  // before the program starts.
  std::ofstream(home.state_file(), std::ios::binary) << damaged;

  auto program = start_at_main_menu(home, {.stderr_is_terminal = false});
  ASSERT_TRUE(program);
  std::string start_errors = program->standard_error();
  EXPECT_NE(start_errors.find("Downloads and history clearing are unavailable until the download history is repaired.\n"),
            std::string::npos)
      << start_errors;

  // The refusals add up on standard error over the rounds, so the expected count rises with each
  // entry: 1, 2, 3, 4. Looking only for the text would let the first refusal pass for all later
  // ones.
  std::size_t refusals = 0;
  for (std::string_view filter : {"Download new", "Download invoices", "Redownload", "Clear"}) {
    SCOPED_TRACE(filter);
    program->send(std::string(filter) + std::string(keys::kEnter));
    ++refusals;
    ASSERT_TRUE(wait_until([&] { return occurrences(program->standard_error(), kRefusal) == refusals; }))
        << program->standard_error();
    // No question follows: the menu is back at once.
    ASSERT_TRUE(program->wait_for_screen(std::string("? ") + std::string(kMainMenuQuestion) + " ›\n❯ Download new"))
        << program->screen_text();
  }
  // An entry that does not need the history still works after the refusals.
  ASSERT_TRUE(choose_menu_entry(*program, menu_entry::kOpenDownloadFolder));
  ASSERT_TRUE(wait_until([&] { return home.opened_folders().size() == 1; }));
  program->send(keys::kEscape);
  EXPECT_EQ(program->wait_for_exit(), 0);
  EXPECT_EQ(read_file(home.state_file()), damaged);
  // Four refused entries and the opened folder make five. A refused choice is logged as selected
  // too, while the closing Esc adds nothing.
  EXPECT_EQ(occurrences(log_text(home), "menu action selected"), 5u) << log_text(home);
  expect_terminal_restored(*program);
}

TEST(MainMenu, ANamedPipeInPlaceOfTheHistoryIsAnUnreadableHistory) {
  TestHome home;
  fs::create_directories(home.data_dir());
  // Opening a named pipe for reading normally blocks until somebody opens it for writing, which
  // nobody does here.
  ASSERT_EQ(::mkfifo(home.state_file().c_str(), 0600), 0);
  // A start that waited on the pipe would never show the menu (the helper gives up after a while).
  auto program = start_at_main_menu(home, {.stderr_is_terminal = false});
  ASSERT_TRUE(program);
  program->send(keys::kEscape);
  EXPECT_EQ(program->wait_for_exit(), 0);
  // The three lines are searched for as one text, so they must follow each other directly and in
  // this order.
  const std::string expected = "Could not read the download history file.\n"
                               "Downloads and history clearing are unavailable until the download history is repaired.\n"
                               "More details are available in " + home.log_dir().string() + ".\n";
  EXPECT_NE(program->standard_error().find(expected), std::string::npos) << program->standard_error();
  EXPECT_NE(log_text(home).find("download history could not be loaded os_error=\"file type: not a regular file\"\n"),
            std::string::npos)
      << log_text(home);
  // Looks only at the file's type: reading the pipe would block the test itself. A regular file
  // here would mean that the program had put a new history in its place.
  EXPECT_EQ(fs::symlink_status(home.state_file()).type(), fs::file_type::fifo);
}

TEST(MainMenu, ASecondCopyEndsAtOnceWhileTheFirstRuns) {
  TestHome home;
  qvx::portal::Portal& portal = home.serve(scenario_with_customer());
  auto first = start_at_main_menu(home, {.stderr_is_terminal = false});
  ASSERT_TRUE(first);
  // Taken once the first copy is at its menu, so the requests of its login are already counted and
  // a higher number later can only come from what happened since.
  const std::size_t requests = portal.requests().size();

  // Started directly and not through the menu helper, because this copy must end before it shows a
  // menu.
  auto second = PtyProgram::start(QVX_PROGRAM_PATH, home.environment(), {.stderr_is_terminal = false});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait_for_exit(), 1);
  EXPECT_EQ(second->standard_error(), "Another copy of qvx-invoice-downloader is already running.\n");
  EXPECT_NE(log_text(home).find("ERROR quorvane_downloader::logging: operation failed operation=\"start\" "
                                "reason=\"another process holds the instance lock\"\n"),
            std::string::npos)
      << log_text(home);
  // It asked nothing, of the user or of the portal, and wrote no history.
  EXPECT_EQ(second->screen_text().find(kIdentifierQuestion), std::string::npos) << second->screen_text();
  EXPECT_EQ(portal.requests().size(), requests);
  EXPECT_FALSE(fs::exists(home.state_file()));

  // The first copy goes on undisturbed; once it has ended, the next start goes ahead.
  first->send(keys::kEscape);
  EXPECT_EQ(first->wait_for_exit(), 0);
  EXPECT_EQ(first->standard_error(), "");
  // Reaching the menu again shows that the lock went away with the first copy and left nothing
  // behind that blocks a later start.
  auto third = start_at_main_menu(home, {.stderr_is_terminal = false});
  ASSERT_TRUE(third);
  third->send(keys::kEscape);
  EXPECT_EQ(third->wait_for_exit(), 0);
  EXPECT_EQ(third->standard_error(), "");
}

TEST(MainMenu, OpenDownloadFolderCreatesTheFolderAndAsksTheDesktop) {
  TestHome home;
  // The folder must be missing at first, or finding it afterwards would not show that the program
  // created it.
  ASSERT_FALSE(fs::exists(home.download_root()));
  auto program = start_at_main_menu(home, {.stderr_is_terminal = false});
  ASSERT_TRUE(program);
  ASSERT_TRUE(choose_menu_entry(*program, menu_entry::kOpenDownloadFolder));
  // The launcher is a process of its own, so its record of the folder may appear a little after
  // the key press.
  ASSERT_TRUE(wait_until([&] { return home.opened_folders().size() == 1; }));
  EXPECT_EQ(home.opened_folders(), std::vector<std::string>{home.download_root().string()});
  EXPECT_TRUE(fs::is_directory(home.download_root()));
  // The menu comes back, and the launcher's own output did not reach the terminal.
  ASSERT_TRUE(program->wait_for_screen("? What would you like to do? › Open download folder\n? What would you like"))
      << program->screen_text();
  EXPECT_EQ(program->terminal_output().find("stand-in launcher"), std::string::npos);
  EXPECT_EQ(program->standard_error(), "");
  program->send(keys::kEscape);
  EXPECT_EQ(program->wait_for_exit(), 0);
  expect_terminal_restored(*program);
}

// The inodes of the TCP connections `pid` holds open to the stand-in portal.
std::vector<std::string> portal_connections(pid_t pid) {
  // Two sources are joined by inode: the descriptor links tell which sockets the process holds,
  // and the TCP tables tell where connections lead. The tables also list connections of other
  // processes in the same network namespace, so neither is enough alone.
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::vector<std::string> sockets;
  for (const auto& entry : fs::directory_iterator(proc / "fd")) {
    std::error_code error;
    // A descriptor may be closed between the listing and this call; the error code lets such an
    // entry be skipped instead of throwing.
    const std::string target = fs::read_symlink(entry.path(), error).string();
    // The link reads like "socket:[12345]". Eight characters stand before the number and one after
    // it, so of these 14 characters 14 - 9 = 5 are taken from position 8: "12345".
    if (!error && target.starts_with("socket:[")) sockets.push_back(target.substr(8, target.size() - 9));
  }
  char port[8];
  // The tables write ports as four upper-case hex digits, so port 8080 would be ":1F90". The
  // colon, four digits and the closing null need six of the eight bytes.
  std::snprintf(port, sizeof port, ":%04X", QVX_STAND_IN_PORTAL_PORT);
  std::vector<std::string> connections;
  // An IPv4 connection made through an IPv6 socket is listed only in the second table, so both are
  // read.
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::istringstream lines(read_file(proc / table));
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      // Split at blanks, the inode is the tenth field, because each pair joined by a colon, such
      // as the two queue sizes, reads as one field.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // State 01 is an established connection, so one that is already closing does not count as
      // kept.
      const bool established = state == "01";
      // Comparing the remote end picks the client's side; the portal's own side of the same
      // connection has this port as its local one.
      if (established && remote.ends_with(port) && std::ranges::find(sockets, inode) != sockets.end()) {
        connections.push_back(inode);
      }
    }
  }
  return connections;
}

TEST(MainMenu, TheFolderLauncherInheritsOnlyTheStandardStreams) {
  TestHome home;
  // Descriptors whoever started the program left open, low and high, are not
  // the program's to pass on either.
  rlimit open_files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &open_files), 0);
  // The highest number a descriptor can have is one below the limit. A limit of 256 gives 255, and
  // anything from 1024 up, unlimited included, gives 1023.
  const int highest = static_cast<int>(std::min<rlim_t>(open_files.rlim_cur, 1024)) - 1;
  const std::vector<int> left_open = {3, highest};
  auto program = start_at_main_menu(home, {.stderr_is_terminal = false, .left_open_descriptors = left_open});
  ASSERT_TRUE(program);
  // Makes sure the two descriptors really reached the program; otherwise their absence in the
  // launcher would prove nothing.
  for (int number : left_open) {
    ASSERT_TRUE(fs::exists(fs::path("/proc") / std::to_string(program->pid()) / "fd" / std::to_string(number)))
        << "the program was not started with descriptor " << number;
  }
  // The login's connection is kept for the next request: it is what must not leak.
  ASSERT_FALSE(portal_connections(program->pid()).empty()) << "the program holds no connection to the portal";
  for (std::string_view entry : {menu_entry::kOpenDownloadFolder, menu_entry::kOpenLogFolder}) {
    SCOPED_TRACE(entry);
    // The second round starts with one folder already recorded, so the wait is for one more than
    // before and not for a fixed number.
    const std::size_t opened = home.opened_folders().size();
    ASSERT_TRUE(choose_menu_entry(*program, entry));
    ASSERT_TRUE(wait_until([&] { return home.opened_folders().size() > opened; }));
    const std::vector<std::string> descriptors = home.launcher_descriptors();
    // An empty or unfinished list would pass the loop below without a single check.
    ASSERT_GE(descriptors.size(), 3u);
    for (const auto& descriptor : descriptors) {
      // The number stands before the first blank of each recorded line.
      const std::string number = descriptor.substr(0, descriptor.find(' '));
      EXPECT_TRUE(number == "0" || number == "1" || number == "2") << descriptor;
    }
    // The next entry may be chosen only when the menu is open again.
    ASSERT_TRUE(wait_for_screen_end(*program, "type to filter")) << program->screen_text();
  }
  // The connection is still held after both launches, so there was something to leak each time.
  EXPECT_FALSE(portal_connections(program->pid()).empty());
  program->send(keys::kEscape);
  EXPECT_EQ(program->wait_for_exit(), 0);
}

TEST(MainMenu, AFailingLauncherIsReportedAndTheMenuComesBack) {
  TestHome home;
  home.set_launcher_status(4);
  auto program = start_at_main_menu(home, {.stderr_is_terminal = false});
  ASSERT_TRUE(program);
  ASSERT_TRUE(choose_menu_entry(*program, menu_entry::kOpenLogFolder));
  const std::string expected = "Could not open the application log folder.\nMore details are available in " +
                               home.log_dir().string() + ".\n";
  // Only the end is compared, as the start of the output is not this test's concern.
  ASSERT_TRUE(wait_until([&] { return program->standard_error().ends_with(expected); })) << program->standard_error();
  ASSERT_TRUE(program->wait_for_screen("? What would you like to do? › Open log folder\n? What would you like"))
      << program->screen_text();
  EXPECT_NE(log_text(home).find("folder could not be opened folder=\"logs\""), std::string::npos) << log_text(home);
  program->send(keys::kEscape);
  EXPECT_EQ(program->wait_for_exit(), 0);
  expect_terminal_restored(*program);
}

TEST(MainMenu, YearQuestionsStepBackOnEscAndEndQuietlyOnCtrlC) {
  TestHome home;
  auto program = start_at_main_menu(home, {.stderr_is_terminal = false});
  ASSERT_TRUE(program);
  ASSERT_TRUE(choose_menu_entry(*program, menu_entry::kDownloadYear));
  ASSERT_TRUE(wait_for_screen_end(*program, "? Calendar year: ›")) << program->screen_text();
  program->send(keys::kEscape);
  // An answered menu line has the chosen entry behind "›", so the line break right after it
  // matches only a menu that is open.
  ASSERT_TRUE(program->wait_for_screen("? What would you like to do? ›\n❯ Download new")) << program->screen_text();

  // The confirmation defaults to no.
  ASSERT_TRUE(choose_menu_entry(*program, menu_entry::kRedownloadYear));
  ASSERT_TRUE(wait_for_screen_end(*program, "? Calendar year: ›")) << program->screen_text();
  // Year 0 lies just below the range. The question stays open with the refused "0" still in it.
  program->send("0" + std::string(keys::kEnter));
  ASSERT_TRUE(program->wait_for_screen("Enter a year from 1 through ")) << program->screen_text();
  // Backspace takes away the "0" left from the refused answer, and the blanks around 2024 must be
  // ignored: the confirmation names the year without them.
  program->send(std::string(keys::kBackspace) + " 2024 " + std::string(keys::kEnter));
  ASSERT_TRUE(program->wait_for_screen("Download all 2024 invoices again? Existing PDFs are replaced only after a "
                                       "successful download and validation. (y/N)"))
      << program->screen_text();
  // Enter alone takes the default, shown by the capital N, so the menu returns without a download.
  program->send(keys::kEnter);
  ASSERT_TRUE(program->wait_for_screen("? What would you like to do? ›\n❯ Download new")) << program->screen_text();

  ASSERT_TRUE(choose_menu_entry(*program, menu_entry::kDownloadYear));
  ASSERT_TRUE(wait_for_screen_end(*program, "? Calendar year: ›")) << program->screen_text();
  program->send("20x" + std::string(keys::kEnter));
  ASSERT_TRUE(program->wait_for_screen("Enter a calendar year as a number.")) << program->screen_text();
  program->send(keys::kCtrlC);
  EXPECT_EQ(program->wait_for_exit(), 0);
  EXPECT_EQ(program->standard_error(), "");
  // The first and the last match are the same place only if the text stands there at most once.
  // The answered question about 2024 may remain, but the one that was open at Ctrl-C must be gone.
  EXPECT_EQ(program->screen_text().find("Calendar year"), program->screen_text().rfind("Calendar year"))
      << "the open question is taken away:\n" << program->screen_text();
  expect_terminal_restored(*program);
}

TEST(MainMenu, WithoutATerminalForInputTheProgramFails) {
  TestHome home;
  // Only the input is no terminal; the program still has the pseudo-terminal as its screen, which
  // must stay free of the menu question.
  auto program = start_at_main_menu(home, {.stdin_is_terminal = false, .stderr_is_terminal = false});
  ASSERT_TRUE(program);
  EXPECT_EQ(program->wait_for_exit(), 1);
  const std::string expected = "Could not read a menu choice from the terminal.\nMore details are available in " +
                               home.log_dir().string() + ".\n";
  EXPECT_TRUE(program->standard_error().ends_with(expected)) << program->standard_error();
  EXPECT_EQ(program->screen_text().find(kMainMenuQuestion), std::string::npos);
  expect_terminal_restored(*program);
}

TEST(MainMenu, WithoutADownloadsFolderTheMenuNeverShows) {
  TestHome home;
  home.forget_user_dirs();
  // Tells the helper that no menu will come, so that the early end of the program is not taken for
  // a failed start.
  auto program = start_at_main_menu(home, {.stderr_is_terminal = false, .menu_expected = false});
  ASSERT_TRUE(program);
  EXPECT_EQ(program->wait_for_exit(), 1);
  const std::string expected = "The operating system Downloads directory is unavailable.\nMore details are available in " +
                               home.log_dir().string() + ".\n";
  EXPECT_TRUE(program->standard_error().ends_with(expected)) << program->standard_error();
  EXPECT_EQ(program->screen_text().find(kMainMenuQuestion), std::string::npos) << program->screen_text();
}

TEST(MainMenu, LogOutRemovesTheSavedDetailsSoTheNextStartAsksAgain) {
  TestHome home;
  {
    auto program = start_at_main_menu(home, {.stderr_is_terminal = false});
    ASSERT_TRUE(program);
    // Without saved details at this point, finding none after the logout would prove nothing.
    ASSERT_TRUE(home.keyring().lookup_raw().has_value()) << "the first login did not save its details";
    ASSERT_TRUE(choose_menu_entry(*program, menu_entry::kLogOut));
    EXPECT_EQ(program->wait_for_exit(), 0);
    EXPECT_NE(program->screen_text().find("Logged out. Saved login details were removed."), std::string::npos)
        << program->screen_text();
    EXPECT_EQ(program->standard_error(), "");
    expect_terminal_restored(*program);
  }
  EXPECT_EQ(home.keyring().lookup_raw(), std::nullopt);
  // Started directly, because the login question itself is what the test waits for and it must
  // stay unanswered.
  auto program = PtyProgram::start(QVX_PROGRAM_PATH, home.environment(), {.stderr_is_terminal = false});
  ASSERT_TRUE(program);
  ASSERT_TRUE(program->wait_for_screen(kIdentifierQuestion)) << program->screen_text();
  program->send(keys::kEscape);
  EXPECT_EQ(program->wait_for_exit(), 0);
}

TEST(MainMenu, LogOutWithoutACredentialStoreStillEndsTheProgramWithStatusOne) {
  TestHome home(TestHome::SecretService::Absent);
  home.start_portal();
  auto program = PtyProgram::start(QVX_PROGRAM_PATH, home.environment(), {.stderr_is_terminal = false});
  ASSERT_TRUE(program);
  ASSERT_TRUE(program->wait_for_screen("Log in for this session without saving login details?"))
      << program->screen_text();
  // Enter accepts the offered login without saving, so the session lives only in this run of the
  // program.
  program->send(keys::kEnter);
  type_login_details(*program, home.portal_identifier(), home.portal_password());
  ASSERT_TRUE(program->wait_for_screen("Login successful for this session only.\n")) << program->screen_text();
  ASSERT_TRUE(program->wait_for_screen(kMainMenuQuestion)) << program->screen_text();
  ASSERT_TRUE(choose_menu_entry(*program, menu_entry::kLogOut));
  // The status is one although the user asked to leave, because the removal of saved details could
  // not be carried out.
  EXPECT_EQ(program->wait_for_exit(), 1);
  // Compared as a whole, so the message about the unavailable store may appear only once over the
  // entire run, from the start to the logout.
  EXPECT_EQ(program->standard_error(),
            "The operating-system credential store is unavailable.\n"
            "The saved login details could not be removed from the operating-system credential store.\n"
            "More details are available in " +
                home.log_dir().string() + ".\n");
  EXPECT_NE(log_text(home).find("operation failed operation=\"interactive menu\""), std::string::npos)
      << log_text(home);
  expect_terminal_restored(*program);
}

}  // namespace
}  // namespace quorvane_downloader::testing
