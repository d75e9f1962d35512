#include "platform/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "invariant.h"

namespace quorvane_downloader::platform {

namespace {

// Long enough for the rest of an escape sequence to arrive over a slow link,
// short enough that a lone Esc still feels immediate.
constexpr int kEscapeTimeoutMs = 50;
constexpr std::size_t kFallbackWidth = 80;

constexpr std::string_view kPromptMarker = "? ";
constexpr std::string_view kAnswerSeparator = " › ";
constexpr std::string_view kSelectedMarker = "❯ ";
constexpr std::string_view kUnselectedMarker = "  ";
constexpr std::string_view kNoMatch = "  No matching entries";
constexpr std::string_view kYesNoDefaultYes = " (Y/n)";
constexpr std::string_view kYesNoDefaultNo = " (y/N)";
constexpr std::string_view kYesNoInvalid = "Type y or n.";
constexpr std::string_view kYesAnswer = "Yes";
constexpr std::string_view kNoAnswer = "No";
constexpr std::string_view kMaskCharacter = "*";

constexpr std::string_view kClearToLineEnd = "\x1b[K";
constexpr std::string_view kClearToScreenEnd = "\x1b[J";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// --- Raw mode ---------------------------------------------------------------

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

// Raw input for the lifetime of a prompt: no echo, no line buffering, and
// Ctrl-C arrives as a byte instead of a signal. Output processing stays on.
class RawMode {
 public:
  explicit RawMode(int fd) {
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
  ~RawMode() {
    if (active_) restore_saved_mode();
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// --- Output -----------------------------------------------------------------

}  // namespace

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a terminal that cannot be written to shows up as a read failure next
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::size_t terminal_width(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kFallbackWidth;
}


std::string fit_to_width(std::string_view line, std::size_t limit) {
  std::string out;
  std::size_t shown = 0;
  for (std::size_t i = 0; i < line.size();) {
    auto byte = static_cast<unsigned char>(line[i]);
    if (byte == 0x1b) {
      std::size_t end = i + 1;
      if (end < line.size() && line[end] == '[') {
        ++end;
        while (end < line.size() && !(line[end] >= 0x40 && line[end] <= 0x7e)) ++end;
      }
      end = std::min(end + 1, line.size());
      out.append(line.substr(i, end - i));
      i = end;
      continue;
    }
    std::size_t end = i + 1;
    while (end < line.size() && is_continuation(static_cast<unsigned char>(line[end]))) ++end;
    if (shown < limit) out.append(line.substr(i, end - i));
    ++shown;
    i = end;
  }
  return out;
}

namespace {

// An inline frame of a few lines of plain text, redrawn in place: move to its first line,
// rewrite each line and clear what is left of it, so nothing flickers and
// nothing above the frame is touched.
class Frame {
 public:
  explicit Frame(int fd) : fd_(fd) {}

  // `cursor_column` counts characters into line `cursor_line`.
  void draw(const std::vector<std::string>& lines, std::size_t cursor_line, std::size_t cursor_column) {
    std::size_t limit = row_limit();
    std::vector<std::string> rows;
    std::size_t cursor_row = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i == cursor_line) cursor_row = rows.size() + cursor_column / limit;
      for (auto& row : wrap(lines[i], limit)) rows.push_back(std::move(row));
    }
    // A cursor just past a full last row sits at the start of a row of its own.
    while (rows.size() <= cursor_row) rows.emplace_back();

    std::string out = to_frame_start();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out += rows[i];
      out += kClearToLineEnd;
      if (i + 1 < rows.size()) out += "\r\n";
    }
    out += kClearToScreenEnd;
    std::size_t last = rows.size() - 1;
    if (last > cursor_row) out += "\x1b[" + std::to_string(last - cursor_row) + "A";
    out += "\r";
    std::size_t column = cursor_column % limit;
    if (column > 0) out += "\x1b[" + std::to_string(column) + "C";
    write_all(fd_, out);
    cursor_row_ = cursor_row;
  }

  // Removes the frame; the cursor is left where the frame began.
  void clear() {
    std::string out = to_frame_start();
    out += kClearToScreenEnd;
    write_all(fd_, out);
    cursor_row_ = 0;
  }

