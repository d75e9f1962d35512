#include "platform/files.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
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

test_hooks::TemporaryNameSource& name_source() {
  static test_hooks::TemporaryNameSource instance;
  return instance;
}

bool g_refuse_unnamed = false;

// Six characters drawn evenly from the alphabet: bytes at or above the last
// whole multiple of its size are thrown away rather than folded in.
std::expected<std::string, std::error_code> random_name_part() {
  if (auto& source = name_source()) return source();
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

// What open(2) answers when the file system (or the kernel) has no unnamed files.
bool unnamed_files_unsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

test_hooks::SyncFunction g_sync = nullptr;

int sync_descriptor(int descriptor) { return g_sync != nullptr ? g_sync(descriptor) : ::fsync(descriptor); }

std::expected<std::filesystem::path, std::error_code> random_temporary_path(const std::filesystem::path& directory) {
  auto name = random_name_part();
  if (!name) return std::unexpected(name.error());
  return directory / (std::string(kTemporaryFilePrefix) + *name);
}

// A file without a name in `directory`, or the refusal of a file system that
// has none when a test asks for it.
int open_unnamed(const std::filesystem::path& directory) {
  if (g_refuse_unnamed) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kTemporaryFileMode);
}

// The name under which the kernel lets an unprivileged process link an
// unnamed file into a folder.
std::string descriptor_link(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

class NotRegularFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file type"; }
  std::string message(int) const override { return "not a regular file"; }
};

// Reads up to `size` bytes at `offset`, fewer only at the end of the file.
std::expected<std::size_t, std::error_code> read_full_at(int fd, char* out, std::size_t size, off_t offset) {
  std::size_t total = 0;
  while (total < size) {
    ssize_t count = ::pread(fd, out + total, size - total, offset + static_cast<off_t>(total));
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (count == 0) break;
    total += static_cast<std::size_t>(count);
  }
  return total;
}

// Calls `visit` with each name in the open folder `folder` but "." and "..";
// the error of a listing that broke off.
template <class Visit>
std::expected<void, std::error_code> for_each_name(int folder, Visit visit) {
  // The stream gets its own descriptor; `folder` stays for the caller's *at calls.
  const int copy = ::dup(folder);
  if (copy < 0) return std::unexpected(last_error());
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const std::error_code error = last_error();
    ::close(copy);
    return std::unexpected(error);
  }
  std::error_code error;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) error = last_error();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") visit(name);
  }
  ::closedir(stream);
  if (error) return std::unexpected(error);
  return {};
}

UniqueFd open_directory(const std::filesystem::path& directory) {
  return UniqueFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

std::expected<TemporaryFile, std::error_code> TemporaryFile::create_in(const std::filesystem::path& directory) {
  std::error_code last{EEXIST, std::system_category()};
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto candidate = random_temporary_path(directory);
    if (!candidate) return std::unexpected(candidate.error());
    // Readable too: a finished download is compared with a file already in place.
    int fd = ::open(candidate->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kTemporaryFileMode);
    if (fd >= 0) {
      notify(test_hooks::FileOperation::Create, *candidate);
      return TemporaryFile(std::move(*candidate), fd, true);
    }
    last = last_error();
    if (errno != EEXIST) break;
  }
  return std::unexpected(last);
}

