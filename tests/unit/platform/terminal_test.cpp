#include "platform/terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/invariant.h"
#include "platform/raw_mode.h"
#include "pty.h"
#include "scoped_language.h"

namespace quorvane_downloader::platform {
namespace {

using testing::PtyPair;
using testing::same_terminal_mode;
namespace keys = testing::keys;

constexpr int kEscapeTimeoutMs = 50;

// A pipe with `bytes` written and the writing end closed.
class Input {
 public:
  explicit Input(std::string_view bytes) {
    EXPECT_EQ(pipe(fds_.data()), 0);
    EXPECT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds_[1]);
  }
  ~Input() { close(fds_[0]); }
  int fd() const { return fds_[0]; }

 private:
  std::array<int, 2> fds_{};
};

std::vector<Key> read_all_keys(std::string_view bytes) {
  Input input(bytes);
  std::string pending;
  std::vector<Key> keys;
  for (;;) {
    Key key = read_key(input.fd(), pending, kEscapeTimeoutMs);
    if (key.kind == Key::Kind::EndOfInput) return keys;
    keys.push_back(key);
  }
}

struct KeyCase {
  std::string_view bytes;
  Key::Kind kind;
  std::string_view text = {};
};

TEST(KeyDecoding, DecodesTheKeysPromptsUse) {
  const KeyCase cases[] = {
      {"\x1b[A", Key::Kind::Up},        {"\x1b[B", Key::Kind::Down},          {"\x1b[C", Key::Kind::Right},
      {"\x1b[D", Key::Kind::Left},      {"\x1bOA", Key::Kind::Up},            {"\x1bOH", Key::Kind::Home},
      {"\x1b[H", Key::Kind::Home},      {"\x1b[F", Key::Kind::End},           {"\x1b[1~", Key::Kind::Home},
      {"\x1b[4~", Key::Kind::End},      {"\x1b[3~", Key::Kind::Delete},       {"\x1b[5~", Key::Kind::PageUp},
      {"\x1b[6~", Key::Kind::PageDown}, {"\x1b[1;5A", Key::Kind::Up},         {"\x7f", Key::Kind::Backspace},
      {"\b", Key::Kind::Backspace},     {"\r", Key::Kind::Enter},             {"\n", Key::Kind::Enter},
      {"\x03", Key::Kind::Interrupt},   {"\x1b", Key::Kind::Escape},          {"\x1b[2~", Key::Kind::Ignored},
      {"\x01", Key::Kind::Ignored},     {"a", Key::Kind::Character, "a"},     {"ä", Key::Kind::Character, "ä"},
      {"€", Key::Kind::Character, "€"}, {"😀", Key::Kind::Character, "😀"}, {"\xff", Key::Kind::Ignored},
      {"\xe0\x80\xaf", Key::Kind::Ignored},  // an overlong '/'
      {"\xed\xa0\x80", Key::Kind::Ignored},  // a surrogate
  };
  for (const auto& c : cases) {
    auto decoded = read_all_keys(c.bytes);
    ASSERT_EQ(decoded.size(), 1u) << "bytes: " << ::testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(decoded[0].kind, c.kind) << "bytes: " << ::testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(decoded[0].text, c.text);
  }
}

TEST(KeyDecoding, KeepsKeysThatArriveTogetherApart) {
  auto decoded = read_all_keys("x\x1b[Aé\x1b\x1b\x03");
  std::vector<Key::Kind> kinds;
  for (const auto& key : decoded) kinds.push_back(key.kind);
  EXPECT_EQ(kinds, (std::vector<Key::Kind>{Key::Kind::Character, Key::Kind::Up, Key::Kind::Character, Key::Kind::Escape,
                                           Key::Kind::Escape, Key::Kind::Interrupt}));
  // A broken character does not swallow the key after it.
  decoded = read_all_keys("\xc3x");
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0].kind, Key::Kind::Ignored);
  EXPECT_EQ(decoded[1].text, "x");
}

