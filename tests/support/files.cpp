#include "files.h"

#include <algorithm>
#include <fstream>
#include <iterator>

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

}  // namespace quorvane_downloader::testing
