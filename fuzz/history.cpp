// The history file reader: a history that loads saves, and loads again equal;
// the saved file is a fixed point of load and save.

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "fuzz_check.h"
#include "platform/files.h"
#include "state.h"

namespace fs = std::filesystem;
namespace qvx = quorvane_downloader;
using quorvane_downloader::fuzz::check;

namespace {

// One private folder per process, in memory where the machine has /dev/shm.
const qvx::AppPaths& paths() {
  static const qvx::AppPaths app_paths = [] {
    std::string pattern = (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                          "qvx-fuzz-history-XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr, "a private folder can be made");
    static const fs::path folder = pattern;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    });
    return qvx::AppPaths{folder, folder / "downloads"};
  }();
  return app_paths;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out.flush()), "the history file can be written");
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void save(const qvx::DownloadState& state) {
  // What is fuzzed is the file's text, not the disk: every sync returns at once.
  qvx::platform::test_hooks::replace_sync([](int) { return 0; });
  const auto saved = state.save(paths());
  qvx::platform::test_hooks::replace_sync(nullptr);
  check(saved.has_value(), "a history that loaded can be saved");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = paths().data_dir / qvx::kStateFileName;
  write_file(file, qvx::fuzz::as_text(data, size));
  const auto loaded = qvx::DownloadState::load(paths());
  if (!loaded) {
    (void)loaded.error().message();
    (void)loaded.error().cause();
    return 0;
  }
  save(*loaded);
  const std::string saved = read_file(file);
  const auto again = qvx::DownloadState::load(paths());
  check(again.has_value(), "a saved history loads");
  check(*again == *loaded, "a history that loads, saves and loads again is equal");
  save(*again);
  check(read_file(file) == saved, "saving the reloaded history writes the same file");
  return 0;
}
