#pragma once

// Watching (and failing) the syncs of files and folders through the platform's seam.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "platform/files.h"

namespace quorvane_downloader::testing {

// One sync as the seam saw it: whether it was a folder's, and what stood at
// the watched destination at that moment.
struct SeenSync {
  bool folder;
  std::string destination;  // its bytes, or "nothing"
  friend bool operator==(const SeenSync&, const SeenSync&) = default;
};

// Records every sync while it lives, and fails the syncs of files or of
// folders with EIO instead of making them when asked to. One at a time.
class SyncWatch {
 public:
  enum class Fail { Nothing, FileSync, FolderSync };

  SyncWatch(std::filesystem::path destination, Fail fail) {
    watched_destination = std::move(destination);
    failing = fail;
    seen.clear();
    platform::test_hooks::replace_sync(&record);
  }
  ~SyncWatch() { platform::test_hooks::replace_sync(nullptr); }
  SyncWatch(const SyncWatch&) = delete;
  SyncWatch& operator=(const SyncWatch&) = delete;

  const std::vector<SeenSync>& syncs() const { return seen; }

 private:
  static int record(int descriptor) {
    struct stat info {};
    ::fstat(descriptor, &info);
    const bool folder = S_ISDIR(info.st_mode);
    seen.push_back({folder, std::filesystem::exists(watched_destination) ? read_file(watched_destination) : "nothing"});
    if ((failing == Fail::FileSync && !folder) || (failing == Fail::FolderSync && folder)) {
      errno = EIO;
      return -1;
    }
    return ::fsync(descriptor);
  }
  static inline std::filesystem::path watched_destination;
  static inline Fail failing = Fail::Nothing;
  static inline std::vector<SeenSync> seen;
};

}  // namespace quorvane_downloader::testing
