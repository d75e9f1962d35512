#pragma once

// File descriptors: one owner that closes, writing a whole buffer (or one line
// to standard error), and errno as an error value.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorvane_downloader::platform {

// The current errno as an error value.
std::error_code last_error();

// An error for the log: its symbolic name and its English text, as in
// "ENOSPC: No space left on device", in any locale; a non-system error by its
// category and text.
std::string describe_os_error(std::error_code error);

// Writes all of `bytes`, going on after partial writes and interruptions; the
// first other failure ends it.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// Reads what is there, up to the buffer's size, going on after
// interruptions; 0 at the end of the file.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> buffer);

// Prints text and a newline to standard error in one write, after whatever the
// standard error stream still buffers; a failure to write is ignored.
void write_stderr_line(std::string_view text);

// Owns one open file descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor held now (ignoring how that went) and holds `fd`.
  void reset(int fd = -1);
  // Closes the descriptor and says how that went; an interrupted close has
  // still released it. Closing nothing succeeds.
  std::expected<void, std::error_code> close();

 private:
  int fd_ = -1;
};

}  // namespace quorvane_downloader::platform
