#include "platform/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "files.h"
#include "process_settings.h"
#include "temp_dir.h"

namespace quorvane_downloader::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Stands in for the program started: writes down where its standard streams
// lead (read before any is redirected) and the descriptors it was started
// with, as its child ls inherits them (the shell's own are closed on exec).
constexpr std::string_view kReporter = R"(#!/bin/sh
here=$(dirname "$0")
streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
echo "$streams" > "$here/streams"
ls -l /proc/self/fd > "$here/descriptors"
)";

// `file` open at descriptor `number`, inheritable, as a program that started
// us may leave one; whatever was at `number` comes back afterwards.
class OpenDescriptor {
 public:
  OpenDescriptor(int number, const fs::path& file) : number_(number) {
    saved_ = ::fcntl(number, F_DUPFD_CLOEXEC, 0);
    if (saved_ >= 0) saved_flags_ = ::fcntl(number, F_GETFD);
    const int fd = ::open(file.c_str(), O_RDWR);
    EXPECT_GE(fd, 0) << file;
    if (fd >= 0 && fd != number) {
      EXPECT_EQ(::dup2(fd, number), number);
      ::close(fd);
    }
  }
  ~OpenDescriptor() {
    if (saved_ < 0) {
      ::close(number_);
      return;
    }
    ::dup3(saved_, number_, (saved_flags_ & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0);
    ::close(saved_);
  }
  OpenDescriptor(const OpenDescriptor&) = delete;
  OpenDescriptor& operator=(const OpenDescriptor&) = delete;

 private:
  int number_;
  int saved_ = -1;
  int saved_flags_ = 0;
};

// The descriptor numbers in `ls -l /proc/self/fd` output, but for the folder ls reads.
std::vector<std::string> descriptor_numbers(const std::string& listing) {
  constexpr std::string_view kArrow = " -> ";
  std::vector<std::string> numbers;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(kArrow);
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + kArrow.size());
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    const auto start = line.rfind(' ', arrow - 1) + 1;
    numbers.push_back(line.substr(start, arrow - start));
  }
  std::ranges::sort(numbers);
  return numbers;
}

// The buffer the entry is read into grows until the entry fits, however
// small it starts.
TEST(HomeDirectory, IsFoundWhateverSizeTheBufferStartsWith) {
  const auto home = home_directory_of_user();
  ASSERT_TRUE(home.has_value()) << home.error().message();
  ASSERT_TRUE(home->has_value()) << "this test needs a user with a home folder";
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    EXPECT_EQ(home_directory_of_user(size), home) << size;
  }
}

// What we hold must not reach a program that may outlive us: not a descriptor
// left open without close-on-exec, low or high, and not our standard streams.
TEST(RunProgram, TheProgramGetsTheNullDeviceAsItsStreamsAndNoOtherDescriptor) {
  TempDir dir;
  write_file(dir.path() / "report", kReporter);
  fs::permissions(dir.path() / "report", fs::perms::owner_all);
  write_file(dir.path() / "ours", "");
  testing::ScopedEnvironment environment;
  environment.set("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  rlimit open_files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &open_files), 0);
  const int highest = static_cast<int>(std::min<rlim_t>(open_files.rlim_cur, 1024)) - 1;

  std::expected<int, std::error_code> status;
  {
    std::vector<std::unique_ptr<OpenDescriptor>> held;
    for (int number : {0, 1, 2, 3, highest}) held.push_back(std::make_unique<OpenDescriptor>(number, dir.path() / "ours"));
    status = run_program("report", {});
  }
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(descriptor_numbers(read_file(dir.path() / "descriptors")),
            (std::vector<std::string>{"0", "1", "2"}))
      << read_file(dir.path() / "descriptors");
  EXPECT_EQ(read_file(dir.path() / "streams"), "/dev/null\n/dev/null\n/dev/null\n");
}

}  // namespace
}  // namespace quorvane_downloader::platform
