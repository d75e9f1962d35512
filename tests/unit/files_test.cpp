/*
 * Exercises the life of a TemporaryFile on a real file system, from creation through writing to
 * publication or deletion. Each test works in its own TempDir, so entries() can compare the
 * complete directory listing and expose a leftover temporary file. Publication takes one of two
 * routes: publish_replacing swaps out an existing file, while publish_no_replace refuses an
 * occupied destination. Both are called on a moved object, which the tests do not use again.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "temp_dir.h"
#include "files.h"

namespace quorvane_downloader::platform {
namespace {

using testing::read_file;
using testing::write_file;
using testing::entries;

namespace fs = std::filesystem;
using quorvane_downloader::testing::TempDir;

// Uses EXPECT because gtest's ASSERT macros return without a value and so don't compile in a
// function that returns one. The std::move is needed because `*file` is an lvalue, which a plain
// return would try to copy.
TemporaryFile make_temporary(const fs::path& dir, const std::string& content) {
  auto file = TemporaryFile::create_in(dir);
  EXPECT_TRUE(file.has_value());
  EXPECT_TRUE(file->write(content).has_value());
  return std::move(*file);
}

TEST(TemporaryFile, IsCreatedOwnerOnlyWithRandomNameAndDeletedWhenDropped) {
  TempDir dir;
  // Declared outside the block so that the paths outlive the two objects whose destructors should
  // delete the files.
  fs::path first_path, second_path;
  {
    auto first = TemporaryFile::create_in(dir.path());
    auto second = TemporaryFile::create_in(dir.path());
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    first_path = first->path();
    second_path = second->path();
    EXPECT_NE(first_path, second_path);
    EXPECT_EQ(first_path.parent_path(), dir.path());
    EXPECT_TRUE(std::regex_match(first_path.filename().string(), std::regex(R"(\.tmp[A-Za-z0-9]{6})")));
    struct stat info {};
    ASSERT_EQ(::stat(first_path.c_str(), &info), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky: a regular file's
    // 0100600 becomes 0600, and a stray special bit would fail the comparison.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(first->write("partial").has_value());
  }
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_FALSE(fs::exists(second_path));
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(TemporaryFile, CreationFailureCarriesTheOperatingSystemError) {
  TempDir dir;
  auto file = TemporaryFile::create_in(dir.path() / "missing");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), std::errc::no_such_file_or_directory);
}

TEST(TemporaryFile, PublishReplacingPutsTheContentInPlaceOfTheOldFile) {
  TempDir dir;
  fs::path target = dir.path() / "state.json";
  write_file(target, "old");
  TemporaryFile file = make_temporary(dir.path(), "new content");
  ASSERT_TRUE(file.sync().has_value());
  ASSERT_TRUE(std::move(file).publish_replacing(target).has_value());
  EXPECT_EQ(read_file(target), "new content");
  // An exact listing: the target is there and the temporary name is gone.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(TemporaryFile, FailedPublishReplacingDeletesTheTemporaryFileAndKeepsTheTarget) {
  TempDir dir;
  fs::path target = dir.path() / "taken";
  // A directory at the target makes the replacement fail, since a regular file cannot be renamed
  // over a directory.
  fs::create_directory(target);
  write_file(target / "inside", "kept");
  TemporaryFile file = make_temporary(dir.path(), "new");
  auto published = std::move(file).publish_replacing(target);
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error(), std::errc::is_a_directory);
  // `file` is still in scope here, so the missing temporary entry shows that the failed call
  // cleaned up itself, without waiting for the end of the test.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(read_file(target / "inside"), "kept");
}

TEST(TemporaryFile, PublishNoReplaceCreatesTheDestination) {
  TempDir dir;
  TemporaryFile file = make_temporary(dir.path(), "%PDF-1.7");
  ASSERT_TRUE(std::move(file).publish_no_replace(dir.path() / "invoice.pdf").has_value());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"invoice.pdf"});
  EXPECT_EQ(read_file(dir.path() / "invoice.pdf"), "%PDF-1.7");
}

TEST(TemporaryFile, PublishNoReplaceReportsAnythingAtTheDestinationAndLeavesItAlone) {
  enum class Occupant { File, Directory, DanglingLink };
  for (Occupant occupant : {Occupant::File, Occupant::Directory, Occupant::DanglingLink}) {
    TempDir dir;
    fs::path destination = dir.path() / "invoice.pdf";
    switch (occupant) {
      case Occupant::File: write_file(destination, "existing"); break;
      case Occupant::Directory: fs::create_directory(destination); break;
      // An existence check that follows links would call this destination free, yet the link
      // itself occupies the name.
      case Occupant::DanglingLink: fs::create_symlink(dir.path() / "nowhere", destination); break;
    }
    TemporaryFile file = make_temporary(dir.path(), "%PDF-new");
    auto published = std::move(file).publish_no_replace(destination);
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error().kind, NoReplaceError::Kind::DestinationExists);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"invoice.pdf"});
    if (occupant == Occupant::File) {
      EXPECT_EQ(read_file(destination), "existing");
    }
    if (occupant == Occupant::DanglingLink) {
      // Nothing may have been written through the link to the path it points at.
      EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
    }
  }
}

TEST(TemporaryFile, PublishNoReplaceTellsOtherFailuresApart) {
  TempDir dir;
  TemporaryFile file = make_temporary(dir.path(), "%PDF-new");
  auto published = std::move(file).publish_no_replace(dir.path() / "missing" / "invoice.pdf");
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().kind, NoReplaceError::Kind::Failed);
  // The parent directory is absent, so the destination is not occupied; the kind must say Failed
  // and the cause keeps the system's reason.
  EXPECT_EQ(published.error().cause, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(entries(dir.path()).empty());
}

}  // namespace
}  // namespace quorvane_downloader::platform