std::expected<TemporaryFile, std::error_code> TemporaryFile::create_unnamed_in(const std::filesystem::path& directory) {
  const int fd = open_unnamed(directory);
  if (fd < 0) {
    if (unnamed_files_unsupported(errno)) return create_in(directory);
    return std::unexpected(last_error());
  }
  // Owned from here on: dropping it closes the descriptor, and the file goes with it.
  auto reserved = random_temporary_path(directory);
  TemporaryFile file(reserved.value_or(directory), fd, false);
  if (!reserved) return std::unexpected(reserved.error());
  // Without /proc the file could never be given a name: take the named form.
  if (::access(descriptor_link(fd).c_str(), F_OK) != 0) return create_in(directory);
  notify(test_hooks::FileOperation::Create, file.path_);
  return file;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)),
      descriptor_(std::move(other.descriptor_)),
      named_(other.named_),
      synced_(other.synced_),
      owned_(std::exchange(other.owned_, false)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    descriptor_ = std::move(other.descriptor_);
    named_ = other.named_;
    synced_ = other.synced_;
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

TemporaryFile::~TemporaryFile() { discard(); }

void TemporaryFile::discard() noexcept {
  descriptor_.reset();
  if (owned_) {
    // An unnamed file went with its descriptor.
    if (named_) ::unlink(path_.c_str());
    owned_ = false;
  }
}

std::expected<void, std::error_code> TemporaryFile::write(std::string_view bytes) {
  if (!descriptor_) return std::unexpected(std::error_code(EBADF, std::system_category()));
  synced_ = false;
  return write_all(descriptor_.get(), bytes);
}

std::expected<void, std::error_code> TemporaryFile::sync() {
  if (!descriptor_) return std::unexpected(std::error_code(EBADF, std::system_category()));
  if (sync_descriptor(descriptor_.get()) != 0) return std::unexpected(last_error());
  synced_ = true;
  notify(test_hooks::FileOperation::SyncFile, path_);
  return {};
}

std::expected<bool, std::error_code> TemporaryFile::same_contents_as(const std::filesystem::path& other) const {
  if (!descriptor_) return std::unexpected(std::error_code(EBADF, std::system_category()));
  auto opened = open_regular_file(other, FinalLink::DoNotFollow);
  if (!opened) {
    if (opened.error() == not_a_regular_file() || opened.error() == std::errc::too_many_symbolic_link_levels) {
      return false;
    }
    return std::unexpected(opened.error());
  }
  struct stat mine {};
  struct stat theirs {};
  if (::fstat(descriptor_.get(), &mine) != 0 || ::fstat(opened->get(), &theirs) != 0) {
    return std::unexpected(last_error());
  }
  if (mine.st_size != theirs.st_size) return false;
  constexpr std::size_t kBlock = 64 * 1024;
  std::string my_block(kBlock, '\0');
  std::string their_block(kBlock, '\0');
  for (off_t offset = 0;; offset += static_cast<off_t>(kBlock)) {
    auto my_count = read_full_at(descriptor_.get(), my_block.data(), kBlock, offset);
    if (!my_count) return std::unexpected(my_count.error());
    auto their_count = read_full_at(opened->get(), their_block.data(), kBlock, offset);
    if (!their_count) return std::unexpected(their_count.error());
    if (*my_count != *their_count ||
        std::string_view(my_block).substr(0, *my_count) != std::string_view(their_block).substr(0, *their_count)) {
      return false;
    }
    if (*my_count < kBlock) return true;
  }
}

std::expected<void, std::error_code> TemporaryFile::place(const std::filesystem::path& destination,
                                                          Placement placement) {
  if (named_) {
    if (placement == Placement::Replace) {
      if (::rename(path_.c_str(), destination.c_str()) != 0) return std::unexpected(last_error());
      return {};
    }
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (!no_replace_rename_unsupported(errno)) return std::unexpected(last_error());
    // link() never replaces anything either; the temporary name then goes away.
    if (::link(path_.c_str(), destination.c_str()) != 0) return std::unexpected(last_error());
    // The file is published whatever happens here; at worst a second name stays behind.
    ::unlink(path_.c_str());
    return {};
  }

  const std::string source = descriptor_link(descriptor_.get());
  if (placement == Placement::NoReplace) {
    // A link never replaces anything: this is the no-replace publication itself.
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return std::unexpected(last_error());
    }
    return {};
  }
  // A link cannot replace, so the file takes its reserved name for the moment
  // of a rename. A kill in between leaves that name for the next start to sweep.
  for (int attempt = 0;; ++attempt) {
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST || attempt + 1 == kNameAttempts) return std::unexpected(last_error());
    auto other = random_temporary_path(path_.parent_path());
    if (!other) return std::unexpected(other.error());
    path_ = std::move(*other);
  }
  if (::rename(path_.c_str(), destination.c_str()) != 0) {
    std::error_code error = last_error();
    ::unlink(path_.c_str());
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, std::error_code> TemporaryFile::publish_replacing(const std::filesystem::path& destination) && {
  // A named file is closed first, so that a late write error is not missed;
  // an unnamed one only exists through its descriptor until it is placed.
  if (named_) {
    if (auto closed = descriptor_.close(); !closed) {
      discard();
      return closed;
    }
  }
  if (auto placed = place(destination, Placement::Replace); !placed) {
    discard();
    return placed;
  }
  owned_ = false;
  descriptor_.reset();
  notify(test_hooks::FileOperation::Publish, destination);
  return {};
}

std::expected<void, NoReplaceError> TemporaryFile::publish_no_replace(const std::filesystem::path& destination) && {
  auto failed = [this](std::error_code error) {
    discard();
    NoReplaceError::Kind kind =
        error == std::errc::file_exists ? NoReplaceError::Kind::DestinationExists : NoReplaceError::Kind::Failed;
    return std::unexpected(NoReplaceError{kind, error});
  };
  if (named_) {
    if (auto closed = descriptor_.close(); !closed) return failed(closed.error());
  }
  if (auto placed = place(destination, Placement::NoReplace); !placed) return failed(placed.error());
  owned_ = false;
  descriptor_.reset();
  notify(test_hooks::FileOperation::Publish, destination);
  return {};
}

std::expected<Committed, CommitError> TemporaryFile::commit(const std::filesystem::path& destination,
                                                            Placement placement) && {
  using Step = CommitError::Step;
  auto failed = [this](Step step, std::error_code cause) {
    discard();
    return std::unexpected(CommitError{step, cause});
  };
  // The data first: whoever finds the name must find the whole file.
  if (!synced_) {
    if (auto synced = sync(); !synced) return failed(Step::WriteFile, synced.error());
  }
  if (named_) {
    if (auto closed = descriptor_.close(); !closed) return failed(Step::WriteFile, closed.error());
  }
  if (auto placed = place(destination, placement); !placed) {
    const bool taken = placement == Placement::NoReplace && placed.error() == std::errc::file_exists;
    return failed(taken ? Step::DestinationExists : Step::Publish, placed.error());
  }
  owned_ = false;
  descriptor_.reset();
  notify(test_hooks::FileOperation::Publish, destination);
  // Then the name: the rename is only as durable as the folder entry.
  Committed committed;
  if (auto synced = sync_directory(destination.parent_path()); !synced) committed.folder_sync_error = synced.error();
  return committed;
}

bool is_temporary_file_name(std::string_view name) {
  if (name.size() != kTemporaryFilePrefix.size() + kRandomNameLength || !name.starts_with(kTemporaryFilePrefix)) {
    return false;
  }
  return name.substr(kTemporaryFilePrefix.size()).find_first_not_of(kNameAlphabet) == std::string_view::npos;
}

std::expected<std::size_t, std::error_code> remove_stale_temporary_files(const std::filesystem::path& directory) {
  const UniqueFd folder = open_directory(directory);
  if (!folder) {
    if (errno == ENOENT) return 0;
    return std::unexpected(last_error());
  }
  std::size_t removed = 0;
  std::error_code removal_error;
  auto listed = for_each_name(folder.get(), [&](std::string_view name) {
    if (!is_temporary_file_name(name)) return;
    const std::string entry(name);
    struct stat info {};
    if (::fstatat(folder.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return;
    if (::unlinkat(folder.get(), entry.c_str(), 0) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      removal_error = last_error();
    }
  });
  if (!listed) return std::unexpected(listed.error());
  if (removal_error) return std::unexpected(removal_error);
  return removed;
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

std::expected<bool, std::error_code> exists(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(last_error());
}

std::expected<bool, std::error_code> directory_exists(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  if (errno == ENOENT) return false;
  return std::unexpected(last_error());
}

std::expected<void, std::error_code> create_directory_with_parents(const std::filesystem::path& directory) {
  // The library's walk makes the missing folders from the top down and counts
  // one that another process made meanwhile as made.
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(error);
  return {};
}

std::expected<std::vector<std::string>, std::error_code> list_directory(const std::filesystem::path& directory) {
  const UniqueFd folder = open_directory(directory);
  if (!folder) return std::unexpected(last_error());
  std::vector<std::string> names;
  auto listed = for_each_name(folder.get(), [&](std::string_view name) { names.emplace_back(name); });
  if (!listed) return std::unexpected(listed.error());
  return names;
}

std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(last_error());
}

std::error_code not_a_regular_file() {
  static const NotRegularFileCategory category;
  return {1, category};
}

std::expected<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path, FinalLink link) {
  // Non-blocking, so that a named pipe without a writer cannot hold the open;
  // it makes no difference to reading a regular file.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (link == FinalLink::DoNotFollow) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return std::unexpected(last_error());
  if (auto regular = check_regular_file(fd.get()); !regular) return std::unexpected(regular.error());
  return fd;
}

std::expected<void, std::error_code> check_regular_file(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_a_regular_file());
  return {};
}

std::expected<UniqueFd, std::error_code> open_for_appending(const std::filesystem::path& path, IfMissing missing) {
  constexpr mode_t kReadWriteForAll = 0666;
  // Never through a link: the lines would go into whatever file it names.
  int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  if (missing == IfMissing::Create) flags |= O_CREAT;
  UniqueFd fd(::open(path.c_str(), flags, kReadWriteForAll));
  if (!fd) return std::unexpected(last_error());
  return fd;
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path, FinalLink link) {
  auto fd = open_regular_file(path, link);
  if (!fd) return std::unexpected(fd.error());
  std::string contents;
  std::array<char, 8 * 1024> block{};
  for (;;) {
    auto count = read_some(fd->get(), block);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return contents;
    contents.append(block.data(), *count);
  }
}

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& directory) {
  const UniqueFd folder = open_directory(directory);
  if (!folder) return std::unexpected(last_error());
  if (sync_descriptor(folder.get()) != 0) return std::unexpected(last_error());
  notify(test_hooks::FileOperation::SyncDirectory, directory);
  return {};
}

std::expected<UniqueFd, LockError> lock_file_exclusively(const std::filesystem::path& path) {
  auto failed = [](std::error_code cause) { return std::unexpected(LockError{LockError::Kind::Failed, cause}); };
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kTemporaryFileMode));
  if (!fd) return failed(last_error());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(last_error());
  if (!S_ISREG(info.st_mode)) return failed(not_a_regular_file());
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(LockError{LockError::Kind::HeldElsewhere, last_error()});
    return failed(last_error());
  }
  return fd;
}

void test_hooks::observe_file_operations(FileOperationObserver watch) { observer() = std::move(watch); }

void test_hooks::replace_sync(SyncFunction sync) { g_sync = sync; }

void test_hooks::replace_temporary_names(TemporaryNameSource source) { name_source() = std::move(source); }

void test_hooks::refuse_unnamed_files(bool refuse) { g_refuse_unnamed = refuse; }

}  // namespace quorvane_downloader::platform