  // Replaces the frame with one plain line and moves below it.
  void finish(std::string_view final_line) {
    std::string out = to_frame_start();
    out += kClearToScreenEnd;
    for (const auto& row : wrap(final_line, row_limit())) {
      out += row;
      out += "\r\n";
    }
    write_all(fd_, out);
    cursor_row_ = 0;
  }

 private:
  // Lines are broken here rather than by the terminal, one column short of
  // its width: the frame must know how many rows it takes to find its start
  // again, and a row that fills the last column leaves the cursor in limbo.
  std::size_t row_limit() const {
    std::size_t width = terminal_width(fd_);
    return width > 1 ? width - 1 : 1;
  }

  static std::vector<std::string> wrap(std::string_view line, std::size_t limit) {
    std::vector<std::string> rows(1);
    std::size_t shown = 0;
    for (std::size_t i = 0; i < line.size();) {
      std::size_t end = i + 1;
      while (end < line.size() && is_continuation(static_cast<unsigned char>(line[end]))) ++end;
      if (shown == limit) {
        rows.emplace_back();
        shown = 0;
      }
      rows.back().append(line.substr(i, end - i));
      ++shown;
      i = end;
    }
    return rows;
  }

  std::string to_frame_start() const {
    std::string out = "\r";
    if (cursor_row_ > 0) out += "\x1b[" + std::to_string(cursor_row_) + "A";
    return out;
  }

  int fd_;
  std::size_t cursor_row_ = 0;
};

// --- Input ------------------------------------------------------------------

enum class ByteStatus { Byte, Timeout, EndOfInput, Error };

// Takes the next byte, reading more when none is buffered. A negative timeout waits for ever.
ByteStatus next_byte(int fd, std::string& pending, int timeout_ms, unsigned char& byte) {
  if (pending.empty()) {
    if (timeout_ms >= 0) {
      pollfd poll_fd{fd, POLLIN, 0};
      int ready;
      do {
        ready = ::poll(&poll_fd, 1, timeout_ms);
      } while (ready < 0 && errno == EINTR);
      if (ready < 0) return ByteStatus::Error;
      if (ready == 0) return ByteStatus::Timeout;
    }
    char buffer[256];
    ssize_t count;
    do {
      count = ::read(fd, buffer, sizeof buffer);
    } while (count < 0 && errno == EINTR);
    if (count < 0) return ByteStatus::Error;
    if (count == 0) return ByteStatus::EndOfInput;
    pending.append(buffer, static_cast<std::size_t>(count));
  }
  byte = static_cast<unsigned char>(pending.front());
  pending.erase(0, 1);
  return ByteStatus::Byte;
}

Key key(Key::Kind kind) { return Key{kind, {}}; }

// The final byte of a cursor key, which CSI ("ESC [") and SS3 ("ESC O") sequences share.
Key cursor_key(unsigned char final_byte) {
  switch (final_byte) {
    case 'A': return key(Key::Kind::Up);
    case 'B': return key(Key::Kind::Down);
    case 'C': return key(Key::Kind::Right);
    case 'D': return key(Key::Kind::Left);
    case 'H': return key(Key::Kind::Home);
    case 'F': return key(Key::Kind::End);
    default: return key(Key::Kind::Ignored);
  }
}

Key decode_csi(int fd, std::string& pending, int timeout_ms) {
  std::string parameters;
  unsigned char byte = 0;
  for (;;) {
    if (next_byte(fd, pending, timeout_ms, byte) != ByteStatus::Byte) return key(Key::Kind::Ignored);
    if (byte >= 0x40 && byte <= 0x7e) break;
    parameters.push_back(static_cast<char>(byte));
  }
  if (byte != '~') return cursor_key(byte);
  // Modifiers follow a ';' and do not change which key it is.
  std::string_view number = parameters;
  number = number.substr(0, number.find(';'));
  if (number == "1" || number == "7") return key(Key::Kind::Home);
  if (number == "4" || number == "8") return key(Key::Kind::End);
  if (number == "3") return key(Key::Kind::Delete);
  if (number == "5") return key(Key::Kind::PageUp);
  if (number == "6") return key(Key::Kind::PageDown);
  return key(Key::Kind::Ignored);
}

Key decode_escape(int fd, std::string& pending, int timeout_ms) {
  unsigned char byte = 0;
  if (next_byte(fd, pending, timeout_ms, byte) != ByteStatus::Byte) return key(Key::Kind::Escape);
  if (byte == '[') return decode_csi(fd, pending, timeout_ms);
  if (byte == 'O') {
    if (next_byte(fd, pending, timeout_ms, byte) != ByteStatus::Byte) return key(Key::Kind::Ignored);
    return cursor_key(byte);
  }
  if (byte == 0x1b || byte < 0x20 || byte == 0x7f) {
    // Esc followed quickly by Esc, Ctrl-C or Enter: the second is a key of its own.
    pending.insert(pending.begin(), static_cast<char>(byte));
    return key(Key::Kind::Escape);
  }
  return key(Key::Kind::Ignored);  // Alt with a key
}

std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `text` is one well-formed UTF-8 character (no overlong form, no surrogate).
bool is_scalar_value(std::string_view text) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  char32_t value = 0;
  switch (text.size()) {
    case 2: value = ((at(0) & 0x1Fu) << 6) | (at(1) & 0x3Fu); return value >= 0x80;
    case 3:
      value = ((at(0) & 0x0Fu) << 12) | ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3Fu);
      return value >= 0x800 && !(value >= 0xD800 && value <= 0xDFFF);
    case 4:
      value = ((at(0) & 0x07u) << 18) | ((at(1) & 0x3Fu) << 12) | ((at(2) & 0x3Fu) << 6) | (at(3) & 0x3Fu);
      return value >= 0x10000 && value <= 0x10FFFF;
    default: return false;
  }
}

