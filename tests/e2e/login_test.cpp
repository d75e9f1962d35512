// The login step of the built program: a real keyring, the stand-in portal,
// keys typed into a pseudo-terminal.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "pty.h"
#include "files.h"

namespace quorvane_downloader::testing {
namespace {

namespace fs = std::filesystem;

// These texts are compared literally with what the program prints, so a message reworded there has
// to be reworded here as well. An absence check is the delicate case: with an outdated text it
// would pass without testing anything.
constexpr std::string_view kHeader = "Quorvane login check";
constexpr std::string_view kChecking = "Checking login...";
constexpr std::string_view kSavedLine = "Login successful. Login details saved securely.";
// Also the beginning of kSavedLine, so finding it does not show which of the two was printed. A
// check that has to tell them apart must include the line break that follows it.
constexpr std::string_view kAlreadySavedLine = "Login successful.";
constexpr std::string_view kSessionOnlyLine = "Login successful for this session only.";
constexpr std::string_view kReplaceQuestion = "The saved login details were rejected. Enter replacements?";
constexpr std::string_view kSessionOnlyQuestion = "Log in for this session without saving login details?";
constexpr std::string_view kCorruptMessage = "The saved login details are corrupt or unreadable.";
constexpr std::string_view kNetworkMessage = "Could not connect to Quorvane or read its response.";
constexpr std::string_view kRejectedMessage = "The customer number/email or password was rejected.";
// Looked for in the log files, not on the terminal.
constexpr std::string_view kLoginFailureRecord = "vendor operation failed operation=\"login\"";

// Details the portal does not know, saved as if by an earlier run.
constexpr std::string_view kStaleIdentifier = "stale-kunde@example.invalid";
constexpr std::string_view kStalePassword = "stale-Passwort-7f3a";

// Builds the saved record as compact JSON, for example {"identifier":"a","password":"b"} from "a"
// and "b". Tests compare it byte for byte with the keyring's content, so key order and the missing
// spaces matter. Nothing is escaped: a quote or backslash in an argument would produce a different
// or invalid record.
std::string record(std::string_view identifier, std::string_view password) {
  return "{\"identifier\":\"" + std::string(identifier) + "\",\"password\":\"" + std::string(password) + "\"}";
}

// Fails the test when any file below the home (logs, downloads, history)
// holds one of `secrets`.
void expect_in_no_file(const TestHome& home, const std::vector<std::string>& secrets) {
  for (const auto& entry : fs::recursive_directory_iterator(home.root())) {
    if (!entry.is_regular_file()) continue;
    std::string content = read_file(entry.path());
    // The digits of a time stamp could match a short numeric secret by chance.
    if (entry.path().extension() == ".log") content = without_time_stamps(content);
    for (const auto& secret : secrets) {
      EXPECT_EQ(content.find(secret), std::string::npos) << entry.path() << " holds " << secret;
    }
  }
}

// Returns null after recording a failure, so callers assert the result before using it.
// ADD_FAILURE is used because the fatal ASSERT macros only compile in functions returning void.
std::unique_ptr<PtyProgram> start(const TestHome& home, const StartOptions& options = {}) {
  auto program = PtyProgram::start(QVX_PROGRAM_PATH, home.environment(), options);
  if (!program) ADD_FAILURE() << "could not start " << QVX_PROGRAM_PATH;
  return program;
}

// Saves the stale details, starts the program and waits until it asks whether
// to replace them; nothing, and a failure of the test, when it does not ask.
std::unique_ptr<PtyProgram> start_at_replace_question(const TestHome& home, const StartOptions& options = {}) {
  // The details must be stored before the start, because the program tries them without being
  // asked. The caller must also have started the portal: with no portal to reject them, the
  // program ends with a network error and the question does not appear.
  home.keyring().store_raw(record(kStaleIdentifier, kStalePassword));
  auto program = start(home, options);
  if (program && !program->wait_for_screen(kReplaceQuestion)) {
    ADD_FAILURE() << "no question whether to replace the details:\n" << program->screen_text();
    return nullptr;
  }
  return program;
}

// Leaves the menu with Esc and expects a normal end.
void leave_menu(PtyProgram& program) {
  // Waiting for the menu is what proves the login went through: Esc at a login question ends the
  // program with status 0 too. A failed ASSERT here leaves only this helper, and the calling test
  // goes on with its next line.
  ASSERT_TRUE(program.wait_for_screen(kMainMenuQuestion)) << program.screen_text();
  program.send(keys::kEscape);
  EXPECT_EQ(program.wait_for_exit(), 0);
}

// Both runs share one home, so the second finds what the first saved. The blocks end each
// program's lifetime before the keyring and the files are examined.
TEST(Login, FirstStartAsksAndSavesTheNextStartAsksNothing) {
  TestHome home;
  home.start_portal();
  {
    auto program = start(home);
    ASSERT_TRUE(program);
    ASSERT_TRUE(program->wait_for_screen(kHeader));
    type_login_details(*program, home.portal_identifier(), home.portal_password());
    ASSERT_TRUE(program->wait_for_screen(kSavedLine)) << program->screen_text();
    EXPECT_NE(program->screen_text().find(kChecking), std::string::npos);
    // The password is never echoed.
    EXPECT_EQ(program->terminal_output().find(home.portal_password()), std::string::npos);
    leave_menu(*program);
  }
  EXPECT_EQ(home.keyring().lookup_raw(), record(home.portal_identifier(), home.portal_password()));
  {
    auto program = start(home);
    ASSERT_TRUE(program);
    ASSERT_TRUE(program->wait_for_screen(kMainMenuQuestion)) << program->screen_text();
    const std::string screen = program->screen_text();
    // Anchored to the top of the screen and closed by a line break: "Login successful." followed
    // by more text on the same line, as after a first login, does not match.
    EXPECT_TRUE(screen.starts_with(std::string(kHeader) + "\n\n" + std::string(kAlreadySavedLine) + "\n")) << screen;
    // The whole terminal output is searched rather than the current screen, so a question that was
    // shown and then erased would still be found.
    EXPECT_EQ(program->terminal_output().find(kIdentifierQuestion), std::string::npos);
    EXPECT_EQ(program->terminal_output().find(kChecking), std::string::npos);
    leave_menu(*program);
  }
  expect_in_no_file(home, {home.portal_identifier(), home.portal_password()});
}

TEST(Login, RejectedSavedDetailsAreReplacedWhenTheUserAgrees) {
  TestHome home;
  home.start_portal();
  auto program = start_at_replace_question(home);
  ASSERT_TRUE(program);
  program->send(keys::kEnter);  // yes is the default
  type_login_details(*program, home.portal_identifier(), home.portal_password());
  ASSERT_TRUE(program->wait_for_screen(kSavedLine)) << program->screen_text();
  leave_menu(*program);
  EXPECT_EQ(home.keyring().lookup_raw(), record(home.portal_identifier(), home.portal_password()));
  // The rejected details count as secrets too: a failed attempt must not leave them in a log.
  expect_in_no_file(home, {home.portal_identifier(), home.portal_password(), std::string(kStaleIdentifier),
                           std::string(kStalePassword)});
}

// Each way of declining gets its own home, so every case starts from the same stale record. "n\r"
// is the letter followed by the carriage return that Enter sends.
TEST(Login, DecliningToReplaceRejectedDetailsEndsQuietlyAndKeepsThem) {
  const struct {
    const char* name;
    std::string_view keys;
  } answers[] = {{"no", "n\r"}, {"Esc", keys::kEscape}, {"Ctrl-C", keys::kCtrlC}};
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.name);
    TestHome home;
    home.start_portal();
    auto program = start_at_replace_question(home);
    ASSERT_TRUE(program);
    program->send(answer.keys);
    EXPECT_EQ(program->wait_for_exit(), 0);
    const std::string output = program->terminal_output();
    EXPECT_EQ(output.find("Login cancelled."), std::string::npos);
    EXPECT_EQ(output.find(kIdentifierQuestion), std::string::npos);
    EXPECT_EQ(output.find(kMainMenuQuestion), std::string::npos);
    EXPECT_EQ(home.keyring().lookup_raw(), record(kStaleIdentifier, kStalePassword));
  }
}