TEST(KeyDecoding, TellsALoneEscapeFromASequenceByWaiting) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "\x1b", 1), 1);
  std::string pending;
  // An interrupted call earlier in the run leaves errno at EINTR, and no
  // successful call clears it: only a failed wait is waited again.
  errno = EINTR;
  EXPECT_EQ(read_key(fds[0], pending, kEscapeTimeoutMs).kind, Key::Kind::Escape);
  // A key typed after the pause is a key of its own.
  ASSERT_EQ(write(fds[1], "[A", 2), 2);
  EXPECT_EQ(read_key(fds[0], pending, kEscapeTimeoutMs).text, "[");
  close(fds[1]);
  EXPECT_EQ(read_key(fds[0], pending, kEscapeTimeoutMs).text, "A");
  EXPECT_EQ(read_key(fds[0], pending, kEscapeTimeoutMs).kind, Key::Kind::EndOfInput);
  close(fds[0]);
}

TEST(KeyDecoding, ReportsReadErrors) {
  std::string pending;
  int fd = open("/dev/null", O_WRONLY);
  EXPECT_EQ(read_key(fd, pending, kEscapeTimeoutMs).kind, Key::Kind::ReadError);
  close(fd);
}

// Keys arrive in chunks, a pasted password in one: the buffer a chunk passes
// through keeps none of it once it is in `pending`, to its last byte.
TEST(KeyDecoding, TheBufferKeysAreReadThroughKeepsNothingOfThem) {
  std::string typed;
  while (typed.size() < 300) typed += "geheim-";
  Input input(typed);
  std::array<char, 256> scratch{};
  std::string pending;
  std::string received;
  for (std::size_t chunk = 0;; ++chunk) {
    SCOPED_TRACE(chunk);
    const auto count = read_input(input.fd(), scratch, pending);
    ASSERT_TRUE(count.has_value());
    if (*count == 0) break;
    EXPECT_EQ(pending.size(), *count);
    EXPECT_EQ(std::string_view(scratch.data(), scratch.size()), std::string(scratch.size(), '\0'));
    received += pending;
    pending.clear();
  }
  EXPECT_EQ(received, typed);
}

std::pair<std::string, std::size_t> edit(std::string_view bytes) {
  LineEditor editor;
  for (const auto& key : read_all_keys(bytes)) editor.apply(key);
  return {editor.text(), editor.cursor()};
}

TEST(LineEditing, EditsCharactersNotBytes) {
  struct Case {
    std::string bytes;
    std::string text;
    std::size_t cursor;
  };
  const Case cases[] = {
      {"abc", "abc", 3},
      {"abc" + std::string(keys::kLeft) + std::string(keys::kLeft) + "X", "aXbc", 2},
      {"äöü" + std::string(keys::kBackspace), "äö", 2},
      {"äöü" + std::string(keys::kLeft) + std::string(keys::kBackspace), "äü", 1},
      {"äöü" + std::string(keys::kHome) + std::string(keys::kDelete), "öü", 0},
      {"ab" + std::string(keys::kHome) + "€" + std::string(keys::kEnd) + "c", "€abc", 4},
      {std::string(keys::kBackspace) + std::string(keys::kDelete) + std::string(keys::kLeft), "", 0},
      {"ab" + std::string(keys::kRight) + std::string(keys::kRight), "ab", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit(c.bytes), std::make_pair(c.text, c.cursor)) << ::testing::PrintToString(c.bytes);
  }
}

// Prompts run on a thread of their own while the test types on the master side.
class PromptTest : public ::testing::Test {
 protected:
  Terminal terminal() const { return Terminal(pty_.slave_fd(), pty_.slave_fd()); }
  // Waits for `text` on the screen, then types `keys`.
  void when_shown_type(std::string_view text, std::string_view keys) {
    ASSERT_TRUE(pty_.reader().wait_for_screen(text)) << pty_.reader().screen_text();
    pty_.send(keys);
  }
  std::string screen() const { return const_cast<PtyPair&>(pty_).reader().screen_text(); }

  PtyPair pty_;
  termios before_ = pty_.slave_mode();
};

const std::vector<std::string> kEntries = {
    "Download new invoices", "Download invoices for a year", "Redownload invoices for a year",
    "Clear download history", "Open download folder", "Open log folder", "Log out", "Exit"};

