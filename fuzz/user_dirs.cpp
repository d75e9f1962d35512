// The user-dirs reader: a Downloads folder it finds is absolute, and one
// written relative to $HOME lies below the home folder it was given.

#include "fuzz_check.h"
#include "paths.h"

namespace fs = std::filesystem;
namespace qvx = quorvane_downloader;
using quorvane_downloader::fuzz::check;

namespace {

bool is_below(const fs::path& path, const fs::path& folder) {
  const auto [mismatch, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return mismatch == folder.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view contents = qvx::fuzz::as_text(data, size);
  const fs::path home = "/home/fuzz";
  const auto found = qvx::downloads_directory_from_user_dirs(contents, home);
  if (!found) return 0;
  check(found->is_absolute(), "the Downloads folder is absolute");
  // A home elsewhere moves a folder written relative to $HOME along with it;
  // an absolute one stays. Anything else means "$HOME/..." escaped the home.
  const fs::path other_home = "/srv/other-home";
  const auto moved = qvx::downloads_directory_from_user_dirs(contents, other_home);
  check(moved.has_value(), "the answer does not depend on whether there is a home");
  if (*moved != *found) {
    check(is_below(*found, home) && is_below(*moved, other_home), "a folder below $HOME stays below the home");
  }
  return 0;
}
