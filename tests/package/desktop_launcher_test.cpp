// The built package's desktop entry started the way a desktop starts it: its
// Exec command in a terminal of its own, which closes when that command ends.
// After a failure the window must stay open until Enter; after a normal end,
// and when the window is closed, nothing may wait.
//
// check-package runs this on the package it has just built and unpacked:
//   qvx_package_tests <unpacked package root>
// The program in it talks to the real portal; a proxy on a closed local port
// makes each of its requests fail at once, so no test needs a network.

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "message_locale.h"
#include "pty.h"
#include "scoped_language.h"
#include "temp_dir.h"

namespace quorvane_downloader::testing {
namespace {

namespace fs = std::filesystem;

fs::path package_root;

constexpr std::string_view kCloseRequest = "Press Enter to close this window.";
constexpr std::string_view kSessionOnlyQuestion = "Log in for this session without saving login details?";
constexpr std::string_view kNetworkMessage = "Could not connect to Quorvane or read its response.";
constexpr std::string_view kLogHint = "More details are available in ";
const fs::path kProgramInPackage = "usr/bin/qvx-invoice-downloader";

// The value of `key` in the [Desktop Entry] group of the package's one desktop entry.
std::string entry_value(const std::string& key) {
  std::vector<fs::path> entries;
  for (const auto& file : fs::directory_iterator(package_root / "usr/share/applications")) entries.push_back(file.path());
  EXPECT_EQ(entries.size(), 1u) << "the package should hold one desktop entry";
  if (entries.empty()) return {};
  std::istringstream lines(read_file(entries.front()));
  bool in_group = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) in_group = line == "[Desktop Entry]";
    if (in_group && line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  ADD_FAILURE() << "the desktop entry has no " << key;
  return {};
}

// The entry's command as it lies in the unpacked package: an absolute path in
// the package, with no arguments and no field codes for the desktop to fill in.
fs::path entry_command() {
  const std::string command = entry_value("Exec");
  EXPECT_TRUE(command.starts_with("/")) << "Exec=" << command;
  EXPECT_EQ(command.find_first_of(" \t%\"'\\"), std::string::npos) << "Exec=" << command;
  return package_root / fs::path(command).relative_path();
}

// What a desktop session hands the entry, for a home without a keyring, so
// that the program starts by offering a login for this session only.
std::vector<std::string> desktop_environment(const TestHome& home) {
  std::vector<std::string> environment = home.environment();
  environment.push_back("https_proxy=http://127.0.0.1:9");
  environment.push_back("all_proxy=http://127.0.0.1:9");
  return environment;
}

std::string proc_file(pid_t pid, const std::string& name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<pid_t> children_of(pid_t pid) {
  std::istringstream listed(proc_file(pid, "task/" + std::to_string(pid) + "/children"));
  std::vector<pid_t> children;
  for (pid_t child = 0; listed >> child;) children.push_back(child);
  return children;
}

// Asleep in read(2) on its standard input, as the kernel reports it.
bool reading_standard_input(pid_t pid) { return proc_file(pid, "syscall").starts_with("0 0x0 "); }

// Gone, or a zombie that nobody has reaped yet.
bool ended(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
  const auto state = stat.rfind(')');
  return state == std::string::npos || stat.compare(state, 3, ") Z") == 0 || stat.compare(state, 3, ") X") == 0;
}

// The entry's command, started in a terminal for `home`, at the program's
// first question; nothing, and a failure of the test, when it does not get there.
std::unique_ptr<PtyProgram> start_at_first_question(const TestHome& home) {
  auto launched = PtyProgram::start(entry_command(), desktop_environment(home), StartOptions{});
  if (!launched) {
    ADD_FAILURE() << "could not start " << entry_command();
    return nullptr;
  }
  if (!launched->wait_for_screen(kSessionOnlyQuestion)) {
    ADD_FAILURE() << "the program's first question did not appear; the screen shows:\n" << launched->screen_text();
    return nullptr;
  }
  return launched;
}

// The program the entry's command has started, while it runs.
pid_t program_of(const PtyProgram& launched) {
  const std::vector<pid_t> children = children_of(launched.pid());
  EXPECT_EQ(children.size(), 1u) << "the launcher should run the program and nothing else";
  return children.empty() ? -1 : children.front();
}

// Brings the program to its end with a login failure: yes to the session-only
// login, any details, and the portal cannot be reached.
void fail_the_login(PtyProgram& launched) {
  launched.send(keys::kEnter);
  type_login_details(launched, "kunde@example.invalid", "irgendein-Passwort");
  EXPECT_TRUE(launched.wait_for_screen(kNetworkMessage)) << launched.screen_text();
}

// Waits until the launcher has asked for Enter or has ended, whichever comes first.
bool asks_for_enter(const PtyProgram& launched) {
  EXPECT_TRUE(wait_until([&] {
    return launched.terminal_output().find(kCloseRequest) != std::string::npos || ended(launched.pid());
  })) << "the launcher neither asked for Enter nor ended";
  return launched.terminal_output().find(kCloseRequest) != std::string::npos;
}

// Fails the calling test unless the program has ended and the launcher is
// blocked reading the terminal, its request the last line on the screen.
void expect_waiting_for_enter(PtyProgram& launched) {
  ASSERT_TRUE(asks_for_enter(launched)) << "the launcher ended without asking for Enter:\n" << launched.screen_text();
  EXPECT_TRUE(wait_until([&] { return children_of(launched.pid()).empty() && reading_standard_input(launched.pid()); }))
      << "the launcher does not wait for Enter once the program has ended";
  EXPECT_TRUE(launched.screen_text().ends_with("\n" + std::string(kCloseRequest))) << launched.screen_text();
}

TEST(DesktopLauncher, AfterAFailureWaitsForEnterAndEndsWithTheProgramsStatus) {
  TestHome home(TestHome::SecretService::Absent);
  auto launched = start_at_first_question(home);
  ASSERT_TRUE(launched);
  fail_the_login(*launched);

  expect_waiting_for_enter(*launched);
  // The program's sentence, its log hint, and on the next line the request.
  const std::string output = launched->terminal_output();
  const auto hint = output.find(kLogHint);
  const auto request = output.find(kCloseRequest);
  ASSERT_NE(hint, std::string::npos) << output;
  EXPECT_LT(output.find(kNetworkMessage), hint);
  const std::string hint_line = output.substr(hint, request - hint);
  EXPECT_TRUE(hint_line.ends_with(".\r\n") && hint_line.find('\n') == hint_line.size() - 1) << hint_line;

  launched->send(keys::kEnter);
  EXPECT_EQ(launched->wait_for_exit(), 1);
}

TEST(DesktopLauncher, AfterANormalEndClosesAtOnce) {
  TestHome home(TestHome::SecretService::Absent);
  auto launched = start_at_first_question(home);
  ASSERT_TRUE(launched);
  launched->send(keys::kEscape);  // the login is cancelled: a normal end
  ASSERT_FALSE(asks_for_enter(*launched)) << "the launcher asks for Enter after a normal end";
  EXPECT_EQ(launched->wait_for_exit(), 0);
}

// A signal other than the hang-up ends the program: the window stays open, and
// the launcher ends with the status a shell gives such an end.
struct SignalCase {
  const char* name;
  int signal_number;
  bool to_process_group;  // as the terminal sends Ctrl-C, to the launcher as well
  friend void PrintTo(const SignalCase& param, std::ostream* out) { *out << param.name; }
};

class DesktopLauncherSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(DesktopLauncherSignal, WaitsForEnterAndEndsWithTheSignalsStatus) {
  const SignalCase& param = GetParam();
  TestHome home(TestHome::SecretService::Absent);
  auto launched = start_at_first_question(home);
  ASSERT_TRUE(launched);
  const pid_t program = program_of(*launched);
  ASSERT_GT(program, 0);
  ASSERT_TRUE(wait_until([&] { return (launched->terminal_mode().c_lflag & (ECHO | ICANON)) == 0; }))
      << "the question did not put the terminal in raw mode";

  ASSERT_EQ(::kill(param.to_process_group ? -launched->pid() : program, param.signal_number), 0);

  expect_waiting_for_enter(*launched);
  // Enter arrives as a line again, whatever mode the program left behind.
  launched->send(keys::kEnter);
  EXPECT_EQ(launched->wait_for_exit(), 128 + param.signal_number);
}

INSTANTIATE_TEST_SUITE_P(Signals, DesktopLauncherSignal,
                         ::testing::Values(SignalCase{"InterruptToAll", SIGINT, true},
                                           SignalCase{"Terminate", SIGTERM, false},
                                           // leaves the terminal in the question's raw mode
                                           SignalCase{"Kill", SIGKILL, false}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

// On a German desktop the program and the launcher both find the package's
// catalogue, each relative to itself, and the window asks for Enter in German.
TEST(DesktopLauncher, OnAGermanDesktopAsksInGerman) {
  ASSERT_TRUE(locale_installed(kGermanLocale)) << kGermanLocaleMissing;
  TestHome home(TestHome::SecretService::Absent);
  std::vector<std::string> environment = desktop_environment(home);
  for (std::string& variable : environment) {
    if (variable.starts_with("LANG=")) variable = std::string("LANG=") + kGermanLocale;
  }
  auto launched = PtyProgram::start(entry_command(), environment, StartOptions{});
  ASSERT_TRUE(launched);
  ASSERT_TRUE(launched->wait_for_screen("Nur für diese Sitzung anmelden, ohne Anmeldedaten zu speichern? (J/n)"))
      << launched->screen_text();
  launched->send(keys::kEnter);
  ASSERT_TRUE(launched->wait_for_screen("Kundennummer oder E-Mail-Adresse:")) << launched->screen_text();
  launched->send("kunde@example.invalid\r");
  ASSERT_TRUE(launched->wait_for_screen("Passwort:")) << launched->screen_text();
  launched->send("irgendein-Passwort\r");
  ASSERT_TRUE(launched->wait_for_screen("Quorvane ist nicht erreichbar, oder die Antwort konnte nicht gelesen werden."))
      << launched->screen_text();
  ASSERT_TRUE(launched->wait_for_screen("Weitere Details finden Sie in ")) << launched->screen_text();
  constexpr std::string_view kGermanRequest = "Drücken Sie Enter, um dieses Fenster zu schließen.";
  ASSERT_TRUE(launched->wait_for_screen(kGermanRequest)) << launched->screen_text();
  EXPECT_TRUE(launched->screen_text().ends_with("\n" + std::string(kGermanRequest))) << launched->screen_text();
  launched->send(keys::kEnter);
  EXPECT_EQ(launched->wait_for_exit(), 1);
}

// Closing the window ends the launcher and the program without a key pressed.
TEST(DesktopLauncher, AHangUpEndsItWithoutWaiting) {
  enum class When { ProgramAsks, LauncherWaits };
  for (const When when : {When::ProgramAsks, When::LauncherWaits}) {
    SCOPED_TRACE(when == When::ProgramAsks ? "while the program asks" : "while the launcher waits for Enter");
    TestHome home(TestHome::SecretService::Absent);
    auto launched = start_at_first_question(home);
    ASSERT_TRUE(launched);
    const pid_t program = program_of(*launched);
    if (when == When::LauncherWaits) {
      fail_the_login(*launched);
      expect_waiting_for_enter(*launched);
    }

    launched->hang_up();

    EXPECT_EQ(launched->wait_for_signal_death(), SIGHUP);
    EXPECT_TRUE(wait_until([&] { return ended(program); })) << "the program outlived its window";
  }
}

// The launcher hands the program nothing of its own: no argument, no
// variable. Here the program is env(1), which prints the environment it was
// given and would run an argument as a command.
TEST(DesktopLauncher, GivesTheProgramTheDesktopsEnvironmentAndNoArguments) {
  TempDir stand_in;
  const fs::path command = entry_command();
  const fs::path launcher = stand_in.path() / command.lexically_relative(package_root);
  fs::create_directories(launcher.parent_path());
  fs::copy_file(command, launcher);
  fs::permissions(launcher, fs::perms::owner_all);
  fs::create_directories((stand_in.path() / kProgramInPackage).parent_path());
  fs::create_symlink("/usr/bin/env", stand_in.path() / kProgramInPackage);

  const std::vector<std::string> environment = {"HOME=" + stand_in.path().string(), "PATH=/usr/bin:/bin",
                                                "LANG=C.UTF-8", "TERM=xterm", "WITH_SPACES=a b  c"};
  auto launched = PtyProgram::start(launcher, environment, StartOptions{});
  ASSERT_TRUE(launched);
  ASSERT_EQ(launched->wait_for_exit(), 0) << launched->terminal_output();

  std::vector<std::string> printed;
  std::istringstream lines(launched->terminal_output());
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with('\r')) line.pop_back();
    printed.push_back(line);
  }
  std::vector<std::string> expected = environment;
  std::sort(printed.begin(), printed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(printed, expected);
}

}  // namespace
}  // namespace quorvane_downloader::testing

int main(int argc, char** argv) {
  quorvane_downloader::testing::pin_english_messages();
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " [gtest options] <unpacked package root>\n";
    return 2;
  }
  quorvane_downloader::testing::package_root = argv[1];
  return RUN_ALL_TESTS();
}