TEST_F(PromptTest, SelectShowsAPageAndScrollsToTheLastEntry) {
  auto result = std::async(std::launch::async, [&] { return terminal().select("Pick one?", kEntries, 7); });
  ASSERT_TRUE(pty_.reader().wait_for_screen(std::string(kSelectHelp))) << screen();
  std::string shown = screen();
  EXPECT_TRUE(shown.starts_with("? Pick one? ›\n")) << shown;
  EXPECT_NE(shown.find("❯ Download new invoices"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  Log out"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Exit"), std::string::npos) << shown;

  for (int i = 0; i < 7; ++i) pty_.send(keys::kDown);
  ASSERT_TRUE(pty_.reader().wait_for_screen("❯ Exit")) << screen();
  shown = screen();
  EXPECT_EQ(shown.find("Download new invoices"), std::string::npos) << "the first row scrolled away:\n" << shown;
  pty_.send(keys::kDown);  // the list does not wrap around
  pty_.send(keys::kEnter);
  ASSERT_EQ(result.get(), 7u);
  EXPECT_TRUE(pty_.reader().wait_for_screen_to_be("? Pick one? › Exit")) << screen();
  EXPECT_TRUE(same_terminal_mode(pty_.slave_mode(), before_));
}

TEST_F(PromptTest, SelectPagesAndFiltersCaseInsensitively) {
  auto result = std::async(std::launch::async, [&] { return terminal().select("Pick one?", kEntries, 7); });
  when_shown_type(kSelectHelp, std::string(keys::kPageDown) + std::string(keys::kPageUp) + std::string(keys::kPageDown));
  ASSERT_TRUE(pty_.reader().wait_for_screen("❯ Exit")) << screen();
  pty_.send("LOG");
  ASSERT_TRUE(pty_.reader().wait_for_screen("? Pick one? › LOG")) << screen();
  ASSERT_TRUE(pty_.reader().wait_for_screen("❯ Open log folder")) << screen();
  std::string shown = screen();
  EXPECT_NE(shown.find("  Log out"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Exit"), std::string::npos) << shown;
  // A filter that matches nothing cannot be chosen; editing it brings entries back.
  pty_.send("x\r");
  ASSERT_TRUE(pty_.reader().wait_for_screen("No matching entries")) << screen();
  pty_.send(std::string(keys::kBackspace) + std::string(keys::kDown) + std::string(keys::kEnter));
  ASSERT_EQ(result.get(), 6u);
  EXPECT_TRUE(same_terminal_mode(pty_.slave_mode(), before_));
}

TEST_F(PromptTest, TheFilterIgnoresTheCaseOfUmlautsAndAccentsToo) {
  const std::vector<std::string> entries = {
      "Download-Verlauf löschen", "Download-Ordner öffnen", "Protokollordner öffnen", "Übersicht", "Beenden",
      "à la carte", "þorn", "Format 2×3", "Anteil 1÷2"};
  struct Case {
    std::string_view typed;
    std::size_t chosen;  // the last entry the filter leaves
  };
  // À and Þ are the first and last capital of Latin-1, and × between them is no letter.
  const Case cases[] = {{"ÖFFNEN", 2}, {"LÖSCH", 0}, {"übers", 3}, {"ÜBERS", 3},
                        {"Ü", 3},      {"À", 5},     {"Þ", 6},     {"×", 7}};
  for (const auto& c : cases) {
    auto result = std::async(std::launch::async, [&] { return terminal().select("Was?", entries, entries.size()); });
    when_shown_type(kSelectHelp, c.typed);
    EXPECT_TRUE(pty_.reader().wait_for_screen("? Was? › " + std::string(c.typed))) << screen();
    pty_.send(std::string(keys::kDown) + std::string(keys::kEnter));
    // A filter that leaves nothing cannot be chosen: Ctrl-C ends the prompt rather than hang.
    if (result.wait_for(testing::kGenerousTimeout) != std::future_status::ready) pty_.send(keys::kCtrlC);
    EXPECT_EQ(result.get(), c.chosen) << c.typed;
  }
}

TEST_F(PromptTest, EscCtrlCAndEndOfInputAreToldApart) {
  struct Case {
    std::string_view keys;
    PromptFailure failure;
  };
  for (const Case& c : {Case{keys::kEscape, PromptFailure::Cancelled}, Case{keys::kCtrlC, PromptFailure::Interrupted}}) {
    auto select = std::async(std::launch::async, [&] { return terminal().select("Pick one?", kEntries, 7); });
    when_shown_type(kSelectHelp, c.keys);
    EXPECT_EQ(select.get(), std::unexpected(c.failure));
    // Nothing of the prompt is left on the screen.
    EXPECT_TRUE(pty_.reader().wait_for_screen_to_be("")) << screen();
    EXPECT_TRUE(same_terminal_mode(pty_.slave_mode(), before_));

    auto text = std::async(std::launch::async, [&] { return terminal().text("Name:"); });
    when_shown_type("Name:", c.keys);
    EXPECT_EQ(text.get(), std::unexpected(c.failure));
    auto yes_no = std::async(std::launch::async, [&] { return terminal().confirm("Sure?", true); });
    when_shown_type("Sure?", c.keys);
    EXPECT_EQ(yes_no.get(), std::unexpected(c.failure));
    EXPECT_TRUE(same_terminal_mode(pty_.slave_mode(), before_));
  }
}

TEST_F(PromptTest, TextPromptKeepsAskingWhileTheValidatorObjects) {
  TextValidator digits_only = [](std::string_view text) -> std::optional<std::string> {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return "Digits, please.";
    return std::nullopt;
  };
  auto result = std::async(std::launch::async, [&] { return terminal().text("Year:", digits_only); });
  when_shown_type("Year:", "20x4\r");
  ASSERT_TRUE(pty_.reader().wait_for_screen("Digits, please.")) << screen();
  EXPECT_NE(screen().find("? Year: › 20x4"), std::string::npos) << screen();
  pty_.send(std::string(keys::kLeft) + std::string(keys::kBackspace) + "2\r");
  ASSERT_EQ(result.get(), "2024");
  EXPECT_TRUE(pty_.reader().wait_for_screen_to_be("? Year: › 2024")) << screen();
}

TEST_F(PromptTest, KeysTypedAheadGoToTheNextPrompt) {
  Terminal shared = terminal();
  auto first = std::async(std::launch::async, [&] { return shared.select("Pick one?", kEntries, 7); });
  when_shown_type(kSelectHelp, "exit\rnext\r");
  EXPECT_EQ(first.get(), 7u);
  auto second = std::async(std::launch::async, [&] { return shared.text("Name:"); });
  // Keys that were lost would leave the prompt waiting: end it rather than hang.
  if (second.wait_for(testing::kGenerousTimeout) != std::future_status::ready) pty_.send(keys::kCtrlC);
  EXPECT_EQ(second.get(), "next");
}

TEST_F(PromptTest, PasswordIsMaskedAndAskedOnce) {
  auto result = std::async(std::launch::async, [&] { return terminal().password("Password:"); });
  when_shown_type("Password:", "sé cret");
  ASSERT_TRUE(pty_.reader().wait_for_screen("? Password: › *******")) << screen();
  pty_.send(keys::kEnter);
  ASSERT_EQ(result.get(), "sé cret");
  EXPECT_EQ(pty_.reader().output().find("cret"), std::string::npos) << "the password reached the screen";
}

TEST_F(PromptTest, YesNoTakesTheDefaultOnEnterAndAsksAgainOnNonsense) {
  struct Case {
    bool default_answer;
    std::string_view typed;
    bool expected;
  };
  const Case cases[] = {{true, "\r", true}, {false, "\r", false}, {false, "y\r", true}, {true, "No\r", false},
                        {false, " YES \r", true}};
  for (const auto& c : cases) {
    auto result = std::async(std::launch::async, [&] { return terminal().confirm("Sure?", c.default_answer); });
    when_shown_type(c.default_answer ? "Sure? (Y/n)" : "Sure? (y/N)", c.typed);
    EXPECT_EQ(result.get(), c.expected) << c.typed;
  }
  auto result = std::async(std::launch::async, [&] { return terminal().confirm("Sure?", false); });
  when_shown_type("Sure?", "maybe\r");
  ASSERT_TRUE(pty_.reader().wait_for_screen("Type y or n.")) << screen();
  pty_.send(std::string(5, '\x7f') + "n\r");
  EXPECT_EQ(result.get(), false);
}

TEST_F(PromptTest, InGermanYesNoTakesTheGermanWordsToo) {
  ASSERT_TRUE(testing::locale_installed(testing::kGermanLocale)) << testing::kGermanLocaleMissing;
  testing::ScopedMessageLanguage german(testing::kGermanDesktop);
  struct Case {
    bool default_answer;
    std::string_view typed;
    bool expected;
  };
  const Case cases[] = {{true, "\r", true},  {false, "\r", false},    {false, "j\r", true}, {false, " JA \r", true},
                        {true, "n\r", false}, {true, "Nein\r", false}, {false, "y\r", true}, {true, "NO\r", false}};
  // An answer the prompt does not take keeps it open: Ctrl-C ends it rather than hang.
  const auto answer = [&](std::future<PromptResult<bool>>& result) {
    if (result.wait_for(testing::kGenerousTimeout) != std::future_status::ready) pty_.send(keys::kCtrlC);
    return result.get();
  };
  for (const auto& c : cases) {
    auto result = std::async(std::launch::async, [&] { return terminal().confirm("Sicher?", c.default_answer); });
    // The capital letter marks the default, the German way.
    const std::string question = c.default_answer ? "Sicher? (J/n)" : "Sicher? (j/N)";
    when_shown_type(question, c.typed);
    EXPECT_EQ(answer(result), c.expected) << c.typed;
    const std::string answered = question + " › " + (c.expected ? "Ja" : "Nein");
    EXPECT_TRUE(testing::wait_until([&] { return screen().ends_with(answered); })) << screen();
  }
  auto result = std::async(std::launch::async, [&] { return terminal().confirm("Sicher?", false); });
  when_shown_type("Sicher?", "jein\r");
  ASSERT_TRUE(pty_.reader().wait_for_screen("Bitte j oder n eingeben.")) << screen();
  pty_.send(std::string(4, '\x7f') + "ja\r");
  EXPECT_EQ(answer(result), true);
}

TEST(PromptFailures, FailWithoutATerminalOrWhenInputEnds) {
  Input input("anything\r");
  Terminal not_a_terminal(input.fd(), STDOUT_FILENO);
  EXPECT_EQ(not_a_terminal.text("Name:"), std::unexpected(PromptFailure::Failed));
  EXPECT_EQ(not_a_terminal.select("Pick?", kEntries), std::unexpected(PromptFailure::Failed));

  // The terminal goes away while the prompt waits.
  auto pty = std::make_unique<PtyPair>();
  int slave = dup(pty->slave_fd());
  Terminal terminal(slave, slave);
  auto result = std::async(std::launch::async, [&] { return terminal.password("Password:"); });
  ASSERT_TRUE(pty->reader().wait_for_screen("Password:"));
  pty.reset();  // closes the master side: the slave reads fail
  EXPECT_EQ(result.get(), std::unexpected(PromptFailure::Failed));
  close(slave);
}

}  // namespace
}  // namespace quorvane_downloader::platform

