// File descriptors: the owner, write_all and errno as an error value.

#include "platform/fd.h"

#include <unistd.h>

#include <cerrno>

namespace quorvane_downloader::platform {

std::error_code last_error() { return {errno, std::system_category()}; }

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

}  // namespace quorvane_downloader::platform
