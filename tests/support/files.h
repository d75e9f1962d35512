#pragma once

// Reading and writing whole files in tests.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_downloader::testing {

// The bytes of the file, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces the file's bytes, creating its missing parent folders first.
void write_file(const std::filesystem::path& path, std::string_view text);

// The names in a folder, sorted; none when the folder is missing.
std::vector<std::string> entries(const std::filesystem::path& folder);

// The bytes of every file in a folder, one after another in name order; ""
// when there is no such folder.
std::string read_files_in(const std::filesystem::path& folder);

// A log's text without the time stamp that starts each line, whose digits may
// spell anything: only the rest of each line is the program's text.
std::string without_time_stamps(const std::string& log);

// The permission bits of what stands at `path` in octal ("0600"), a final
// symbolic link not followed; "nothing" when nothing stands there.
std::string mode_of(const std::filesystem::path& path);

// A descriptor of this process, what it is open on, and whether a program this
// process starts would lose it.
struct OpenDescriptor {
  int number;
  std::string target;
  bool closed_on_exec;
};

// This process's descriptors open on something in `folder`, a file there that
// has no name (yet) included.
std::vector<OpenDescriptor> descriptors_open_in(const std::filesystem::path& folder);

}  // namespace quorvane_downloader::testing
