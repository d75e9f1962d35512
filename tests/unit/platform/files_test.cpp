/*
 * Runs the file functions against real temporary folders and checks the outcome from outside, by
 * stat, listings and re-read content. At the centre is the life of a temporary file: created named
 * or unnamed, written, then either dropped, which deletes it, or moved into a publish or commit
 * call, which puts it in place or fails and leaves no trace of it. Helpers fix what would else be
 * chance: planned names force collisions, a watch records or fails syncs, scoped objects set umask
 * and language. Later tests put links, pipes and folders where a plain file is expected.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
#include "sync_watch.h"
#include "process_settings.h"
#include "scoped_language.h"
#include "temporary_names.h"

namespace quorvane_downloader::platform {
namespace {

using testing::read_file;
using testing::write_file;
using testing::entries;
using testing::mode_of;
using testing::PlannedTemporaryNames;
using testing::ScopedUmask;

namespace fs = std::filesystem;
using quorvane_downloader::testing::TempDir;

// Ownership moves to the caller. The local object is destroyed on return, and since dropping a
// temporary file deletes it, the moved-from one must no longer own anything or the later publish
// would find no file.
TemporaryFile make_temporary(const fs::path& dir, const std::string& content) {
  auto file = TemporaryFile::create_in(dir);
  EXPECT_TRUE(file.has_value());
  EXPECT_TRUE(file->write(content).has_value());
  return std::move(*file);
}

TEST(TemporaryFile, IsCreatedOwnerOnlyWithRandomNameAndDeletedWhenDropped) {
  TempDir dir;
  // Declared outside the block so the paths can still be checked once the two objects are gone.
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
    // The name is ".tmp" plus exactly six ASCII letters or digits. The stale-file cleanup
    // recognises leftovers by this same form, so the two have to change together.
    EXPECT_TRUE(std::regex_match(first_path.filename().string(), std::regex(R"(\.tmp[A-Za-z0-9]{6})")));
    struct stat info {};
    ASSERT_EQ(::stat(first_path.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and keeps the permissions with the setuid,
    // setgid and sticky bits.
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
  // Comparing with std::errc goes through the error condition, so the test does not depend on
  // which category the code carries.
  EXPECT_EQ(file.error(), std::errc::no_such_file_or_directory);
}

TEST(TemporaryFile, PublishReplacingPutsTheContentInPlaceOfTheOldFile) {
  TempDir dir;
  fs::path target = dir.path() / "state.json";
  write_file(target, "old");
  // The temporary file lives in the target's own folder, because a rename works only within one
  // file system.
  TemporaryFile file = make_temporary(dir.path(), "new content");
  ASSERT_TRUE(file.sync().has_value());
  // Publishing is called on an rvalue: it uses the object up, and the variable is not to be used
  // afterwards.
  ASSERT_TRUE(std::move(file).publish_replacing(target).has_value());
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mode is that of the temporary file, not of the old one: the target is replaced by a new
  // file rather than rewritten.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(TemporaryFile, FailedPublishReplacingDeletesTheTemporaryFileAndKeepsTheTarget) {
  TempDir dir;
  fs::path target = dir.path() / "taken";
  // A file cannot be renamed over a folder, whoever runs the test. Missing permissions would not
  // do as a cause of failure, since root ignores them.
  fs::create_directory(target);
  write_file(target / "inside", "kept");
  TemporaryFile file = make_temporary(dir.path(), "new");
  auto published = std::move(file).publish_replacing(target);
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error(), std::errc::is_a_directory);
  // The temporary name is gone after the failure too, so the caller has nothing to clean up.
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
  // The dangling link is the telling case: a check that follows links would find nothing there and
  // take the name for free.
  for (Occupant occupant : {Occupant::File, Occupant::Directory, Occupant::DanglingLink}) {
    TempDir dir;
    fs::path destination = dir.path() / "invoice.pdf";
    switch (occupant) {
      case Occupant::File: write_file(destination, "existing"); break;
      case Occupant::Directory: fs::create_directory(destination); break;
      case Occupant::DanglingLink: fs::create_symlink(dir.path() / "nowhere", destination); break;
    }
    TemporaryFile file = make_temporary(dir.path(), "%PDF-new");
    auto published = std::move(file).publish_no_replace(destination);
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error().kind, NoReplaceError::Kind::DestinationExists);
    // A single entry means the temporary file was deleted although publishing failed.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"invoice.pdf"});
    if (occupant == Occupant::File) {
      EXPECT_EQ(read_file(destination), "existing");
    }
    if (occupant == Occupant::DanglingLink) {
      // Nothing may be created through the link at the place it points to.
      EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
    }
  }
}

TEST(TemporaryFile, PublishNoReplaceTellsOtherFailuresApart) {
  TempDir dir;
  TemporaryFile file = make_temporary(dir.path(), "%PDF-new");
  auto published = std::move(file).publish_no_replace(dir.path() / "missing" / "invoice.pdf");
  ASSERT_FALSE(published.has_value());
  // A missing parent folder is not the same as an occupied destination, so it comes back as Failed
  // with the system's error in cause.
  EXPECT_EQ(published.error().kind, NoReplaceError::Kind::Failed);
  EXPECT_EQ(published.error().cause, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(entries(dir.path()).empty());
}

enum class Form { Named, Unnamed };

// Lets one test body run over both ways of creating the file, since commit has to give the same
// result for either.
std::expected<TemporaryFile, std::error_code> create(Form form, const fs::path& dir) {
  return form == Form::Named ? TemporaryFile::create_in(dir) : TemporaryFile::create_unnamed_in(dir);
}

TEST(TemporaryFile, AnUnnamedFileLeavesNoNameBehindUntilItIsPublished) {
  TempDir dir;
  {
    auto file = TemporaryFile::create_unnamed_in(dir.path());
    ASSERT_TRUE(file.has_value());
    EXPECT_FALSE(file->named()) << "the file system of the test folder has no O_TMPFILE";
    EXPECT_EQ(file->path().parent_path(), dir.path());
    // The file has no directory entry yet, but path() already gives a reserved name of the usual
    // form. A replacing commit may need it for a moment, and a leftover under it would still be
    // recognised as ours.
    EXPECT_TRUE(is_temporary_file_name(file->path().filename().string()));
    ASSERT_TRUE(file->write("partial").has_value());
    // The written data is reachable only through the open descriptor, so the folder still looks
    // empty.
    EXPECT_TRUE(entries(dir.path()).empty());
  }
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(TemporaryFile, CommitSyncsTheDataThenPublishesThenSyncsTheFolder) {
  for (Form form : {Form::Named, Form::Unnamed}) {
    for (Placement placement : {Placement::NoReplace, Placement::Replace}) {
      SCOPED_TRACE(::testing::Message() << (form == Form::Named ? "named " : "unnamed ")
                                        << (placement == Placement::Replace ? "replacing" : "no-replace"));
      TempDir dir;
      const fs::path destination = dir.path() / "final";
      if (placement == Placement::Replace) write_file(destination, "old");
      // What the watch is expected to report for the destination at the first sync: the old
      // content, or "nothing" where no file stands there yet.
      const std::string before = placement == Placement::Replace ? "old" : "nothing";
      auto file = create(form, dir.path());
      ASSERT_TRUE(file.has_value());
      ASSERT_TRUE(file->write("new").has_value());

      // Set up after the write and right before commit, whose syncs are the subject. Two are
      // expected in this order: the file while the destination still has its earlier state, then
      // the folder once "new" is in place. The other order could leave a name after a crash whose
      // data never reached the disk.
      testing::SyncWatch watch(destination, testing::SyncWatch::Fail::Nothing);
      auto committed = std::move(*file).commit(destination, placement);
      ASSERT_TRUE(committed.has_value());
      EXPECT_FALSE(committed->folder_sync_error);
      // The data is synced while the old name still stands, the folder once the new one does.
      EXPECT_EQ(watch.syncs(), (std::vector<testing::SeenSync>{{false, before}, {true, "new"}}));
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"final"});
      struct stat info {};
      ASSERT_EQ(::stat(destination.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
  }
}

TEST(TemporaryFile, AFailedDataSyncPublishesNothingAndAFailedFolderSyncStillPublishes) {
  for (Form form : {Form::Named, Form::Unnamed}) {
    for (Placement placement : {Placement::NoReplace, Placement::Replace}) {
      SCOPED_TRACE(::testing::Message() << (form == Form::Named ? "named " : "unnamed ")
                                        << (placement == Placement::Replace ? "replacing" : "no-replace"));
      TempDir dir;
      const fs::path destination = dir.path() / "final";
      if (placement == Placement::Replace) write_file(destination, "old");
      // Either empty or just "final"; a commit that fails before publishing must bring the folder
      // back to exactly this.
      const std::vector<std::string> names_before = entries(dir.path());
      {
        // The block ends the first watch and the failed file before the second round sets up its
        // own.
        auto file = create(form, dir.path());
        ASSERT_TRUE(file->write("new").has_value());
        testing::SyncWatch watch(destination, testing::SyncWatch::Fail::FileSync);
        auto committed = std::move(*file).commit(destination, placement);
        ASSERT_FALSE(committed.has_value());
        EXPECT_EQ(committed.error().step, CommitError::Step::WriteFile);
        EXPECT_EQ(committed.error().cause, std::errc::io_error);
        // One sync only: once the file sync has failed, nothing is published and there is no
        // folder change to sync.
        EXPECT_EQ(watch.syncs().size(), 1u);
      }
      EXPECT_EQ(entries(dir.path()), names_before);
      if (placement == Placement::Replace) {
        EXPECT_EQ(read_file(destination), "old");
      }

      auto file = create(form, dir.path());
      ASSERT_TRUE(file->write("new").has_value());
      testing::SyncWatch watch(destination, testing::SyncWatch::Fail::FolderSync);
      auto committed = std::move(*file).commit(destination, placement);
      // By the time the folder is synced the new name already stands, so commit counts as done and
      // hands the sync error along in its result instead of failing.
      ASSERT_TRUE(committed.has_value());
      EXPECT_EQ(committed->folder_sync_error, std::errc::io_error);
      EXPECT_EQ(read_file(destination), "new");
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"final"});
    }
  }
}

TEST(TemporaryFile, ANoReplaceCommitOfAnUnnamedFileLeavesWhatIsThere) {
  TempDir dir;
  const fs::path destination = dir.path() / "invoice.pdf";
  write_file(destination, "existing");
  auto file = TemporaryFile::create_unnamed_in(dir.path());
  ASSERT_TRUE(file->write("%PDF-new").has_value());
  auto committed = std::move(*file).commit(destination, Placement::NoReplace);
  ASSERT_FALSE(committed.has_value());
  // An occupied destination is told apart from a write failure by the step, as publish_no_replace
  // does with its kind.
  EXPECT_EQ(committed.error().step, CommitError::Step::DestinationExists);
  EXPECT_EQ(read_file(destination), "existing");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"invoice.pdf"});
}

// What someone may have put where a file of ours is about to be created: their
// own file, or a link that would lead our bytes into a file elsewhere or make one there.
enum class Planted { File, LinkToAFile, DanglingLink };

// Callers write a file named "victim" into the outside folder first: one kind of link points at
// it, and expect_untouched reads it for every kind.
struct PlantedThing {
  fs::path outside;  // the folder the links point into
  void plant(Planted planted, const fs::path& at) const {
    switch (planted) {
      case Planted::File:
        // Content and mode both differ from what the tests write themselves ("new", 0600), so
        // overwriting the file or changing its mode would show.
        write_file(at, "planted");
        fs::permissions(at, fs::perms(0644));
        break;
      case Planted::LinkToAFile: fs::create_symlink(outside / "victim", at); break;
      case Planted::DanglingLink: fs::create_symlink(outside / "made through the link", at); break;
    }
  }
  // Everything is as it was planted: not opened for writing, not followed.
  void expect_untouched(Planted planted, const fs::path& at) const {
    switch (planted) {
      case Planted::File:
        EXPECT_EQ(read_file(at), "planted");
        EXPECT_EQ(mode_of(at), "0644");
        break;
      case Planted::LinkToAFile:
      // is_symlink looks at the link itself, so this holds for a dangling link as well.
      case Planted::DanglingLink: EXPECT_TRUE(fs::is_symlink(at)); break;
    }
    // These two checks cover both kinds of link: writing through the first would change "victim",
    // and creating through the second would add an entry to the folder.
    EXPECT_EQ(read_file(outside / "victim"), "victim");
    EXPECT_EQ(entries(outside), std::vector<std::string>{"victim"});
  }
};

const char* describe(Planted planted) {
  switch (planted) {
    case Planted::File: return "a file";
    case Planted::LinkToAFile: return "a link to a file";
    case Planted::DanglingLink: return "a dangling link";
  }
  // Reached only for a value outside the enumerators; the switch handles each of them.
  return "";
}

TEST(TemporaryFile, ANamedFileIsCreatedAnewBesideWhateverStandsAtItsName) {
  // A umask of 022 takes nothing away from 0600 but would leave 0644 of a file created with 0666,
  // so the owner-only mode checked below has to come from the creation itself.
  ScopedUmask umask(022);
  // Unnamed refused: where the file system has no unnamed files, the same named form.
  for (Form form : {Form::Named, Form::Unnamed}) {
    for (Planted planted : {Planted::File, Planted::LinkToAFile, Planted::DanglingLink}) {
      SCOPED_TRACE(::testing::Message() << (form == Form::Named ? "named, " : "unnamed refused, ") << describe(planted));
      TempDir dir;
      const PlantedThing thing{dir.path() / "outside"};
      write_file(thing.outside / "victim", "victim");
      thing.plant(planted, dir.path() / ".tmpTaken1");
      // The first name drawn collides with the planted thing and the second is free. Creation has
      // to see the collision, leave that name alone and try again; reusing or clearing it would
      // break expect_untouched below.
      PlannedTemporaryNames names({"Taken1", "Fresh1"}, PlannedTemporaryNames::Form::Named);

      auto file = create(form, dir.path());
      ASSERT_TRUE(file.has_value()) << file.error().message();
      EXPECT_TRUE(file->named());
      EXPECT_EQ(file->path(), dir.path() / ".tmpFresh1");
      EXPECT_EQ(mode_of(dir.path() / ".tmpFresh1"), "0600");
      ASSERT_TRUE(file->write("new").has_value());
      ASSERT_TRUE(std::move(*file).commit(dir.path() / "final", Placement::NoReplace).has_value());
      EXPECT_EQ(read_file(dir.path() / "final"), "new");
      EXPECT_EQ(mode_of(dir.path() / "final"), "0600");
      thing.expect_untouched(planted, dir.path() / ".tmpTaken1");
      // ".tmpFresh1" is missing from the list because commit moved the file to "final"; only the
      // planted thing keeps a temporary name.
      EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".tmpTaken1", "final", "outside"}));
    }
  }
}

// An unnamed file that replaces another is linked in under its reserved name for
// the moment of the rename: a name taken meanwhile is passed over, never replaced.
TEST(TemporaryFile, AReplacingCommitOfAnUnnamedFileGoesRoundWhateverTookItsReservedName) {
  for (Planted planted : {Planted::File, Planted::LinkToAFile, Planted::DanglingLink}) {
    SCOPED_TRACE(describe(planted));
    TempDir dir;
    const PlantedThing thing{dir.path() / "outside"};
    write_file(thing.outside / "victim", "victim");
    write_file(dir.path() / "final", "old");
    // Unnamed files stay allowed here, in contrast to the test above, so ".tmpTaken1" is at first
    // only reserved and does not exist in the folder.
    PlannedTemporaryNames names({"Taken1", "Fresh1"}, PlannedTemporaryNames::Form::AsTheFileSystemAllows);
    auto file = TemporaryFile::create_unnamed_in(dir.path());
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_FALSE(file->named()) << "the file system of the test folder has no O_TMPFILE";
    EXPECT_EQ(file->path(), dir.path() / ".tmpTaken1");
    // Planted after creation and before commit, the gap in which someone else could take the
    // reserved name.
    thing.plant(planted, dir.path() / ".tmpTaken1");
    ASSERT_TRUE(file->write("new").has_value());

    auto committed = std::move(*file).commit(dir.path() / "final", Placement::Replace);
    ASSERT_TRUE(committed.has_value()) << committed.error().cause.message();
    EXPECT_EQ(read_file(dir.path() / "final"), "new");
    thing.expect_untouched(planted, dir.path() / ".tmpTaken1");
    // The commit went by way of another name, and the rename to "final" used that one up, so no
    // second temporary entry remains.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".tmpTaken1", "final", "outside"}));
  }
}

// The program starts other programs (and its libraries may) while these files are
// open: a lock passed on would outlive the run, and no child is to write our files.
TEST(Descriptors, EveryFileOpenedIsClosedOnExec) {
  TempDir dir;
  // Expects exactly one open descriptor below the folder. Each subject therefore lives in its own
  // block or loop round and is closed before the next is opened; one that stayed open would make
  // the count two.
  auto expect_one_closed_on_exec = [&](const char* what) {
    SCOPED_TRACE(what);
    const auto open = testing::descriptors_open_in(dir.path());
    ASSERT_EQ(open.size(), 1u);
    EXPECT_TRUE(open[0].closed_on_exec) << open[0].target;
  };
  for (Form form : {Form::Named, Form::Unnamed}) {
    auto file = create(form, dir.path());
    ASSERT_TRUE(file.has_value());
    expect_one_closed_on_exec(form == Form::Named ? "named temporary file" : "unnamed temporary file");
  }
  {
    // No names are planned, since only the refusal of unnamed files matters here: the fallback
    // opens its file in another way and needs the flag as well.
    PlannedTemporaryNames names({}, PlannedTemporaryNames::Form::Named);
    auto file = TemporaryFile::create_unnamed_in(dir.path());
    ASSERT_TRUE(file.has_value());
    expect_one_closed_on_exec("temporary file where unnamed ones are refused");
  }
  {
    auto lock = lock_file_exclusively(dir.path() / "instance.lock");
    ASSERT_TRUE(lock.has_value());
    expect_one_closed_on_exec("instance lock");
  }
  {
    // Creates app.log, which the next block opens for reading, so the two blocks cannot change
    // places.
    auto log = open_for_appending(dir.path() / "app.log", IfMissing::Create);
    ASSERT_TRUE(log.has_value());
    expect_one_closed_on_exec("appended file");
  }
  {
    auto read = open_regular_file(dir.path() / "app.log", FinalLink::DoNotFollow);
    ASSERT_TRUE(read.has_value());
    expect_one_closed_on_exec("file opened for reading");
  }
}

TEST(AppendingFile, IsOpenedOnlyAtItsOwnNameAndCreatedAsTheUmaskAllows) {
  ScopedUmask umask(027);
  TempDir dir;
  const fs::path path = dir.path() / "app.log";
  // Fail has to come first, while the file does not exist yet; the Create round then makes it.
  for (IfMissing missing : {IfMissing::Fail, IfMissing::Create}) {
    SCOPED_TRACE(missing == IfMissing::Create ? "create" : "do not create");
    auto opened = open_for_appending(path, missing);
    if (missing == IfMissing::Fail) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), std::errc::no_such_file_or_directory);
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    ASSERT_TRUE(write_all(opened->get(), "one\n").has_value());
  }
  // 0666 without the bits of 027 is 0640, so the log follows the umask, unlike the temporary and
  // lock files with their fixed 0600.
  EXPECT_EQ(mode_of(path), "0640");
  // With the file in place IfMissing::Fail opens it as well, and "two" has to land behind "one":
  // opening must neither truncate nor start at the beginning.
  auto again = open_for_appending(path, IfMissing::Fail);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(write_all(again->get(), "two\n").has_value());
  EXPECT_EQ(read_file(path), "one\ntwo\n");

  // A link at the name leads nowhere: else the lines, outside text among them, go
  // into whatever file it names, or make one where it points.
  const PlantedThing thing{dir.path() / "outside"};
  write_file(thing.outside / "victim", "victim");
  for (Planted planted : {Planted::LinkToAFile, Planted::DanglingLink}) {
    for (IfMissing missing : {IfMissing::Fail, IfMissing::Create}) {
      SCOPED_TRACE(::testing::Message() << describe(planted) << (missing == IfMissing::Create ? ", create" : ""));
      const fs::path link = dir.path() / "linked.log";
      // Removes the link of the previous round and not what it points to; in the first round there
      // is nothing to remove, which is no error.
      fs::remove(link);
      thing.plant(planted, link);
      auto opened = open_for_appending(link, missing);
      ASSERT_FALSE(opened.has_value());
      // This is ELOOP, which open reports when told not to follow a link at the last part of the
      // path. It comes back for both kinds of link, with and without creation.
      EXPECT_EQ(opened.error(), std::errc::too_many_symbolic_link_levels);
      thing.expect_untouched(planted, link);
    }
  }
}

TEST(TemporaryFile, ComparesItsBytesOnlyWithARegularFile) {
  TempDir dir;
  auto file = TemporaryFile::create_unnamed_in(dir.path());
  ASSERT_TRUE(file->write("%PDF-same").has_value());
  write_file(dir.path() / "same", "%PDF-same");
  // Has the same nine-byte length as the file it is compared with, so only its content can tell
  // them apart; "longer" instead begins with the same bytes and differs in size.
  write_file(dir.path() / "other", "%PDF-othr");
  write_file(dir.path() / "longer", "%PDF-same and more");
  fs::create_symlink(dir.path() / "same", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  // The result holds a bool or an error, and comparing it with a bool is true only if it holds
  // that value. An error would therefore fail here and in the false cases below.
  EXPECT_EQ(file->same_contents_as(dir.path() / "same"), true);
  for (const char* name : {"other", "longer", "link", "pipe"}) {
    // A pipe without a writer would hold a blocking open for ever.
    EXPECT_EQ(file->same_contents_as(dir.path() / name), false) << name;
  }
  // A missing file is an error and not "different", so a caller can tell the two apart.
  auto missing = file->same_contents_as(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  // A file of the same size that parts from this one only near its end, well past
  // the first block read: taking it for the same would record an invoice whose
  // file is not what the portal served, and drop the fresh copy.
  const std::string large(1 << 20, 'x');
  auto large_file = TemporaryFile::create_unnamed_in(dir.path());
  ASSERT_TRUE(large_file->write(large).has_value());
  write_file(dir.path() / "large same", large);
  // 1 << 20 is 1,048,576 bytes, and only the very last one differs.
  write_file(dir.path() / "large other", large.substr(0, large.size() - 1) + "y");
  EXPECT_EQ(large_file->same_contents_as(dir.path() / "large same"), true);
  EXPECT_EQ(large_file->same_contents_as(dir.path() / "large other"), false);
}

TEST(RegularFile, OnlyARegularFileIsOpenedForReading) {
  TempDir dir;
  write_file(dir.path() / "file", "text");
  fs::create_symlink(dir.path() / "file", dir.path() / "link");
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  // The expected side holds either the text or an error condition, so one table covers success and
  // failure.
  struct Case {
    const char* name;
    FinalLink link;
    std::expected<std::string, std::error_condition> expected;
  };
  const Case cases[] = {
      {"file", FinalLink::DoNotFollow, "text"},
      {"link", FinalLink::Follow, "text"},
      {"link", FinalLink::DoNotFollow, std::unexpected(std::errc::too_many_symbolic_link_levels)},
      {"folder", FinalLink::Follow, std::unexpected(not_a_regular_file().default_error_condition())},
      {"pipe", FinalLink::Follow, std::unexpected(not_a_regular_file().default_error_condition())},
      {"missing", FinalLink::Follow, std::unexpected(std::errc::no_such_file_or_directory)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pipe has no writer, so an open that waits for one would hang the test instead of failing
    // it.
    auto read = read_regular_file(dir.path() / c.name, c.link);
    if (c.expected) {
      EXPECT_EQ(read, *c.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.expected.error()) << read.error().message();
    }
  }
}

TEST(StaleTemporaryFiles, OnlyTheProgramsOwnRegularFilesOfTheExactNameGo) {
  TempDir dir;
  // Only the first two names fit. The others each miss the form in one way: no temporary name at
  // all, five or seven characters instead of six, a hyphen, an underscore, or something before
  // ".tmp".
  for (const char* name : {".tmpAbC123", ".tmp000000", "state.json", ".tmpAbC12", ".tmpAbC1234", ".tmpAb-123", ".tmp_bC123",
                           "x.tmpAbC123"}) {
    write_file(dir.path() / name, "x");
  }
  // These three have proper names with six letters or digits, so only their type, a folder, a link
  // and a pipe, can save them.
  fs::create_directory(dir.path() / ".tmpFolder");
  fs::create_symlink(dir.path() / "state.json", dir.path() / ".tmpLinkXy");
  ASSERT_EQ(::mkfifo((dir.path() / ".tmpPipe12").c_str(), 0600), 0);
  std::vector<std::string> kept{"state.json", ".tmpAbC12", ".tmpAbC1234", ".tmpAb-123", ".tmp_bC123", "x.tmpAbC123",
                                ".tmpFolder", ".tmpLinkXy", ".tmpPipe12"};
  if (::geteuid() == 0) {
    // Only the superuser can give a file away; someone else's file is not ours to remove.
    write_file(dir.path() / ".tmpOthers", "x");
    ASSERT_EQ(::chown((dir.path() / ".tmpOthers").c_str(), 4242, 4242), 0);
    kept.push_back(".tmpOthers");
  }
  // Sorted to match the order in which entries lists the folder.
  std::sort(kept.begin(), kept.end());

  // The two removed are .tmpAbC123 and .tmp000000.
  EXPECT_EQ(remove_stale_temporary_files(dir.path()), 2u);
  EXPECT_EQ(entries(dir.path()), kept);
  // A folder that does not exist counts as nothing to remove, not as a failure.
  EXPECT_EQ(remove_stale_temporary_files(dir.path() / "missing"), 0u);
}

TEST(Folders, AreCreatedWithTheirParentsAsTheUmaskAllowsAndNeverOverSomethingElse) {
  ScopedUmask umask(027);
  TempDir dir;
  const fs::path deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(create_directory_with_parents(deep).has_value());
  for (const fs::path& folder : {dir.path() / "a", dir.path() / "a" / "b", deep}) {
    // 0777 without the bits of 027 is 0750, and the parents made on the way get the same mode as
    // the last folder.
    EXPECT_EQ(mode_of(folder), "0750") << folder;
  }
  // What is already there, or a link to it, is fine.
  EXPECT_TRUE(create_directory_with_parents(deep).has_value());
  fs::create_directory_symlink(deep, dir.path() / "link");
  EXPECT_TRUE(create_directory_with_parents(dir.path() / "link").has_value());

  write_file(dir.path() / "file", "x");
  // For "file" itself a bare mkdir would report that the name exists. The function has to say
  // not_a_directory in both cases, since a file stands where a folder is needed.
  for (const fs::path& blocked : {dir.path() / "file", dir.path() / "file" / "below"}) {
    auto created = create_directory_with_parents(blocked);
    ASSERT_FALSE(created.has_value()) << blocked;
    EXPECT_EQ(created.error(), std::errc::not_a_directory) << blocked;
  }
  EXPECT_EQ(read_file(dir.path() / "file"), "x");
}

TEST(Folders, AreListedByNameWithoutTheDotsAndLookedAtThroughALink) {
  TempDir dir;
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  write_file(folder / "file", "x");
  fs::create_directory(folder / "inner");
  // A link without a target is still an entry, so listing must name it without trying to look
  // behind it.
  fs::create_symlink(dir.path() / "nowhere", folder / "dangling");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(folder, dir.path() / "link");
  const std::vector<std::string> names{"dangling", "file", "inner", "pipe"};
  for (const fs::path& listed : {folder, dir.path() / "link"}) {
    auto got = list_directory(listed);
    ASSERT_TRUE(got.has_value()) << listed << ": " << got.error().message();
    // Directory entries come in no fixed order.
    std::sort(got->begin(), got->end());
    EXPECT_EQ(*got, names) << listed;
  }
  auto empty = list_directory(folder / "inner");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Listing follows a link, so the dangling one fails like a missing folder.
  const struct {
    const char* name;
    std::errc error;
  } refused[] = {{"missing", std::errc::no_such_file_or_directory}, {"file", std::errc::not_a_directory},
                 {"dangling", std::errc::no_such_file_or_directory}};
  for (const auto& c : refused) {
    auto got = list_directory(folder / c.name);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }

  const struct {
    fs::path path;
    bool folder;
  } kinds[] = {
      {folder / "inner", true},   {dir.path() / "link", true}, {folder / "file", false},
      {folder / "pipe", false},   {folder / "dangling", false}, {folder / "missing", false},
  };
  // A missing path or a dangling link is a plain "no" and not an error; comparing with a bool
  // would fail if an error came back.
  for (const auto& c : kinds) EXPECT_EQ(directory_exists(c.path), c.folder) << c.path;
  // A path that leads through a file cannot be looked up at all, and this is reported as an error
  // instead of "no".
  auto below = directory_exists(folder / "file" / "below");
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error(), std::errc::not_a_directory);
}

TEST(Folders, RemovingTakesAFileOrALinkItselfNeverAFolder) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  write_file(dir.path() / "target", "x");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  fs::create_directory(dir.path() / "folder");
  // A name that is already gone counts as removed, so callers need no check beforehand.
  for (const char* name : {"file", "link", "missing"}) {
    EXPECT_TRUE(remove_file(dir.path() / name).has_value()) << name;
  }
  // Linux refuses to unlink a folder with this error, even an empty one like this.
  auto folder = remove_file(dir.path() / "folder");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
  auto below = remove_file(dir.path() / "target" / "below");
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error(), std::errc::not_a_directory);
  // "target" is still there although the link to it was removed, so the link itself was taken and
  // not followed.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"folder", "target"}));
}

TEST(ExclusiveLock, IsHeldUntilItsDescriptorGoes) {
  TempDir dir;
  const fs::path path = dir.path() / "instance.lock";
  {
    auto first = lock_file_exclusively(path);
    ASSERT_TRUE(first.has_value());
    // A second open file description conflicts as a second process would.
    auto second = lock_file_exclusively(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, LockError::Kind::HeldElsewhere);
  }
  // The first lock went with the end of the block, so the same path can be locked again.
  EXPECT_TRUE(lock_file_exclusively(path).has_value());

  // Something that is no lock file is a failure, not another copy.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");
  // A link is never followed: else whoever placed it would have the program create
  // and lock a file of their choosing (the dangling link) or any file it may open.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "dangling link");
  // Points to the lock file, which nobody holds at this moment, so the link is the only reason
  // left to refuse it.
  fs::create_symlink(path, dir.path() / "link to a file");
  for (const char* name : {"pipe", "folder", "missing/instance.lock", "dangling link", "link to a file"}) {
    auto locked = lock_file_exclusively(dir.path() / name);
    ASSERT_FALSE(locked.has_value()) << name;
    // Failed and not HeldElsewhere: otherwise a wrong path would look like another running copy.
    EXPECT_EQ(locked.error().kind, LockError::Kind::Failed) << name;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(ExclusiveLock, IsCreatedOwnerOnlyAndLeavesAnExistingFileAsItWas) {
  // With this umask a file created with 0666 would end up as 0644, so 0600 below shows that the
  // lock asks for owner-only access itself.
  ScopedUmask umask(022);
  TempDir dir;
  const fs::path path = dir.path() / "instance.lock";
  EXPECT_TRUE(lock_file_exclusively(path).has_value());
  EXPECT_EQ(mode_of(path), "0600");
  // Locking writes nothing into the file, no process number for instance, so its content cannot
  // serve to find the holder.
  EXPECT_EQ(read_file(path), "");

  // An existing file is opened as it is: truncating it would lose the text, and setting the mode
  // again would turn 0644 into 0600.
  write_file(path, "whatever was there");
  fs::permissions(path, fs::perms(0644));
  EXPECT_TRUE(lock_file_exclusively(path).has_value());
  EXPECT_EQ(read_file(path), "whatever was there");
  EXPECT_EQ(mode_of(path), "0644");
}

TEST(OsErrorText, NamesTheErrorAndSaysWhatItMeans) {
  // The form is the symbolic errno name, a colon and the English text. The next case carries the
  // generic category instead of the system one and has to come out in the same form.
  EXPECT_EQ(describe_os_error(std::error_code(ENOSPC, std::system_category())), "ENOSPC: No space left on device");
  EXPECT_EQ(describe_os_error(std::make_error_code(std::errc::file_too_large)), "EFBIG: File too large");
  // This code is no errno value, so a description of its kind stands where the E name would.
  EXPECT_EQ(describe_os_error(not_a_regular_file()), "file type: not a regular file");
}

// The log is read by support: its error texts stay English whatever language
// the user reads, and the C library's own texts follow that language.
TEST(OsErrorText, IsEnglishWhateverTheUsersLanguage) {
  ASSERT_TRUE(testing::locale_installed(testing::kGermanLocale)) << testing::kGermanLocaleMissing;
  // The language holds as long as this object lives, here to the end of the test.
  testing::ScopedMessageLanguage german(testing::kGermanDesktop);
  const std::error_code no_space(ENOSPC, std::system_category());
  // Proves that the C library really answers in German now. Without this, the English text
  // expected below could come straight from the library and show nothing.
  ASSERT_NE(no_space.message(), "No space left on device") << "the C library's German texts are not installed";
  EXPECT_EQ(describe_os_error(no_space), "ENOSPC: No space left on device");
  // A number without a symbolic name is given as "errno" with its value, and its text has to be
  // English as well.
  EXPECT_EQ(describe_os_error(std::error_code(9999, std::system_category())), "errno 9999: Unknown error 9999");
}

}  // namespace
}  // namespace quorvane_downloader::platform
