#include "ui/folder_opener.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace quorvane_downloader::ui {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(SystemFolderOpener, ReportsALauncherThatCannotStartOrFails) {
  TempDir dir;
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  auto launcher = dir.path() / "xdg-open";
  SystemFolderOpener opener;

  setenv("PATH", dir.path().c_str(), 1);
  EXPECT_FALSE(opener.open(dir.path()));  // no launcher at all

  std::ofstream(launcher) << "#!/bin/sh\necho noise; echo noise >&2\n[ \"$1\" = \"" << dir.path().string()
                          << "\" ] && [ $# = 1 ]\n";
  fs::permissions(launcher, fs::perms::owner_all);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto opened = opener.open(dir.path());
  auto failed = opener.open(dir.path() / "elsewhere");
  EXPECT_EQ(::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr(), "")
      << "the launcher's output is not ours to show";
  setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(opened);
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace quorvane_downloader::ui
