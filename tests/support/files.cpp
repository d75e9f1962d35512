/*
 * Whole-file reading and writing, folder listings and /proc lookups with which tests check what a
 * program left on disk or holds open. A missing file or folder gives an empty result, or a fixed
 * word from mode_of, so a test can compare without asking first. read_files_in is built from
 * entries and read_file, which makes its order repeatable.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quorvane_downloader::testing {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view text) {
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_files_in(const fs::path& folder) {
  std::string all;
  if (!fs::is_directory(folder)) return all;
  for (const auto& name : entries(folder)) all += read_file(folder / name);
  return all;
}

std::string without_time_stamps(const std::string& log) {
  std::istringstream lines(log);
  std::string text;
  for (std::string line; std::getline(lines, line);) {
    // The cut keeps the space itself: "12:00:01 started" becomes " started". A line without a
    // space stays whole, and the last line gains a newline even if the log had none.
    auto space = line.find(' ');
    text += space == std::string::npos ? line : line.substr(space);
    text += '\n';
  }
  return text;
}

std::string mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "nothing";
  char octal[8];
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a sticky folder
  // open to all reads "1777".
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return octal;
}

std::vector<OpenDescriptor> descriptors_open_in(const fs::path& folder) {
  // The names first: listing /proc/self/fd opens a descriptor of its own.
  std::vector<int> numbers;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    numbers.push_back(std::stoi(entry.path().filename().string()));
  }
  std::vector<OpenDescriptor> found;
  for (int number : numbers) {
    std::error_code error;
    // A file without a name reads as "<folder>/#<inode> (deleted)".
    const fs::path target = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(number), error);
    // Compares the text of the direct parent, so `folder` must be spelled as the kernel does:
    // absolute, with symbolic links resolved and no trailing slash. A descriptor closed since the
    // listing gives an error and is skipped.
    if (error || target.parent_path() != folder) continue;
    const int flags = ::fcntl(number, F_GETFD);
    if (flags < 0) continue;
    found.push_back({number, target.string(), (flags & FD_CLOEXEC) != 0});
  }
  return found;
}

}  // namespace quorvane_downloader::testing
