/*
 * Checks how an invoice becomes a file name and year folder, how the downloads entry is read from
 * user-dirs text, and how the data and download folders are found. The naming and parsing tests
 * pass plain values and compare the result, while the folder tests work on a real directory tree
 * inside a TempDir. The discovery tests first point HOME and the XDG variables into such a tree
 * and then ask for the paths. Umask and environment belong to the whole process, so these tests
 * change them through scoped objects and cannot share a process with others running at the same
 * time.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "paths.h"
#include "temp_dir.h"
#include "files.h"
#include "process_settings.h"

namespace quorvane_downloader {
namespace {

using testing::ScopedEnvironment;
using testing::ScopedUmask;

using testing::write_file;

namespace fs = std::filesystem;
using quorvane_downloader::testing::TempDir;

TEST(PathError, MessagesAreTheUsersSentences) {
  using Kind = PathError::Kind;
  // The table is kept by hand: a new Kind is not covered until it gets a row here.
  const std::vector<std::pair<Kind, std::string_view>> cases = {
      {Kind::DataDirectoryUnavailable, "The operating system application data directory is unavailable."},
      {Kind::DownloadsDirectoryUnavailable, "The operating system Downloads directory is unavailable."},
      {Kind::EmptyInvoiceIdentifier, "The invoice identifier is empty."},
      {Kind::InvoiceIdentifierTooLong, "The invoice identifier is too long for a portable filename."},
      {Kind::InvalidInvoiceNumber, "The invoice number is invalid for a portable filename."},
      {Kind::InvoiceNumberTooLong, "The invoice number is too long for a portable filename."},
      {Kind::CreateDownloadDirectory, "Could not create the invoice download directory."},
  };
  for (const auto& [kind, message] : cases) EXPECT_EQ(PathError(kind).message(), message);
}

// The parser gets the text and the home folder as arguments, so no file or variable is involved
// and /home/erika need not exist. The last usable line wins: "second" replaces "first", but a
// later relative value does not discard an earlier good one.
TEST(UserDirsFile, FindsTheDownloadsEntry) {
  const fs::path home = "/home/erika";
  struct Case {
    std::string contents;
    std::optional<fs::path> expected;
  };
  // The rows for a bare "$HOME/" expect the home without a trailing slash, which matters because
  // fs::path compares "/home/erika/" and "/home/erika" as different. The doubled slash needs care
  // too: home / "/srv/x" would drop the home and give "/srv/x". "$HOMEWORK" shows that the
  // variable name must end at a slash or at the closing quote.
  const std::vector<Case> cases = {
      // As xdg-user-dirs-update writes it.
      {"# This file is written by xdg-user-dirs-update\n"
       "# If you want to change or add directories, just edit the line you're\n"
       "\n"
       "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
       "XDG_MUSIC_DIR=\"$HOME/Music\"\n",
       home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/srv/downloads\"", fs::path("/srv/downloads")},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home},
      // A doubled slash after $HOME still means a folder below the home, as in a shell.
      {"XDG_DOWNLOAD_DIR=\"$HOME//srv/x\"\n", home / "srv/x"},
      {"XDG_DOWNLOAD_DIR=\"$HOME//\"\n", home},
      {"  XDG_DOWNLOAD_DIR = \"$HOME/Téléchargements\"  \r\n", home / "Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\" \\$x\"\n", home / "My \"Files\" $x"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/second\"\n", home / "second"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DOWNLOAD_DIR=\"relative\"\n", home / "Downloads"},
      // No usable entry.
      {"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
      {"# XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=x/srv/dl\"\n", std::nullopt},  // a closing quote alone quotes nothing
      {"XDG_DOWNLOAD_DIR=\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEWORK\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIRS=\"/x\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(downloads_directory_from_user_dirs(c.contents, home), c.expected) << c.contents;
  }
}

// Builds an invoice whose id also goes unencoded into the URL query, so the parser must accept ids
// such as "a b~" or "rä1". The URL is built before the id is moved into the result; the other way
// round it would be read after the move.
Invoice invoice(std::string id, int y, unsigned m, unsigned d) {
  auto url = platform::Url::parse("https://portal.example/auftrag_rechnung.htm?j=" + id);
  EXPECT_TRUE(url.has_value());
  return Invoice{std::move(id), *url, Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}};
}

TEST(InvoiceFileName, NumberedNameIsTheOrderDateAndNumberInTheYearFolder) {
  EXPECT_EQ(AppPaths::numbered_invoice_relative_path(invoice("r-1", 2024, 3, 5), "12345-678"),
            fs::path("2024/2024-03-05_12345-678.pdf"));
  // The order year decides the folder, not the day of the download.
  EXPECT_EQ(AppPaths::numbered_invoice_relative_path(invoice("r-1", 2023, 12, 31), "1-2"),
            fs::path("2023/2023-12-31_1-2.pdf"));
  // The folder carries the year as a plain number, "987", while the date in the file name is
  // padded to four digits, "0987". The sweep for stale temporary files depends on the same
  // unpadded folder name.
  EXPECT_EQ(AppPaths::numbered_invoice_relative_path(invoice("r-1", 987, 1, 2), "1-2"),
            fs::path("987/0987-01-02_1-2.pdf"));
}

TEST(InvoiceFileName, NumberMustBeDigitsHyphenDigits) {
  // Digits means ASCII digits: the full-width one in "１-2" is refused. "1/-2" and "../1-2" would
  // otherwise add path components and move the file out of its year folder. An empty number counts
  // as invalid and has no error of its own, unlike an empty identifier.
  for (std::string_view number : {"12345", "-678", "12345-", "1-2-3", "12a-3", "", "-", "１-2", "1 -2", "1/-2",
                                  "12-3.pdf", "../1-2"}) {
    auto path = AppPaths::numbered_invoice_relative_path(invoice("r-1", 2024, 3, 5), number);
    ASSERT_FALSE(path.has_value()) << number;
    EXPECT_EQ(path.error().message(), "The invoice number is invalid for a portable filename.") << number;
  }
}

TEST(InvoiceFileName, NamesUpTo255BytesAreAccepted) {
  const Invoice sample = invoice("r-1", 2024, 3, 5);
  // "2024-03-05_" takes 11 bytes and ".pdf" 4, which leaves 255 - 15 = 240 for the number. One
  // more digit makes 256 and must be refused.
  std::string number = std::string(120, '1') + "-" + std::string(119, '2');  // 240 bytes
  auto path = AppPaths::numbered_invoice_relative_path(sample, number);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->filename().string().size(), 255u);
  path = AppPaths::numbered_invoice_relative_path(sample, number + "2");
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message(), "The invoice number is too long for a portable filename.");

  // The fallback name spends 19 bytes on "2024-03-05_invoice-" and 4 on ".pdf", so 232 remain for
  // the encoded identifier.
  path = AppPaths::fallback_invoice_relative_path(invoice(std::string(232, 'a'), 2024, 3, 5));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->filename().string().size(), 255u);
  path = AppPaths::fallback_invoice_relative_path(invoice(std::string(233, 'a'), 2024, 3, 5));
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message(), "The invoice identifier is too long for a portable filename.");
  // Encoding triples a byte: 77 upper-case letters and one lower-case make 255 bytes.
  EXPECT_TRUE(AppPaths::fallback_invoice_relative_path(invoice(std::string(77, 'A') + "a", 2024, 3, 5)));
  // 78 * 3 + 1 = 235 encoded bytes exceed the 232 available although the raw identifier has just
  // 79, so the limit has to be applied after encoding.
  EXPECT_FALSE(AppPaths::fallback_invoice_relative_path(invoice(std::string(78, 'A') + "a", 2024, 3, 5)));
}

TEST(InvoiceFileName, FallbackNameEncodesEverythingButLowerCaseLettersDigitsAndHyphens) {
  struct Case {
    std::string id;
    std::string file_name;
  };
  // Each byte outside the allowed set becomes "~" and two upper-case hex digits, so "ä" gives two
  // escapes for its two UTF-8 bytes. The tilde is escaped as well, which keeps names distinct: "a
  // b" gives "a~20b", while an identifier that is literally "a~20b" gives "a~7E20b". Encoding
  // capitals keeps "A" and "a" apart even where file names ignore case.
  const std::vector<Case> cases = {
      {"r-17", "2024-03-05_invoice-r-17.pdf"},
      {"AB_1", "2024-03-05_invoice-~41~42~5F1.pdf"},
      {"rä1", "2024-03-05_invoice-r~C3~A41.pdf"},
      {"../x", "2024-03-05_invoice-~2E~2E~2Fx.pdf"},
      {"a b~", "2024-03-05_invoice-a~20b~7E.pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppPaths::fallback_invoice_relative_path(invoice(c.id, 2024, 3, 5)), fs::path("2024") / c.file_name)
        << c.id;
  }
  auto path = AppPaths::fallback_invoice_relative_path(invoice("", 2024, 3, 5));
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message(), "The invoice identifier is empty.");
}

TEST(InvoiceYearFolder, IsCreatedWithItsParentsAndMayExist) {
  TempDir temp;
  AppPaths paths{temp.path() / "data", temp.path() / "Downloads" / "Quorvane"};
  auto folder = paths.prepare_invoice_year_directory(invoice("r-1", 2023, 12, 31));
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  EXPECT_EQ(*folder, temp.path() / "Downloads/Quorvane/2023");
  EXPECT_TRUE(fs::is_directory(*folder));
  // A second invoice of the same year gets the same folder back, so an existing directory counts
  // as success.
  EXPECT_EQ(paths.prepare_invoice_year_directory(invoice("r-2", 2023, 1, 1)), *folder);

  // A regular file already holds the name "2024", so the directory cannot be made. The error must
  // then carry the underlying cause besides the fixed sentence.
  write_file(paths.download_dir / "2024", "a file where the folder should be");
  auto blocked = paths.prepare_invoice_year_directory(invoice("r-3", 2024, 1, 1));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), PathError::Kind::CreateDownloadDirectory);
  EXPECT_EQ(blocked.error().message(), "Could not create the invoice download directory.");
  EXPECT_TRUE(blocked.error().cause());
}

TEST(InvoiceYearFolder, FoldersAreMadeWithThePermissionsTheUmaskLeaves) {
  // Set before any folder is made, since the mask applies at creation: 0777 without the bits of
  // 027 leaves 0750. The check covers the parents too, not just the year folder.
  ScopedUmask umask(027);
  TempDir temp;
  AppPaths paths{temp.path() / "data", temp.path() / "Downloads" / "Quorvane"};
  ASSERT_TRUE(paths.prepare_invoice_year_directory(invoice("r-1", 2023, 12, 31)).has_value());
  for (const fs::path& folder : {temp.path() / "Downloads", paths.download_dir, paths.download_dir / "2023"}) {
    EXPECT_EQ(testing::mode_of(folder), "0750") << folder;
  }
}

// On a file system without unnamed files a killed download leaves its named temporary
// file in its year folder: the start-up sweep clears those folders as well as the one
// beside the history, and nothing else below the download folder, which is the user's.
TEST(StaleTemporaryFileSweep, ClearsTheDataFolderAndTheYearFoldersOnly) {
  TempDir temp;
  AppPaths paths{temp.path() / "data", temp.path() / "Downloads" / "Quorvane"};
  auto none = paths.remove_stale_temporary_files();  // before the first run made any folder
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, 0u);

  // A year folder is named as the download makes it: an order of the year 987 goes into "987".
  const fs::path swept[] = {paths.data_dir / ".tmpAbC123", paths.download_dir / "2023" / ".tmpDeF456",
                            paths.download_dir / "2024" / ".tmpGhI789", paths.download_dir / "987" / ".tmpPqR678"};
  // "02023" and "+2023" would both read as the number 2023 in a lenient conversion, yet no
  // download makes folders with such names, so their contents stay. A temporary file directly in
  // the download folder stays as well.
  const fs::path kept[] = {paths.download_dir / ".tmpJkL012", paths.download_dir / "Belege" / ".tmpMnO345",
                           paths.download_dir / "02023" / ".tmpStU901", paths.download_dir / "+2023" / ".tmpVwX234",
                           paths.download_dir / "2022"};  // a file named like a year is no year folder
  for (const fs::path& file : swept) write_file(file, "x");
  for (const fs::path& file : kept) write_file(file, "x");
  auto removed = paths.remove_stale_temporary_files();
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  // The count covers removed files from the data folder and the year folders together, four here.
  EXPECT_EQ(*removed, std::size(swept));
  for (const fs::path& file : swept) EXPECT_FALSE(fs::exists(file)) << file;
  for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
}

// Gives each test a home of its own with both XDG variables unset, so the real user's settings do
// not leak in. environment_ is declared after temp_ and is therefore destroyed first, while the
// folder its values point into still exists.
class Discover : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("HOME", home().string());
    environment_.unset("XDG_DATA_HOME");
    environment_.unset("XDG_CONFIG_HOME");
  }
  fs::path home() const { return temp_.path() / "home"; }
  // Puts another entry ahead of the given line, so the lookup has to get past it. The caller
  // supplies the line's own newline.
  void write_user_dirs(const fs::path& config_home, const std::string& download_line) {
    write_file(config_home / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n" + download_line);
  }

  TempDir temp_;
  ScopedEnvironment environment_;
};

TEST_F(Discover, UsesTheDefaultFoldersBelowHomeAndCreatesNothing) {
  write_user_dirs(home() / ".config", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  auto paths = AppPaths::discover();
  ASSERT_TRUE(paths.has_value()) << paths.error().message();
  EXPECT_EQ(paths->data_dir, home() / ".local/share/qvx-invoice-downloader");
  EXPECT_EQ(paths->download_dir, home() / "Downloads/Quorvane");
  EXPECT_EQ(paths->log_dir(), home() / ".local/share/qvx-invoice-downloader/logs");
  EXPECT_EQ(application_data_directory(), paths->data_dir);
  // Discovery works out paths and leaves making the folders to later steps.
  EXPECT_FALSE(fs::exists(home() / ".local"));
  EXPECT_FALSE(fs::exists(home() / "Downloads"));
}

TEST_F(Discover, TakesAbsoluteXdgVariablesAndIgnoresRelativeOnes) {
  fs::path data_home = temp_.path() / "data";
  fs::path config_home = temp_.path() / "config";
  write_user_dirs(config_home, "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  environment_.set("XDG_DATA_HOME", data_home.string());
  environment_.set("XDG_CONFIG_HOME", config_home.string());
  auto paths = AppPaths::discover();
  ASSERT_TRUE(paths.has_value()) << paths.error().message();
  EXPECT_EQ(paths->data_dir, data_home / "qvx-invoice-downloader");
  EXPECT_EQ(paths->download_dir, fs::path("/srv/dl/Quorvane"));

  // The earlier file naming /srv/dl is still in place, so getting the home's Downloads shows that
  // the relative XDG_CONFIG_HOME was dropped in favour of ".config" below the home.
  write_user_dirs(home() / ".config", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  environment_.set("XDG_DATA_HOME", "relative/data");
  environment_.set("XDG_CONFIG_HOME", "config");
  paths = AppPaths::discover();
  ASSERT_TRUE(paths.has_value()) << paths.error().message();
  EXPECT_EQ(paths->data_dir, home() / ".local/share/qvx-invoice-downloader");
  EXPECT_EQ(paths->download_dir, home() / "Downloads/Quorvane");
}

TEST_F(Discover, FailsWithoutADownloadsEntry) {
  // The home folder itself does not exist yet either, and the error is still the one about
  // Downloads.
  auto paths = AppPaths::discover();  // no user-dirs file at all
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(paths.error().message(), "The operating system Downloads directory is unavailable.");

  write_user_dirs(home() / ".config", "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  paths = AppPaths::discover();
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(paths.error().kind(), PathError::Kind::DownloadsDirectoryUnavailable);
}

TEST_F(Discover, FallsBackToThePasswdEntryWithoutHome) {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr) GTEST_SKIP() << "this user has no passwd entry";
  // Copied at once, because getpwuid returns storage that a later lookup, such as one inside
  // discover, may overwrite.
  fs::path passwd_home = entry->pw_dir;
  fs::path config_home = temp_.path() / "config";
  write_user_dirs(config_home, "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  environment_.unset("HOME");
  // Keeps the user-dirs file coming from the temporary tree, as the passwd home is the real
  // user's. "$HOME" inside that file must then expand to the passwd home.
  environment_.set("XDG_CONFIG_HOME", config_home.string());
  auto paths = AppPaths::discover();
  ASSERT_TRUE(paths.has_value()) << paths.error().message();
  EXPECT_EQ(paths->data_dir, passwd_home / ".local/share/qvx-invoice-downloader");
  EXPECT_EQ(paths->download_dir, passwd_home / "Downloads/Quorvane");
}

}  // namespace
}  // namespace quorvane_downloader
