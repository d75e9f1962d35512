#include "ui/folder_opener.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "process_settings.h"
#include "temp_dir.h"

namespace quorvane_downloader::ui {
namespace {

namespace fs = std::filesystem;
using testing::entries;
using testing::read_file;
using testing::ScopedEnvironment;
using testing::TempDir;
using testing::write_file;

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

// The test's working folder for its run: where a shell that read a command in a
// folder's name would carry it out.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& folder) : previous_(fs::current_path()) {
    fs::create_directories(folder);
    fs::current_path(folder);
  }
  ~WorkingFolder() { fs::current_path(previous_); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  fs::path previous_;
};

// A folder's name comes from the user's settings and may read as shell syntax of
// any quoting. The launcher gets the folder as its one argument, byte for byte,
// and nothing in the name is ever run.
TEST(SystemFolderOpener, GivesTheLauncherTheFolderAsItsOneArgumentWithoutAShell) {
  TempDir dir;
  const fs::path calls = dir.path() / "calls";
  // Each call: the number of arguments, then each argument, every one ended by NUL.
  write_file(dir.path() / "bin" / "xdg-open",
             "#!/bin/sh\nprintf '%s\\0' \"$#\" \"$@\" >> '" + calls.string() + "'\n");
  fs::permissions(dir.path() / "bin" / "xdg-open", fs::perms::owner_all);
  ScopedEnvironment environment;
  // A shell and touch stay within reach, so that a name read as a command would run.
  environment.set("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  const WorkingFolder working_folder(dir.path() / "work");
  SystemFolderOpener opener;

  for (const std::string_view name :
       {"a b;touch pwned$(touch pwned2)", "`touch pwned3`", "it's; touch pwned4; echo 'x",
        "x\"; touch pwned5; echo \"x", "new\nline;touch pwned6", "* ~ -x"}) {
    const fs::path folder = dir.path() / "Downloads" / name;
    fs::create_directories(folder);
    fs::remove(calls);
    EXPECT_TRUE(opener.open(folder)) << name;
    EXPECT_EQ(read_file(calls), "1" + std::string(1, '\0') + folder.string() + std::string(1, '\0')) << name;
  }
  EXPECT_EQ(entries(dir.path() / "work"), std::vector<std::string>{}) << "a folder's name was run as a command";
}

}  // namespace
}  // namespace quorvane_downloader::ui
