#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fd.h"

namespace quorvane_downloader::platform {

// Why a no-replace publication failed: something already stands at the
// destination, or the operating system refused for another reason.
struct NoReplaceError {
  enum class Kind { DestinationExists, Failed };
  Kind kind;
  std::error_code cause;
};

// Whether a publication may replace what stands at its destination.
enum class Placement { NoReplace, Replace };

// Why a commit failed. Nothing was published: the temporary file is gone and
// the destination is as it was.
struct CommitError {
  enum class Step {
    WriteFile,          // the data could not be brought to stable storage
    DestinationExists,  // NoReplace, and something stands at the destination
    Publish,            // the operating system refused the link or rename
  };
  Step step;
  std::error_code cause;
};

// A committed file stands at its destination. `folder_sync_error` says that
// its folder could not be synced afterwards: the file is there and whole, but
// a power cut could still take its name away.
struct Committed {
  std::error_code folder_sync_error;
};

// A file that appears at its final name only when complete. Where the file
// system allows it the file has no name at all until then (O_TMPFILE), so
// that a killed process leaves nothing behind; elsewhere it is a file with a
// random name (".tmp" and six letters or digits), created exclusively with
// owner-only permissions beside its destination. Dropping it unpublished
// deletes it.
class TemporaryFile {
 public:
  // Creates a named file in `directory`, trying other names on a clash.
  // Returns the error of the last attempt on failure.
  static std::expected<TemporaryFile, std::error_code> create_in(const std::filesystem::path& directory);
  // Creates a file without a name in `directory`, or a named one (create_in)
  // where the file system cannot.
  static std::expected<TemporaryFile, std::error_code> create_unnamed_in(const std::filesystem::path& directory);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  // The file's name; for a file without one, the name it takes for a moment
  // when it replaces another (in the same folder, of the same form).
  const std::filesystem::path& path() const { return path_; }
  // Whether the file has a name on disk before it is published.
  bool named() const { return named_; }

  // Writes all of `bytes`, resuming after short writes and interruptions.
  std::expected<void, std::error_code> write(std::string_view bytes);
  // Forces the written data to stable storage. A publication is only as
  // durable as this and a sync_directory of the destination's folder after it.
  std::expected<void, std::error_code> sync();
  // Whether the regular file at `other` holds exactly the bytes written so
  // far. Anything but a regular file there (a link, a pipe) is not the same
  // and is never opened for more than a look at its type.
  std::expected<bool, std::error_code> same_contents_as(const std::filesystem::path& other) const;

  // The whole publication: syncs the data (unless sync() did and nothing was
  // written since), moves the file to `destination`
  // (NoReplace: only when nothing at all stands there, not even a dangling
  // link), then syncs the destination's folder.
  std::expected<Committed, CommitError> commit(const std::filesystem::path& destination, Placement placement) &&;

  // The move alone, without any sync. Replacing: whatever is there is
  // replaced. On failure the temporary file is deleted.
  std::expected<void, std::error_code> publish_replacing(const std::filesystem::path& destination) &&;
  // The move alone, without any sync, unless anything stands at
  // `destination`; where the file system has no no-replace rename, a hard
  // link is made instead and the temporary name removed. On failure the
  // temporary file is deleted.
  std::expected<void, NoReplaceError> publish_no_replace(const std::filesystem::path& destination) &&;

 private:
  TemporaryFile(std::filesystem::path path, int descriptor, bool named)
      : path_(std::move(path)), descriptor_(descriptor), named_(named) {}
  // Gives the file its final name; the descriptor stays open.
  std::expected<void, std::error_code> place(const std::filesystem::path& destination, Placement placement);
  void discard() noexcept;

