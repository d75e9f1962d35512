// Signals that end the built program while a prompt holds the terminal in raw
// mode: the user's terminal must get its mode back, and the program must still
// die of the signal, as a shell and a service manager expect.

#include <signal.h>
#include <sys/resource.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <string>

#include "pty.h"

namespace quorvane_downloader::testing {
namespace {

enum class OpenPrompt { Identifier, Password, MainMenu };

struct SignalCase {
  int signal_number;
  OpenPrompt prompt;
};

class SignalAtPrompt : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalAtPrompt, PutsTheTerminalBackAndDiesOfTheSignal) {
  const SignalCase& param = GetParam();
  // SIGQUIT dumps core by default; this test wants its end, not the file.
  const rlimit no_core{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);

  TestHome home;
  std::unique_ptr<PtyProgram> program;
  if (param.prompt == OpenPrompt::MainMenu) {
    program = start_at_main_menu(home);
  } else {
    program = PtyProgram::start(QVX_PROGRAM_PATH, home.environment(), StartOptions{});
    ASSERT_TRUE(program);
    ASSERT_TRUE(program->wait_for_screen(kIdentifierQuestion)) << program->screen_text();
    if (param.prompt == OpenPrompt::Password) {
      program->send("kunde@example.invalid");
      program->send(keys::kEnter);
      ASSERT_TRUE(program->wait_for_screen(kPasswordQuestion)) << program->screen_text();
    }
  }
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_until([&] { return (program->terminal_mode().c_lflag & (ECHO | ICANON)) == 0; }))
      << "the prompt did not put the terminal in raw mode";

  ASSERT_EQ(::kill(program->pid(), param.signal_number), 0);

  EXPECT_EQ(program->wait_for_signal_death(), param.signal_number);
  const termios after = program->terminal_mode();
  EXPECT_TRUE(after.c_lflag & ECHO);
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_TRUE(same_terminal_mode(after, program->initial_mode()));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalAtPrompt,
                         ::testing::Values(SignalCase{SIGTERM, OpenPrompt::Identifier},
                                           SignalCase{SIGHUP, OpenPrompt::Password},
                                           SignalCase{SIGQUIT, OpenPrompt::MainMenu}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return std::string(sigabbrev_np(info.param.signal_number));
                         });

}  // namespace
}  // namespace quorvane_downloader::testing
