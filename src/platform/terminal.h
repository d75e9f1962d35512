#pragma once

// Inline terminal prompts over termios and ANSI sequences. Only raw_mode.* changes
// the terminal's mode; whatever happens, the mode it found is put back (on return,
// on exit, from the crash handler, and when SIGTERM, SIGHUP or SIGQUIT ends the program).

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keys.h"
#include "platform/line_editor.h"
#include "platform/raw_mode.h"
#include "platform/translation.h"

namespace quorvane_downloader::platform {

// Why a prompt produced no value. Callers map these three apart: Esc steps
// back, Ctrl-C ends the program quietly, anything else is a terminal error.
enum class PromptFailure {
  Cancelled,    // Esc
  Interrupted,  // Ctrl-C, read as a key: no signal is raised while a prompt is open
  Failed,       // not a terminal, a read error, or the end of input
};

template <class T>
using PromptResult = std::expected<T, PromptFailure>;

// Returns a message to show under the prompt while the text is not acceptable.
using TextValidator = std::function<std::optional<std::string>(std::string_view text)>;

inline constexpr std::string_view kSelectHelp = translatable("↑↓ to move, enter to select, type to filter");
inline constexpr std::size_t kDefaultVisibleRows = 7;

// A terminal: the input and output file descriptors prompts use. Prompts fail
// with PromptFailure::Failed unless both are terminals. Copies share the keys
// read but not yet used: a prompt reads whole chunks of input, and what the
// user typed after its Enter belongs to the next prompt.
class Terminal {
 public:
  Terminal(int input_fd, int output_fd)
      : input_fd_(input_fd), output_fd_(output_fd), pending_(std::make_shared<std::string>()) {}
  // Standard input and standard output.
  static Terminal standard();

  // A single-choice list; returns the index of the chosen item in `items`.
  PromptResult<std::size_t> select(std::string_view question, std::span<const std::string> items,
                                   std::size_t visible_rows = kDefaultVisibleRows) const;
  // A one-line text prompt; the prompt stays open while `validator` objects.
  PromptResult<std::string> text(std::string_view question, const TextValidator& validator = {}) const;
  // A masked one-line prompt, asked once. The text is never shown, and what
  // held it on the way (the line, the keys read ahead) is wiped.
  PromptResult<SecretText> password(std::string_view question) const;
  // A yes/no question; Enter alone takes the default. "y", "yes", "n" and "no"
  // (any capitals) answer it in every language, and so do the user's language's
  // own words for them.
  PromptResult<bool> confirm(std::string_view question, bool default_answer) const;

  int input_fd() const { return input_fd_; }
  int output_fd() const { return output_fd_; }
  std::string& pending_input() const { return *pending_; }

 private:
  int input_fd_;
  int output_fd_;
  std::shared_ptr<std::string> pending_;
};


// The first `columns` characters of `line`, counting one column per character;
// escape sequences are kept and take no room.
std::string fit_to_width(std::string_view line, std::size_t columns);

// The width of the terminal on `fd`, or 80 when it cannot be told.
std::size_t terminal_width(int fd);

}  // namespace quorvane_downloader::platform