// The identifier is right and only the password is wrong. The unchanged keyring record at the end
// shows that new details replace old ones only after the portal has accepted them.
TEST(Login, RejectedReplacementsEndWithStatusOneAndKeepTheOldDetails) {
  TestHome home;
  home.start_portal();
  // Standard error is kept off the terminal so that its text can be compared on its own.
  auto program = start_at_replace_question(home, {.stderr_is_terminal = false});
  ASSERT_TRUE(program);
  program->send("y\r");
  type_login_details(*program, home.portal_identifier(), "not-the-password");
  EXPECT_EQ(program->wait_for_exit(), 1);
  const std::string error = program->standard_error();
  // Only the beginning is compared, since the rest names a folder that depends on the test's home.
  EXPECT_TRUE(error.starts_with(std::string(kRejectedMessage) + "\nMore details are available in ")) << error;
  EXPECT_NE(read_files_in(home.log_dir()).find(kLoginFailureRecord), std::string::npos);
  EXPECT_EQ(home.keyring().lookup_raw(), record(kStaleIdentifier, kStalePassword));
}

TEST(Login, UnreadableSavedDetailsLeadToASessionWithoutSaving) {
  TestHome home;
  home.start_portal();
  home.keyring().store_raw("not a record");
  auto program = start(home, {.stderr_is_terminal = false});
  ASSERT_TRUE(program);
  ASSERT_TRUE(program->wait_for_screen(kSessionOnlyQuestion)) << program->screen_text();
  program->send(keys::kEnter);  // yes is the default
  type_login_details(*program, home.portal_identifier(), home.portal_password());
  ASSERT_TRUE(program->wait_for_screen(kSessionOnlyLine)) << program->screen_text();
  leave_menu(*program);
  // Full equality, unlike the failing logins: the message stands alone, with no pointer to the
  // logs, because the session goes on.
  EXPECT_EQ(program->standard_error(), std::string(kCorruptMessage) + "\n");
  // Saving was not even tried: it would have replaced the unreadable record.
  EXPECT_EQ(home.keyring().lookup_raw(), "not a record");
  expect_in_no_file(home, {home.portal_identifier(), home.portal_password()});
}