namespace quorvane_downloader::platform {
namespace {

// Strips the row breaks a narrow terminal puts into long lines.
std::string joined_rows(std::string text) {
  std::erase(text, '\n');
  return text;
}

TEST(PromptLayout, LongQuestionsWrapOnANarrowTerminalAndRedrawInPlace) {
  PtyPair pty(24, 30);
  const std::string question = "Clear all download history? PDFs are left untouched, and normal downloads will not "
                               "overwrite those existing files.";
  Terminal terminal(pty.slave_fd(), pty.slave_fd());
  auto result = std::async(std::launch::async, [&] { return terminal.confirm(question, false); });
  ASSERT_TRUE(pty.reader().wait_for_screen("(y/N)"));
  EXPECT_EQ(joined_rows(pty.reader().screen_text()), "? " + question + " (y/N) ›");
  // Typing and erasing across the row boundary leaves exactly the prompt, no stale rows.
  pty.send(std::string(40, 'x'));
  ASSERT_TRUE(pty.reader().wait_for_screen(std::string(10, 'x')));
  pty.send(std::string(40, '\x7f') + "\r");
  EXPECT_EQ(result.get(), false);
  EXPECT_TRUE(pty.reader().wait_for_screen_to_be(std::string("? ") + question.substr(0, 27) + "\n" +
                                                 question.substr(27, 29) + "\n" + question.substr(56, 29) + "\n" +
                                                 question.substr(85, 29) + "\n" + question.substr(114) +
                                                 " (y/N) › No"))
      << pty.reader().screen_text();
}

}  // namespace
}  // namespace quorvane_downloader::platform

