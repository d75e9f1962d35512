// Key decoding: bytes from the terminal to keys, escape sequences and UTF-8 included.

#include "platform/keys.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/secret_text.h"
#include "platform/utf8.h"

namespace quorvane_downloader::platform {

namespace {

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
    const std::optional<std::size_t> count = read_input(fd, buffer, pending);
    if (!count) return ByteStatus::Error;
    if (*count == 0) return ByteStatus::EndOfInput;
  }
  byte = static_cast<unsigned char>(pending.front());
  // Moves the rest forward over the byte taken and zeroes the freed end.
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

Key decode_utf8(int fd, std::string& pending, unsigned char lead, int timeout_ms) {
  std::size_t length = utf8_length_by_lead(lead);
  if (length == 0) return key(Key::Kind::Ignored);
  std::string text(1, static_cast<char>(lead));
  while (text.size() < length) {
    unsigned char byte = 0;
    if (next_byte(fd, pending, timeout_ms, byte) != ByteStatus::Byte) return key(Key::Kind::Ignored);
    if (!is_utf8_continuation(byte)) {
      // Not part of this character: leave it for the next key.
      pending.insert(pending.begin(), static_cast<char>(byte));
      return key(Key::Kind::Ignored);
    }
    text.push_back(static_cast<char>(byte));
  }
  if (!decode_utf8_scalar(text).valid) return key(Key::Kind::Ignored);
  return Key{Key::Kind::Character, std::move(text)};
}

}  // namespace

std::optional<std::size_t> read_input(int fd, std::span<char> scratch, std::string& pending) {
  ssize_t count;
  do {
    count = ::read(fd, scratch.data(), scratch.size());
  } while (count < 0 && errno == EINTR);
  if (count < 0) return std::nullopt;
  if (count == 0) return 0;
  // With `pending` empty, appending cannot leave a grown-out-of copy behind;
  // what was read may be a password and leaves no copy either.
  pending.append(scratch.data(), static_cast<std::size_t>(count));
  wipe(scratch.data(), scratch.size());
  return static_cast<std::size_t>(count);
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

}  // namespace quorvane_downloader::platform
