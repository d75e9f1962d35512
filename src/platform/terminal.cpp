// The prompts: list, text, password and yes/no questions drawn inline on the terminal.

#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/fd.h"
#include "platform/ascii.h"
#include "platform/utf8.h"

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
constexpr std::string_view kNoMatchIndent = "  ";
constexpr std::string_view kNoMatch = translatable("No matching entries");
// TRANSLATORS: the answers a yes/no question takes, the default capitalised.
constexpr std::string_view kYesNoDefaultYes = translatable(" (Y/n)");
constexpr std::string_view kYesNoDefaultNo = translatable(" (y/N)");
constexpr std::string_view kYesNoInvalid = translatable("Type y or n.");
// The answer as the question shows it once given.
constexpr TextInContext kYesAnswer = translatable_in("the answer given to a yes/no question", "Yes");
constexpr TextInContext kNoAnswer = translatable_in("the answer given to a yes/no question", "No");
// What a user types: the English words always count; a language adds its own.
constexpr std::array<std::string_view, 2> kEnglishYes = {"y", "yes"};
constexpr std::array<std::string_view, 2> kEnglishNo = {"n", "no"};
// TRANSLATORS: a word typed to answer a yes/no question; lower case. The
// English words are taken as well.
constexpr std::array<TextInContext, 2> kTypedYes = {translatable_in("typed to answer yes", "y"),
                                                   translatable_in("typed to answer yes", "yes")};
constexpr std::array<TextInContext, 2> kTypedNo = {translatable_in("typed to answer no", "n"),
                                                  translatable_in("typed to answer no", "no")};
constexpr std::string_view kMaskCharacter = "*";

constexpr std::string_view kClearToLineEnd = "\x1b[K";
constexpr std::string_view kClearToScreenEnd = "\x1b[J";

// --- Output -----------------------------------------------------------------

}  // namespace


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
    while (end < line.size() && is_utf8_continuation(static_cast<unsigned char>(line[end]))) ++end;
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
      while (end < line.size() && is_utf8_continuation(static_cast<unsigned char>(line[end]))) ++end;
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

// --- Prompts ----------------------------------------------------------------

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

// `text` in lower case for comparing what a user types with what is shown: the
// ASCII letters and the capitals of Latin-1 (Ä, Ö, Ü, É, ...), whose lower-case
// letters in UTF-8 lie 0x20 after them behind the same lead byte. × has no case.
std::string caseless(std::string_view text) {
  std::string out = ascii::lowercase(text);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    const auto lead = static_cast<unsigned char>(out[i]);
    const auto next = static_cast<unsigned char>(out[i + 1]);
    if (lead == 0xC3 && next >= 0x80 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 0x20);
  }
  return out;
}

// Whether `answer`, in lower case, is one of the English words or of their
// translations (compared in lower case too).
bool is_one_of(std::string_view answer, std::span<const std::string_view> english,
               std::span<const TextInContext> typed) {
  if (std::ranges::find(english, answer) != english.end()) return true;
  return std::ranges::any_of(typed, [&](const TextInContext& word) { return caseless(tr(word)) == answer; });
}

std::string masked(std::size_t characters) {
  std::string out;
  for (std::size_t i = 0; i < characters; ++i) out += kMaskCharacter;
  return out;
}

// The line prompt behind text, password and confirm: `accept` turns the
// submitted text into a value or a message that keeps the prompt open.
template <class T>
PromptResult<T> line_prompt(const Terminal& terminal, std::string_view question_text, Echo echo,
                            const std::function<std::expected<T, std::string>(const LineEditor&)>& accept,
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
      auto value = accept(editor);
      if (value) {
        frame.finish(head + final_answer(*value, echo == Echo::Masked ? masked(editor.size()) : editor.text()));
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
    std::string needle = caseless(filter.text());
    matches.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (caseless(items[i]).find(needle) != std::string::npos) matches.push_back(i);
    }
    selected = 0;
    first_row = 0;
  };
  refilter();

  for (;;) {
    if (selected < first_row) first_row = selected;
    if (selected >= first_row + visible_rows) first_row = selected + 1 - visible_rows;

    std::vector<std::string> lines{head + filter.text()};
    if (matches.empty()) lines.push_back(std::string(kNoMatchIndent) + std::string(tr(kNoMatch)));
    for (std::size_t row = first_row; row < matches.size() && row < first_row + visible_rows; ++row) {
      std::string line(row == selected ? kSelectedMarker : kUnselectedMarker);
      line += items[matches[row]];
      lines.push_back(std::move(line));
    }
    lines.emplace_back(tr(kSelectHelp));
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
  std::function<std::expected<std::string, std::string>(const LineEditor&)> accept =
      [&](const LineEditor& editor) -> std::expected<std::string, std::string> {
    std::string text = editor.text();
    if (validator) {
      if (auto message = validator(text)) return std::unexpected(std::move(*message));
    }
    return text;
  };
  std::function<std::string(const std::string&, const std::string&)> shown =
      [](const std::string&, const std::string& text) { return text; };
  return line_prompt<std::string>(*this, question, Echo::Plain, accept, shown);
}

PromptResult<SecretText> Terminal::password(std::string_view question) const {
  std::function<std::expected<SecretText, std::string>(const LineEditor&)> accept =
      [](const LineEditor& editor) -> std::expected<SecretText, std::string> { return editor.secret_text(); };
  std::function<std::string(const SecretText&, const std::string&)> shown =
      [](const SecretText&, const std::string& mask) { return mask; };
  return line_prompt<SecretText>(*this, question, Echo::Masked, accept, shown);
}

PromptResult<bool> Terminal::confirm(std::string_view question, bool default_answer) const {
  std::string full(question);
  full += tr(default_answer ? kYesNoDefaultYes : kYesNoDefaultNo);
  std::function<std::expected<bool, std::string>(const LineEditor&)> accept =
      [&](const LineEditor& editor) -> std::expected<bool, std::string> {
    const std::string text = editor.text();
    std::string answer = caseless(ascii::trim(text, ascii::kSpaceAndTab));
    if (answer.empty()) return default_answer;
    if (is_one_of(answer, kEnglishYes, kTypedYes)) return true;
    if (is_one_of(answer, kEnglishNo, kTypedNo)) return false;
    return std::unexpected(std::string(tr(kYesNoInvalid)));
  };
  std::function<std::string(const bool&, const std::string&)> shown = [](const bool& yes, const std::string&) {
    return std::string(tr(yes ? kYesAnswer : kNoAnswer));
  };
  return line_prompt<bool>(*this, full, Echo::Plain, accept, shown);
}

}  // namespace quorvane_downloader::platform