Key decode_utf8(int fd, std::string& pending, unsigned char lead, int timeout_ms) {
  std::size_t length = utf8_length(lead);
  if (length == 0) return key(Key::Kind::Ignored);
  std::string text(1, static_cast<char>(lead));
  while (text.size() < length) {
    unsigned char byte = 0;
    if (next_byte(fd, pending, timeout_ms, byte) != ByteStatus::Byte) return key(Key::Kind::Ignored);
    if (!is_continuation(byte)) {
      // Not part of this character: leave it for the next key.
      pending.insert(pending.begin(), static_cast<char>(byte));
      return key(Key::Kind::Ignored);
    }
    text.push_back(static_cast<char>(byte));
  }
  if (!is_scalar_value(text)) return key(Key::Kind::Ignored);
  return Key{Key::Kind::Character, std::move(text)};
}

// --- Prompts ----------------------------------------------------------------

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t";
  std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

std::string question_line(std::string_view question) {
  std::string line(kPromptMarker);
  line += question;
  line += kAnswerSeparator;
  return line;
}

std::optional<PromptFailure> failure_of(const Key& key) {
  switch (key.kind) {
    case Key::Kind::Escape: return PromptFailure::Cancelled;
    case Key::Kind::Interrupt: return PromptFailure::Interrupted;
    case Key::Kind::EndOfInput:
    case Key::Kind::ReadError: return PromptFailure::Failed;
    default: return std::nullopt;
  }
}

bool usable(const Terminal& terminal) {
  return isatty(terminal.input_fd()) == 1 && isatty(terminal.output_fd()) == 1;
}

enum class Echo { Plain, Masked };

std::string masked(std::size_t characters) {
  std::string out;
  for (std::size_t i = 0; i < characters; ++i) out += kMaskCharacter;
  return out;
}

