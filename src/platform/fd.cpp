// File descriptors: the owner, write_all, read_some, a line to standard error, and errno as an error value.

#include "platform/fd.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorvane_downloader::platform {

std::error_code last_error() { return {errno, std::system_category()}; }

std::string describe_os_error(std::error_code error) {
  if (error.category() != std::system_category() && error.category() != std::generic_category()) {
    return std::string(error.category().name()) + ": " + error.message();
  }
  const char* name = ::strerrorname_np(error.value());
  // The English description whatever the message locale: the log is read by
  // support, and error_code::message() would speak the user's language.
  const char* description = ::strerrordesc_np(error.value());
  return (name != nullptr ? std::string(name) : "errno " + std::to_string(error.value())) + ": " +
         (description != nullptr ? std::string(description) : "Unknown error " + std::to_string(error.value()));
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, std::error_code> UniqueFd::close() {
  if (fd_ < 0) return {};
  const int result = ::close(std::exchange(fd_, -1));
  // Linux releases the descriptor even when close is interrupted.
  if (result != 0 && errno != EINTR) return std::unexpected(last_error());
  return {};
}

void write_stderr_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  // One write under the stream's lock, so that the line is not interleaved
  // with other output to standard error.
  ::flockfile(stderr);
  std::fflush(stderr);
  (void)write_all(STDERR_FILENO, line);
  ::funlockfile(stderr);
}

}  // namespace quorvane_downloader::platform