  std::filesystem::path path_;
  UniqueFd descriptor_;
  bool named_ = true;
  bool synced_ = false;  // nothing written since the last sync
  bool owned_ = true;  // false once published or deleted
};

// The longest file name the common Linux file systems (and most others) allow.
inline constexpr std::size_t kMaximumFileNameBytes = 255;

// The prefix of every temporary file name, in history and download folders alike.
inline constexpr std::string_view kTemporaryFilePrefix = ".tmp";

// Whether `name` is of the form this program gives its named temporary files.
bool is_temporary_file_name(std::string_view name);

// Deletes the named temporary files that a killed run left in `directory`:
// regular files of the exact name form, owned by this user; nothing else is
// touched. Only safe while no other run can be writing there. Returns how
// many went; a missing folder has none.
std::expected<std::size_t, std::error_code> remove_stale_temporary_files(const std::filesystem::path& directory);

// What stands at a path when a final symbolic link is not followed.
enum class EntryType { RegularFile, Other };

// The entry at `path` (a symbolic link, dangling or not, is Other), nothing
// when no entry has that name, or the operating system's error for anything
// else, a path component that is not a folder included.
std::expected<std::optional<EntryType>, std::error_code> entry_type_no_follow(const std::filesystem::path& path);

// Whether anything stands at `path`, a final symbolic link followed (one that
// dangles is nothing); the operating system's error for anything but a
// missing name.
std::expected<bool, std::error_code> exists(const std::filesystem::path& path);

// Whether a folder stands at `path`, a final symbolic link followed: false
// when nothing (a dangling link included) or something else is there; the
// operating system's error for anything but a missing name.
std::expected<bool, std::error_code> directory_exists(const std::filesystem::path& path);

// Creates the folder `directory` and those of its parents that are missing,
// each with read, write and search for all as far as the umask allows. A
// folder already there, or a link to one, is no error; anything else in the
// way is (ENOTDIR).
std::expected<void, std::error_code> create_directory_with_parents(const std::filesystem::path& directory);

// The names in the folder `directory`, "." and ".." left out, in the order the
// file system gives them. A final symbolic link is followed.
std::expected<std::vector<std::string>, std::error_code> list_directory(const std::filesystem::path& directory);

// Removes the name `path`: a file, or a symbolic link itself, never a folder
// (EISDIR). A name already gone is no error: what the caller wanted holds.
std::expected<void, std::error_code> remove_file(const std::filesystem::path& path);

enum class FinalLink { Follow, DoNotFollow };

// The error of opening something that is not a regular file for reading.
std::error_code not_a_regular_file();

// Opens `path` for reading only if it is a regular file: a pipe or device is
// never waited on (the open does not block) and is refused as
// not_a_regular_file, as is a folder; a final symbolic link is an error
// (ELOOP) unless followed.
std::expected<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path, FinalLink link);

// Nothing when `fd` is open on a regular file; not_a_regular_file or the
// operating system's error otherwise.
std::expected<void, std::error_code> check_regular_file(int fd);

enum class IfMissing { Fail, Create };

// Opens `path` for appending only. The open does not block, so a named pipe in
// the file's place cannot hold the program; a final symbolic link is an error
// (ELOOP). A missing file is created when asked, with the permissions the umask
// leaves of read and write for all.
std::expected<UniqueFd, std::error_code> open_for_appending(const std::filesystem::path& path, IfMissing missing);

// The whole contents of the regular file at `path` (open_regular_file).
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path, FinalLink link);

// Forces a folder's entries to stable storage: a rename into it survives a
// power cut only after this.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& directory);

// Why an exclusive lock could not be had.
struct LockError {
  enum class Kind { HeldElsewhere, Failed };
  Kind kind;
  std::error_code cause;
};

// Takes an advisory exclusive lock on the file at `path` (created owner-only
// when missing) without waiting. The lock lasts as long as the descriptor;
// the kernel drops it at any end of the process.
std::expected<UniqueFd, LockError> lock_file_exclusively(const std::filesystem::path& path);

namespace test_hooks {

// The steps of a publication, as tests watch them happen.
enum class FileOperation {
  Create,         // TemporaryFile::create_in or create_unnamed_in, with the file's path()
  SyncFile,       // TemporaryFile::sync, with the temporary file's path
  Publish,        // either publication, with the destination
  SyncDirectory,  // sync_directory, with the folder
};
using FileOperationObserver = std::function<void(FileOperation, const std::filesystem::path&)>;

// Calls `observer` after each of those steps succeeded; an empty one stops it.
// Not thread-safe: set it while nothing else touches files.
void observe_file_operations(FileOperationObserver observer);

// Every sync of a file or folder goes through this function (fsync unless a
// test replaced it); nullptr restores fsync. Not thread-safe either.
using SyncFunction = int (*)(int descriptor);
void replace_sync(SyncFunction sync);

// The six letters or digits after ".tmp" come from `source` instead of the
// random draw, so that a test knows the names to plant things at; an empty one
// restores the draw. Not thread-safe either.
using TemporaryNameSource = std::function<std::string()>;
void replace_temporary_names(TemporaryNameSource source);

// Makes every folder refuse a file without a name (EOPNOTSUPP), as some file
// systems do, so that the named form is taken where it otherwise would not be.
// Not thread-safe either.
void refuse_unnamed_files(bool refuse);

}  // namespace test_hooks

}  // namespace quorvane_downloader::platform