// The line prompt behind text, password and confirm: `accept` turns the
// submitted text into a value or a message that keeps the prompt open.
template <class T>
PromptResult<T> line_prompt(const Terminal& terminal, std::string_view question_text, Echo echo,
                            const std::function<std::expected<T, std::string>(const std::string&)>& accept,
                            const std::function<std::string(const T&, const std::string&)>& final_answer) {
  if (!usable(terminal)) return std::unexpected(PromptFailure::Failed);
  RawMode raw(terminal.input_fd());
  if (!raw.active()) return std::unexpected(PromptFailure::Failed);

  Frame frame(terminal.output_fd());
  LineEditor editor;
  std::optional<std::string> message;
  std::string& pending = terminal.pending_input();
  const std::string head = question_line(question_text);
  for (;;) {
    std::string shown = echo == Echo::Masked ? masked(editor.size()) : editor.text();
    std::vector<std::string> lines{head + shown};
    if (message) lines.push_back(*message);
    frame.draw(lines, 0, character_count(head) + editor.cursor());

    Key pressed = read_key(terminal.input_fd(), pending, kEscapeTimeoutMs);
    if (auto failure = failure_of(pressed)) {
      frame.clear();
      return std::unexpected(*failure);
    }
    if (pressed.kind == Key::Kind::Enter) {
      std::string text = editor.text();
      auto value = accept(text);
      if (value) {
        frame.finish(head + final_answer(*value, echo == Echo::Masked ? masked(editor.size()) : text));
        return std::move(*value);
      }
      message = std::move(value.error());
      continue;
    }
    editor.apply(pressed);
  }
}

}  // namespace

Terminal Terminal::standard() {
  // One for the process, so that keys typed ahead of the next prompt are not lost.
  static const Terminal standard_terminal(STDIN_FILENO, STDOUT_FILENO);
  return standard_terminal;
}

void restore_terminal_mode() { restore_saved_mode(); }

std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return !is_continuation(static_cast<unsigned char>(c));
  }));
}

Key read_key(int fd, std::string& pending, int escape_timeout_ms) {
  unsigned char byte = 0;
  switch (next_byte(fd, pending, -1, byte)) {
    case ByteStatus::Byte: break;
    case ByteStatus::Timeout:  // cannot happen without a timeout; treated as a failed read
    case ByteStatus::Error: return key(Key::Kind::ReadError);
    case ByteStatus::EndOfInput: return key(Key::Kind::EndOfInput);
  }
  switch (byte) {
    case 0x03: return key(Key::Kind::Interrupt);
    case '\r':
    case '\n': return key(Key::Kind::Enter);
    case 0x7f:
    case 0x08: return key(Key::Kind::Backspace);
    case 0x1b: return decode_escape(fd, pending, escape_timeout_ms);
    default: break;
  }
  if (byte < 0x20) return key(Key::Kind::Ignored);
  if (byte < 0x80) return Key{Key::Kind::Character, std::string(1, static_cast<char>(byte))};
  return decode_utf8(fd, pending, byte, escape_timeout_ms);
}

bool LineEditor::apply(const Key& key) {
  switch (key.kind) {
    case Key::Kind::Character: chars_.insert(chars_.begin() + static_cast<std::ptrdiff_t>(cursor_), key.text); ++cursor_; return true;
    case Key::Kind::Backspace:
      if (cursor_ > 0) {
        --cursor_;
        chars_.erase(chars_.begin() + static_cast<std::ptrdiff_t>(cursor_));
      }
      return true;
    case Key::Kind::Delete:
      if (cursor_ < chars_.size()) chars_.erase(chars_.begin() + static_cast<std::ptrdiff_t>(cursor_));
      return true;
    case Key::Kind::Left:
      if (cursor_ > 0) --cursor_;
      return true;
    case Key::Kind::Right:
      if (cursor_ < chars_.size()) ++cursor_;
      return true;
    case Key::Kind::Home: cursor_ = 0; return true;
    case Key::Kind::End: cursor_ = chars_.size(); return true;
    default: return false;
  }
}

std::string LineEditor::text() const {
  std::string out;
  for (const auto& c : chars_) out += c;
  return out;
}