TEST(Login, NetworkFailureWithSavedDetailsEndsWithStatusOneWithoutAsking) {
  TestHome home;  // the portal is not started
  // With nothing saved the program would ask for an identifier first, and the connection would not
  // be tried at the start.
  home.keyring().store_raw(record(kStaleIdentifier, kStalePassword));
  auto program = start(home, {.stderr_is_terminal = false});
  ASSERT_TRUE(program);
  EXPECT_EQ(program->wait_for_exit(), 1);
  const std::string error = program->standard_error();
  EXPECT_TRUE(error.starts_with(std::string(kNetworkMessage) + "\nMore details are available in ")) << error;
  EXPECT_NE(read_files_in(home.log_dir()).find(kLoginFailureRecord), std::string::npos);
  // An unreachable portal says nothing about whether the details are right, so the user is asked
  // neither for new ones nor whether to replace the saved ones.
  EXPECT_EQ(program->terminal_output().find(kIdentifierQuestion), std::string::npos);
  EXPECT_EQ(program->terminal_output().find(kReplaceQuestion), std::string::npos);
}

TEST(Login, EscOrCtrlCAtALoginQuestionEndsQuietly) {
  enum class At { Identifier, Password, SessionOnly };
  const struct {
    const char* name;
    At at;
    std::string_view key;
  } cases[] = {
      {"Esc at the identifier", At::Identifier, keys::kEscape},
      {"Ctrl-C at the identifier", At::Identifier, keys::kCtrlC},
      {"Esc at the password", At::Password, keys::kEscape},
      {"Ctrl-C at the password", At::Password, keys::kCtrlC},
      {"Esc at the session-only question", At::SessionOnly, keys::kEscape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a secret service there is nowhere to save, so the program asks about a session-only
    // login first. With a running but empty one it goes straight to the identifier.
    TestHome home(c.at == At::SessionOnly ? TestHome::SecretService::Absent : TestHome::SecretService::Running);
    home.start_portal();
    auto program = start(home, {.stderr_is_terminal = false});
    ASSERT_TRUE(program);
    // Brings the program to the question under test. The key is sent only once that question is
    // visible, otherwise it could be taken by an earlier one.
    switch (c.at) {
      case At::Identifier:
        ASSERT_TRUE(program->wait_for_screen(kIdentifierQuestion)) << program->screen_text();
        break;
      case At::Password:
        ASSERT_TRUE(program->wait_for_screen(kIdentifierQuestion)) << program->screen_text();
        program->send(home.portal_identifier());
        program->send(keys::kEnter);
        ASSERT_TRUE(program->wait_for_screen(kPasswordQuestion)) << program->screen_text();
        break;
      case At::SessionOnly:
        ASSERT_TRUE(program->wait_for_screen(kSessionOnlyQuestion)) << program->screen_text();
        break;
    }
    program->send(c.key);
    // Status 0 also for Ctrl-C: the program ends by itself in the normal way instead of dying from
    // a signal.
    EXPECT_EQ(program->wait_for_exit(), 0);
    // No login was attempted, even in the password cases, where the identifier had already been
    // entered.
    EXPECT_EQ(program->terminal_output().find(kChecking), std::string::npos);
    EXPECT_EQ(program->terminal_output().find(kMainMenuQuestion), std::string::npos);
    const std::string error = program->standard_error();
    EXPECT_EQ(error.find("Login cancelled."), std::string::npos) << error;
    EXPECT_EQ(error.find("More details"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace quorvane_downloader::testing
