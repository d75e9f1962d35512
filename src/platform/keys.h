#pragma once

// Keys: the terminal's byte stream decoded into key presses.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace quorvane_downloader::platform {

// One key press, decoded from the terminal's byte stream.
struct Key {
  enum class Kind {
    Character,  // `text` holds one UTF-8 encoded character
    Enter,
    Escape,
    Interrupt,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Backspace,
    Delete,
    Ignored,  // a sequence or control byte that no prompt uses
    EndOfInput,
    ReadError,
  };
  Kind kind;
  std::string text;
};

// Reads one key from `fd` (which should be in raw mode). Bytes read ahead stay
// buffered in `pending` for the next call. An Esc byte is a lone Esc when
// nothing follows it within `escape_timeout_ms`.
Key read_key(int fd, std::string& pending, int escape_timeout_ms);

// One read from `fd`, through `scratch`, appended to `pending`; `scratch` is
// wiped after it, as what was read may be a password. `pending` should be
// empty, so that growing it leaves no copy of earlier keys behind. Returns the
// number of bytes read (0 at the end of input), or nothing when the read
// failed. read_key reads every chunk through it, with a buffer of its own.
std::optional<std::size_t> read_input(int fd, std::span<char> scratch, std::string& pending);

}  // namespace quorvane_downloader::platform