PromptResult<std::size_t> Terminal::select(std::string_view question, std::span<const std::string> items,
                                           std::size_t visible_rows) const {
  if (!usable(*this)) return std::unexpected(PromptFailure::Failed);
  RawMode raw(input_fd_);
  if (!raw.active()) return std::unexpected(PromptFailure::Failed);
  visible_rows = std::max<std::size_t>(visible_rows, 1);

  Frame frame(output_fd_);
  LineEditor filter;
  std::vector<std::size_t> matches;
  std::size_t selected = 0;  // position in `matches`
  std::size_t first_row = 0;
  std::string& pending = *pending_;
  const std::string head = question_line(question);

  auto refilter = [&] {
    std::string needle = ascii_lower(filter.text());
    matches.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (ascii_lower(items[i]).find(needle) != std::string::npos) matches.push_back(i);
    }
    selected = 0;
    first_row = 0;
  };
  refilter();

  for (;;) {
    if (selected < first_row) first_row = selected;
    if (selected >= first_row + visible_rows) first_row = selected + 1 - visible_rows;

    std::vector<std::string> lines{head + filter.text()};
    if (matches.empty()) lines.emplace_back(kNoMatch);
    for (std::size_t row = first_row; row < matches.size() && row < first_row + visible_rows; ++row) {
      std::string line(row == selected ? kSelectedMarker : kUnselectedMarker);
      line += items[matches[row]];
      lines.push_back(std::move(line));
    }
    lines.emplace_back(kSelectHelp);
    frame.draw(lines, 0, character_count(head) + filter.cursor());

    Key pressed = read_key(input_fd_, pending, kEscapeTimeoutMs);
    if (auto failure = failure_of(pressed)) {
      frame.clear();
      return std::unexpected(*failure);
    }
    std::size_t last = matches.empty() ? 0 : matches.size() - 1;
    switch (pressed.kind) {
      case Key::Kind::Enter:
        if (matches.empty()) break;
        frame.finish(head + items[matches[selected]]);
        return matches[selected];
      case Key::Kind::Up:
        if (selected > 0) --selected;
        break;
      case Key::Kind::Down:
        if (selected < last) ++selected;
        break;
      case Key::Kind::PageUp: selected -= std::min(selected, visible_rows); break;
      case Key::Kind::PageDown: selected = std::min(last, selected + visible_rows); break;
      case Key::Kind::Character:
      case Key::Kind::Backspace:
      case Key::Kind::Delete: {
        std::string before = filter.text();
        filter.apply(pressed);
        if (filter.text() != before) refilter();
        break;
      }
      default: filter.apply(pressed); break;
    }
  }
}

PromptResult<std::string> Terminal::text(std::string_view question, const TextValidator& validator) const {
  std::function<std::expected<std::string, std::string>(const std::string&)> accept =
      [&](const std::string& text) -> std::expected<std::string, std::string> {
    if (validator) {
      if (auto message = validator(text)) return std::unexpected(std::move(*message));
    }
    return text;
  };
  std::function<std::string(const std::string&, const std::string&)> shown =
      [](const std::string&, const std::string& text) { return text; };
  return line_prompt<std::string>(*this, question, Echo::Plain, accept, shown);
}

PromptResult<std::string> Terminal::password(std::string_view question) const {
  std::function<std::expected<std::string, std::string>(const std::string&)> accept =
      [](const std::string& text) -> std::expected<std::string, std::string> { return text; };
  std::function<std::string(const std::string&, const std::string&)> shown =
      [](const std::string&, const std::string& mask) { return mask; };
  return line_prompt<std::string>(*this, question, Echo::Masked, accept, shown);
}

PromptResult<bool> Terminal::confirm(std::string_view question, bool default_answer) const {
  std::string full(question);
  full += default_answer ? kYesNoDefaultYes : kYesNoDefaultNo;
  std::function<std::expected<bool, std::string>(const std::string&)> accept =
      [&](const std::string& text) -> std::expected<bool, std::string> {
    std::string answer = ascii_lower(trim(text));
    if (answer.empty()) return default_answer;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    return std::unexpected(std::string(kYesNoInvalid));
  };
  std::function<std::string(const bool&, const std::string&)> shown = [](const bool& yes, const std::string&) {
    return std::string(yes ? kYesAnswer : kNoAnswer);
  };
  return line_prompt<bool>(*this, full, Echo::Plain, accept, shown);
}

}  // namespace quorvane_downloader::platform
