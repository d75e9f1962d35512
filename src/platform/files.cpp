#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace quorvane_downloader::platform {

namespace {

constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomNameLength = 6;
// With 62^6 names a clash is already rare; many in a row mean something else is wrong.
constexpr int kNameAttempts = 64;
constexpr mode_t kTemporaryFileMode = 0600;

test_hooks::FileOperationObserver& observer() {
  static test_hooks::FileOperationObserver instance;
  return instance;
}

void notify(test_hooks::FileOperation operation, const std::filesystem::path& path) {
  if (auto& watch = observer()) watch(operation, path);
}

// Six characters drawn evenly from the alphabet: bytes at or above the last
// whole multiple of its size are thrown away rather than folded in.
std::expected<std::string, std::error_code> random_name_part() {
  constexpr unsigned kAccepted = 256 / kNameAlphabet.size() * kNameAlphabet.size();
  std::string out;
  while (out.size() < kRandomNameLength) {
    std::array<std::uint8_t, 16> bytes{};
    ssize_t got = getrandom(bytes.data(), bytes.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    for (ssize_t i = 0; i < got && out.size() < kRandomNameLength; ++i) {
      if (bytes[i] < kAccepted) out.push_back(kNameAlphabet[bytes[i] % kNameAlphabet.size()]);
    }
  }
  return out;
}

// The file system (or the kernel) offers no no-replace rename: fall back to a hard link.
bool no_replace_rename_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EPERM || error == EOPNOTSUPP;
}

}  // namespace

std::expected<TemporaryFile, std::error_code> TemporaryFile::create_in(const std::filesystem::path& directory) {
  std::error_code last{EEXIST, std::system_category()};
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto name = random_name_part();
    if (!name) return std::unexpected(name.error());
    std::filesystem::path candidate = directory / (std::string(kTemporaryFilePrefix) + *name);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kTemporaryFileMode);
    if (fd >= 0) {
      notify(test_hooks::FileOperation::Create, candidate);
      return TemporaryFile(std::move(candidate), fd);
    }
    last = last_error();
    if (errno != EEXIST) break;
  }
  return std::unexpected(last);
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)),
      descriptor_(std::move(other.descriptor_)),
      owned_(std::exchange(other.owned_, false)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    descriptor_ = std::move(other.descriptor_);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

TemporaryFile::~TemporaryFile() { discard(); }

void TemporaryFile::discard() noexcept {
  descriptor_.reset();
  if (owned_) {
    ::unlink(path_.c_str());
    owned_ = false;
  }
}

std::expected<void, std::error_code> TemporaryFile::write(std::string_view bytes) {
  if (!descriptor_) return std::unexpected(std::error_code(EBADF, std::system_category()));
  return write_all(descriptor_.get(), bytes);
}

std::expected<void, std::error_code> TemporaryFile::sync() {
  if (!descriptor_) return std::unexpected(std::error_code(EBADF, std::system_category()));
  if (::fsync(descriptor_.get()) != 0) return std::unexpected(last_error());
  notify(test_hooks::FileOperation::SyncFile, path_);
  return {};
}

std::expected<void, std::error_code> TemporaryFile::close() {
  // The descriptor is gone after close whatever it reports; never retry it.
  return descriptor_.close();
}

std::expected<void, std::error_code> TemporaryFile::publish_replacing(const std::filesystem::path& destination) && {
  if (auto closed = close(); !closed) {
    discard();
    return closed;
  }
  if (::rename(path_.c_str(), destination.c_str()) != 0) {
    std::error_code error = last_error();
    discard();
    return std::unexpected(error);
  }
  owned_ = false;
  notify(test_hooks::FileOperation::Publish, destination);
  return {};
}

std::expected<void, NoReplaceError> TemporaryFile::publish_no_replace(const std::filesystem::path& destination) && {
  auto failed = [this](int error) {
    discard();
    NoReplaceError::Kind kind = error == EEXIST ? NoReplaceError::Kind::DestinationExists : NoReplaceError::Kind::Failed;
    return std::unexpected(NoReplaceError{kind, std::error_code(error, std::system_category())});
  };
  if (auto closed = close(); !closed) return failed(closed.error().value());

  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    owned_ = false;
    notify(test_hooks::FileOperation::Publish, destination);
    return {};
  }
  int error = errno;
  if (!no_replace_rename_unsupported(error)) return failed(error);

  // link() never replaces anything either; the temporary name then goes away.
  if (::link(path_.c_str(), destination.c_str()) != 0) return failed(errno);
  // The file is published whatever happens here; at worst a second name stays behind.
  ::unlink(path_.c_str());
  owned_ = false;
  notify(test_hooks::FileOperation::Publish, destination);
  return {};
}

std::expected<std::optional<EntryType>, std::error_code> entry_type_no_follow(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Only a missing name means nothing is there; ENOTDIR says a folder on the way is something else.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(last_error());
  }
  return S_ISREG(info.st_mode) ? EntryType::RegularFile : EntryType::Other;
}

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& directory) {
  const UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(last_error());
  if (::fsync(folder.get()) != 0) return std::unexpected(last_error());
  notify(test_hooks::FileOperation::SyncDirectory, directory);
  return {};
}

namespace {

// Reads up to `size` bytes, fewer only at the end of the file.
std::expected<std::size_t, std::error_code> read_full(int fd, char* out, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    ssize_t count = ::read(fd, out + total, size - total);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (count == 0) break;
    total += static_cast<std::size_t>(count);
  }
  return total;
}

}  // namespace

std::expected<bool, std::error_code> same_regular_file_contents(const std::filesystem::path& a,
                                                                const std::filesystem::path& b) {
  // Not following a link at either name: what stands there is what counts.
  const UniqueFd first(::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!first) return std::unexpected(last_error());
  const UniqueFd second(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!second) return std::unexpected(last_error());
  struct stat first_info {};
  struct stat second_info {};
  if (::fstat(first.get(), &first_info) != 0 || ::fstat(second.get(), &second_info) != 0) {
    return std::unexpected(last_error());
  }
  if (!S_ISREG(first_info.st_mode) || !S_ISREG(second_info.st_mode)) return false;
  if (first_info.st_size != second_info.st_size) return false;
  constexpr std::size_t kBlock = 64 * 1024;
  std::string first_block(kBlock, '\0');
  std::string second_block(kBlock, '\0');
  for (;;) {
    auto first_count = read_full(first.get(), first_block.data(), kBlock);
    if (!first_count) return std::unexpected(first_count.error());
    auto second_count = read_full(second.get(), second_block.data(), kBlock);
    if (!second_count) return std::unexpected(second_count.error());
    if (*first_count != *second_count ||
        std::string_view(first_block).substr(0, *first_count) != std::string_view(second_block).substr(0, *second_count)) {
      return false;
    }
    if (*first_count < kBlock) return true;
  }
}

void test_hooks::observe_file_operations(FileOperationObserver watch) { observer() = std::move(watch); }

}  // namespace quorvane_downloader::platform
