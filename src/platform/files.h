#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/fd.h"

namespace quorvane_downloader::platform {

// Why a no-replace publication failed: something already stands at the
// destination, or the operating system refused for another reason.
struct NoReplaceError {
  enum class Kind { DestinationExists, Failed };
  Kind kind;
  std::error_code cause;
};

// A new file with a random name (".tmp" and six letters or digits), created
// exclusively with owner-only permissions in a given folder, so that a
// complete file can later appear at its final name in one step. Dropping it
// unpublished deletes it; a killed process can leave one behind, which no
// reader of the final names ever looks at.
class TemporaryFile {
 public:
  // Creates the file in `directory`, trying other names on a clash.
  // Returns the error of the last attempt on failure.
  static std::expected<TemporaryFile, std::error_code> create_in(const std::filesystem::path& directory);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  const std::filesystem::path& path() const { return path_; }

  // Writes all of `bytes`, resuming after short writes and interruptions.
  std::expected<void, std::error_code> write(std::string_view bytes);
  // Forces the written data to stable storage. A publication is only as
  // durable as this and a sync_directory of the destination's folder after it.
  std::expected<void, std::error_code> sync();
  // Closes the file, reporting a late write error; afterwards only the
  // publications below are allowed.
  std::expected<void, std::error_code> close();

  // Moves the file to `destination` in one step, replacing what is there.
  // The file is closed first. On failure the temporary file is deleted.
  std::expected<void, std::error_code> publish_replacing(const std::filesystem::path& destination) &&;

  // Moves the file to `destination` unless anything stands there (also a
  // dangling symbolic link); where the file system has no such rename, a hard
  // link is made instead and the temporary name removed. The file is closed
  // first. On failure the temporary file is deleted.
  std::expected<void, NoReplaceError> publish_no_replace(const std::filesystem::path& destination) &&;

 private:
  TemporaryFile(std::filesystem::path path, int descriptor) : path_(std::move(path)), descriptor_(descriptor) {}
  void discard() noexcept;

  std::filesystem::path path_;
  UniqueFd descriptor_;
  bool owned_ = true;  // false once published or deleted
};

// The prefix of every temporary file name, in history and download folders alike.
inline constexpr std::string_view kTemporaryFilePrefix = ".tmp";

// What stands at a path when a final symbolic link is not followed.
enum class EntryType { RegularFile, Other };

// The entry at `path` (a symbolic link, dangling or not, is Other), nothing
// when no entry has that name, or the operating system's error for anything
// else, a path component that is not a folder included.
std::expected<std::optional<EntryType>, std::error_code> entry_type_no_follow(const std::filesystem::path& path);

// Whether `a` and `b` are both regular files with the same bytes. A symbolic
// link at either name is not followed: opening it fails. Fails with the
// operating system's error when either cannot be opened or read.
std::expected<bool, std::error_code> same_regular_file_contents(const std::filesystem::path& a,
                                                                const std::filesystem::path& b);

// Forces a folder's entries to stable storage: a rename into it survives a
// power cut only after this.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& directory);

namespace test_hooks {

// The steps of a publication, as tests watch them happen.
enum class FileOperation {
  Create,         // TemporaryFile::create_in, with the new file's path
  SyncFile,       // TemporaryFile::sync, with the temporary file's path
  Publish,        // either publication, with the destination
  SyncDirectory,  // sync_directory, with the folder
};
using FileOperationObserver = std::function<void(FileOperation, const std::filesystem::path&)>;

// Calls `observer` after each of those steps succeeded; an empty one stops it.
// Not thread-safe: set it while nothing else touches files.
void observe_file_operations(FileOperationObserver observer);

}  // namespace test_hooks

}  // namespace quorvane_downloader::platform