namespace quorvane_downloader::platform {
namespace {

// A pseudo-terminal with nobody reading its screen. The crash test forks, and
// after a fork only the forking thread lives on: a lock another thread held at
// that moment stays held in the child for good. glibc's malloc guards its own
// locks around fork, but the allocator of AddressSanitizer (clang 16) does not,
// so PtyPair's screen reader, which allocates as output arrives, could leave
// the child's first allocation waiting forever. The child writes only its
// prompt here, which the terminal buffers; nothing needs reading.
class UnreadPty {
 public:
  UnreadPty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
      ADD_FAILURE() << "could not open a pseudo-terminal";
      return;
    }
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave_, 0);
  }
  ~UnreadPty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  UnreadPty(const UnreadPty&) = delete;
  UnreadPty& operator=(const UnreadPty&) = delete;
  int slave_fd() const { return slave_; }
  termios slave_mode() const {
    termios mode{};
    tcgetattr(slave_, &mode);
    return mode;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Each key reaches the prompt as typed and nothing else acts on it: no echo,
// no line editing, no signal or flow-control key, no translated or stripped byte.
// The terminal starts with every such setting on, so that each must be turned off.
TEST(RawMode, TurnsOffEverySettingThatWouldChangeOrActOnAKey) {
  UnreadPty pty;
  termios cooked = pty.slave_mode();
  cooked.c_iflag |= BRKINT | ICRNL | INPCK | ISTRIP | IXON;
  cooked.c_lflag |= ECHO | ICANON | IEXTEN | ISIG;
  cooked.c_cflag = (cooked.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7;
  ASSERT_EQ(tcsetattr(pty.slave_fd(), TCSANOW, &cooked), 0);
  const termios before = pty.slave_mode();
  {
    RawMode raw(pty.slave_fd());
    const termios mode = pty.slave_mode();
    const struct {
      const char* name;
      tcflag_t flags;
      tcflag_t flag;
    } off[] = {
        {"BRKINT", mode.c_iflag, BRKINT}, {"ICRNL", mode.c_iflag, ICRNL},   {"INPCK", mode.c_iflag, INPCK},
        {"ISTRIP", mode.c_iflag, ISTRIP}, {"IXON", mode.c_iflag, IXON},     {"ECHO", mode.c_lflag, ECHO},
        {"ICANON", mode.c_lflag, ICANON}, {"IEXTEN", mode.c_lflag, IEXTEN}, {"ISIG", mode.c_lflag, ISIG},
    };
    for (const auto& setting : off) EXPECT_EQ(setting.flags & setting.flag, 0u) << setting.name << " stays on";
    EXPECT_EQ(mode.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(mode.c_cc[VMIN], 1);
    EXPECT_EQ(mode.c_cc[VTIME], 0);
  }
  EXPECT_TRUE(same_terminal_mode(pty.slave_mode(), before));
}

TEST(RawMode, ACrashWhileAPromptIsOpenPutsTheTerminalBack) {
  UnreadPty pty;
  const termios before = pty.slave_mode();
  ASSERT_TRUE(before.c_lflag & ICANON);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another thread fails an invariant while this one waits in a prompt.
    int slave = pty.slave_fd();
    std::thread crasher([slave] {
      termios mode{};
      while (tcgetattr(slave, &mode) == 0 && (mode.c_lflag & ICANON)) usleep(10'000);
      invariant(false, "crash while a prompt is open");
    });
    Terminal(slave, slave).text("Waiting:");
    _exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  EXPECT_TRUE(same_terminal_mode(pty.slave_mode(), before));
}

}  // namespace
}  // namespace quorvane_downloader::platform
