// A typed password on its way through the keys read ahead, the line it is
// edited in and the password prompt: nothing it passed through goes back to the
// heap holding any of it.

#include "platform/terminal.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "freed_memory.h"
#include "platform/keys.h"
#include "platform/line_editor.h"
#include "pty.h"

namespace quorvane_downloader::platform {
namespace {

using testing::FreedMemoryWatch;
namespace keys = testing::keys;

constexpr int kEscapeTimeoutMs = 50;

// Characters of four bytes each, none of which anything else in the test
// writes: each is a piece to look for on its own, as the line keeps one
// character apart from the next.
const std::vector<std::string> kCharacters = {"𝔊", "𝔢", "𝔥", "𝔦", "𝔪", "𝔓", "𝔴", "𝔯", "𝔱", "𝔵"};

// Typed in one go, as a paste arrives: more than a short string holds in
// itself, with characters put in between others and taken out again, so that
// the line grows, shifts and leaves moved-out characters behind.
std::string typed_keys() {
  std::string typed;
  for (std::size_t i = 0; i + 1 < kCharacters.size(); ++i) typed += kCharacters[i];
  typed += std::string(keys::kLeft) + std::string(keys::kLeft) + kCharacters.back();
  typed += std::string(keys::kBackspace) + std::string(keys::kHome) + std::string(keys::kDelete);
  return typed;
}

// What typed_keys() leaves in the line.
std::string typed_password() {
  std::string password;
  for (std::size_t i = 1; i + 1 < kCharacters.size(); ++i) password += kCharacters[i];
  return password;
}

void expect_nothing_found(const FreedMemoryWatch& watch) {
  EXPECT_GT(watch.freed_blocks(), 0u) << "nothing was freed: the watch saw nothing";
  for (const std::string& finding : watch.findings()) ADD_FAILURE() << finding;
}

TEST(TerminalHeap, KeysReadAheadAndTheLineLeaveNothingOfAPasswordInFreedMemory) {
  const std::string typed = typed_keys();
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe(fds.data()), 0);
  ASSERT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(fds[1]);

  std::optional<SecretText> password;
  {
    FreedMemoryWatch watch(kCharacters);
    {
      std::string pending;
      LineEditor editor;
      for (;;) {
        const Key key = read_key(fds[0], pending, kEscapeTimeoutMs);
        if (key.kind == Key::Kind::EndOfInput) break;
        editor.apply(key);
      }
      password = editor.secret_text();
    }
    password.reset();
    watch.stop();
    expect_nothing_found(watch);
  }
  ::close(fds[0]);
}

TEST(TerminalHeap, APasswordPromptLeavesNothingOfThePasswordInFreedMemory) {
  const std::string typed = typed_keys() + std::string(keys::kEnter);
  const std::string expected = typed_password();
  testing::PtyPair pty;
  FreedMemoryWatch watch(kCharacters);
  {
    std::optional<Terminal> terminal(std::in_place, pty.slave_fd(), pty.slave_fd());
    auto result = std::async(std::launch::async, [&] { return terminal->password("Password:"); });
    ASSERT_TRUE(pty.reader().wait_for_screen("Password:")) << pty.reader().screen_text();
    pty.send(typed);
    std::optional<PromptResult<SecretText>> answer(result.get());
    ASSERT_TRUE(answer->has_value());
    EXPECT_TRUE(**answer == expected);
    answer.reset();
    terminal.reset();
  }
  watch.stop();
  expect_nothing_found(watch);
}

}  // namespace
}  // namespace quorvane_downloader::platform
