// The pieces of one invoice download that work on local files: the PDF
// signature check, the destination checks and both publications, on real files.

#include "downloads.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"
#include "files.h"
#include "sync_watch.h"

namespace quorvane_downloader {
namespace {

using testing::read_file;
using testing::write_file;
using testing::entries;

namespace fs = std::filesystem;
using quorvane_downloader::testing::TempDir;
using Kind = DownloadError::Kind;
using platform::test_hooks::FileOperation;

// Enough of whatever stands at `path` to see that nothing about it changed.
std::string describe(const fs::path& path) {
  // symlink_status does not follow links, so a link is described as itself and a dangling one is
  // not mistaken for an empty place.
  auto status = fs::symlink_status(path);
  switch (status.type()) {
    case fs::file_type::not_found:
      return "nothing";
    case fs::file_type::symlink:
      return "link to " + fs::read_symlink(path).string();
    case fs::file_type::regular:
      return "file " + read_file(path);
    // Only the names inside the folder are listed; the content of its files is not part of the
    // comparison.
    case fs::file_type::directory: {
      std::string text = "folder";
      for (const auto& name : entries(path)) text += " " + name;
      return text;
    }
    // The named pipe ends up here. It must not be read for its content, because opening a pipe
    // without a writer blocks.
    default:
      return "other";
  }
}

// Makes the input for a publication: a written temporary file in the given folder, next to the
// destination. The checks are EXPECT because the fatal ASSERT macros work only in functions that
// return void.
TemporaryInvoiceFile temporary_with(const fs::path& directory, std::string_view content) {
  auto file = platform::TemporaryFile::create_in(directory);
  EXPECT_TRUE(file.has_value());
  EXPECT_TRUE(file->write(content).has_value());
  return TemporaryInvoiceFile{std::move(*file), std::string("12345-1")};
}

// Turns success into an empty optional, so that one comparison covers both outcomes and the tables
// can write std::nullopt for "must succeed".
std::optional<Kind> error_kind(const std::expected<void, DownloadError>& result) {
  if (result) return std::nullopt;
  return result.error().kind();
}

// ---------------------------------------------------------------------------
// Errors

TEST(DownloadErrorText, EachKindHasItsSentenceAndLogCode) {
  struct Case {
    DownloadError error;
    std::string message;
    std::string code;
  };
  // The InspectDestination case carries a system error, and its message must not mention it. The
  // vendor cases take both the sentence and the log code from the wrapped error: status 206 is a
  // success code in HTTP, yet here it is reported as a failure.
  const Case cases[] = {
      {DownloadError(Kind::DestinationExists), "The invoice destination already exists.", "destination_exists"},
      {DownloadError(Kind::DestinationNotRegular), "An existing invoice destination is not a regular file.",
       "destination_not_regular"},
      {DownloadError(Kind::InspectDestination, std::make_error_code(std::errc::permission_denied)),
       "Could not inspect the invoice destination.", "inspect_destination"},
      {DownloadError(Kind::CreateTemporaryFile), "Could not create a temporary invoice file.",
       "create_temporary_file"},
      {DownloadError(Kind::WriteTemporaryFile), "Could not write the temporary invoice file.",
       "write_temporary_file"},
      {DownloadError(Kind::InvalidPdf), "Quorvane did not return a PDF file.", "invalid_pdf"},
      {DownloadError(Kind::Publish), "Could not publish the completed invoice file.", "publish"},
      {DownloadError::vendor(VendorError::http_status(206)), "Quorvane returned HTTP 206 Partial Content.",
       "vendor_http_status"},
      {DownloadError::vendor(VendorError(VendorError::Kind::UnexpectedInvoiceContentType)),
       "Quorvane returned an unexpected invoice content type.", "unexpected_invoice_content_type"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.log_code(), c.code);
  }
  // The wrapper says what the wrapped error says.
  EXPECT_EQ(RecordedDownloadError(DownloadError(Kind::InvalidPdf)).message(), "Quorvane did not return a PDF file.");
  EXPECT_EQ(RecordedDownloadError(PathError(PathError::Kind::InvalidInvoiceNumber)).message(),
            "The invoice number is invalid for a portable filename.");
  EXPECT_EQ(RecordedDownloadError(StateError(StateError::Kind::Publish, std::error_code())).message(),
            "Could not publish the download history file.");
}

// ---------------------------------------------------------------------------
// The content type

TEST(PdfContentType, OnlyTheMediaTypeCountsAndOnlyInVisibleAscii) {
  using namespace std::string_view_literals;
  // A string_view keeps its length, so a value can end in a zero byte; as a C string that case
  // would look like a plain application/pdf and be accepted.
  struct Case {
    std::string_view value;
    bool accepted;
  };
  // Blanks and tabs around the media type are trimmed and letter case is ignored, but a blank
  // beside the slash is not forgiven. What follows the first semicolon is not parsed, so even an
  // unterminated quote passes there, as long as its bytes are visible ASCII, blank or tab.
  const Case cases[] = {
      {"application/pdf", true},
      {"APPLICATION/PDF", true},
      {"Application/PDF; charset=binary", true},
      {" \tapplication/pdf\t ", true},
      {"application/pdf;", true},
      {"application/pdf\t;q=1", true},
      {"application/pdf ; name=\"a;b\"", true},
      {"application/pdf; name=\"unterminated", true},
      {"application/pdf;;=;x", true},
      {"", false},
      {";application/pdf", false},
      {"application/", false},
      {"/pdf", false},
      {"application/pdf-x", false},
      {"application/x-pdf", false},
      {"application/octet-stream", false},
      {"text/pdf", false},
      {"application/pdf/x", false},
      {"\"application/pdf\"", false},
      {"application / pdf", false},
      {"application /pdf", false},
      {"application/ pdf", false},
      {"application/pdf, text/html", false},
      {"application/pdf text/html", false},
      // Bytes outside visible ASCII and tab, even where a parser would trim them or they sit in a parameter.
      {"application/pdf\r\n", false},
      {"\napplication/pdf", false},
      {"\vapplication/pdf", false},
      {"application/pdf\x7F", false},
      {"application/pdf\0"sv, false},
      {"application/pdf; name=\xC3\xA4", false},
      {"application/pd\xC6\x92", false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control bytes, so that a failing case with a line feed or a zero byte
    // stays readable in the report.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.value)));
    EXPECT_EQ(is_pdf_content_type(c.value), c.accepted);
  }
}

// ---------------------------------------------------------------------------
// The PDF signature

TEST(ValidatePdfHeader, ChecksTheFirstFiveBytesOnceAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;
    std::optional<std::size_t> fails_at;  // the chunk that completes a wrong signature
    std::string gathered;                 // what the buffer holds afterwards
  };
  const Case cases[] = {
      {{"%PDF-1.7\n%\xE2\xE3"}, std::nullopt, "%PDF-"},
      {{"%P", "DF-1.7"}, std::nullopt, "%PDF-"},           // signature split 2 + 3
      {{"%", "P", "D", "F", "-"}, std::nullopt, "%PDF-"},  // byte by byte
      {{"%PDF-"}, std::nullopt, "%PDF-"},                  // exactly five bytes
      {{"", "%PDF-", ""}, std::nullopt, "%PDF-"},          // empty chunks change nothing
      {{"%PDF"}, std::nullopt, "%PDF"},                    // too short: the end of the body decides
      {{"%PDF-", "<html>"}, std::nullopt, "%PDF-"},        // later bytes are never looked at
      {{"<html><body>"}, 0, "<html"},
      {{"<htm", "l><body>"}, 1, "<html"},  // fails with the fifth byte, not before
      {{"%pdf-1.7"}, 0, "%pdf-"},
      {{"%PDF+1.7"}, 0, "%PDF+"},
  };
  for (const auto& c : cases) {
    // One buffer per case, kept across its chunks: the signature check depends on what earlier
    // chunks left in it.
    PdfHeaderBuffer header;
    std::optional<std::size_t> failed_at;
    // Stops at the first refusal, as a download would, so failed_at names the chunk that brought
    // the fifth byte. With "<htm" and "l><body>" the first call has four bytes and passes, the
    // second completes "<html" and fails at index 1.
    for (std::size_t i = 0; i < c.chunks.size() && !failed_at; ++i) {
      auto result = validate_pdf_header(header, c.chunks[i]);
      if (!result) {
        EXPECT_EQ(result.error().kind(), Kind::InvalidPdf);
        failed_at = i;
      }
    }
    std::string joined;
    for (const auto& chunk : c.chunks) joined += "|" + chunk;
    EXPECT_EQ(failed_at, c.fails_at) << joined;
    // Only the first length bytes of the array are meaningful. For "%PDF" the length is 4 and no
    // error was reported, so a caller has to look at the length itself once the body has ended.
    EXPECT_EQ(std::string(header.bytes.data(), header.length), c.gathered) << joined;
  }
}

// The end marker must stand in the last bytes of the body, with at most 1,024 after it,
// however the body was split into chunks.
TEST(PdfEndMarker, IsFoundOnlyWithinTheLastBytesWhateverTheChunks) {
  // 9 + 3000 + 1 = 3010 bytes, more than the 1,029 that matter at the end (five for the marker,
  // 1,024 after it), so the start of the body has left the tail before the marker arrives.
  const std::string pdf_start = "%PDF-1.7\n" + std::string(3000, 'x') + "\n";
  struct Case {
    std::string name;
    std::string body;
    bool complete;
  };
  // The limit counts the bytes after the marker. With 1,024 blanks the marker fills the first five
  // of the last 1,029 bytes; one blank more pushes its first percent sign out, and the remaining
  // "%EOF" does not count.
  const Case cases[] = {
      {"ends with the marker", pdf_start + "%%EOF", true},
      {"a line end after it", pdf_start + "%%EOF\r\n", true},
      {"1,024 bytes after it", pdf_start + "%%EOF" + std::string(1024, ' '), true},
      {"1,025 bytes after it", pdf_start + "%%EOF" + std::string(1025, ' '), false},
      {"an earlier marker and a later one", pdf_start + "%%EOF\n" + std::string(5000, 'y') + "%%EOF\n", true},
      {"only an early marker", "%PDF-1.7\n%%EOF\n" + std::string(2000, 'y'), false},
      {"no marker at all", pdf_start, false},
      {"a marker cut short", pdf_start + "%%EO", false},
      {"the marker alone", "%%EOF", true},
      {"nothing", "", false},
  };
  // 1028, 1029 and 1030 lie around the 1,029 bytes that have to be remembered, where a chunk just
  // fails to fill the tail, fills it exactly or exceeds it. Size 1 splits the marker into single
  // bytes, and 1 << 20 delivers each body whole.
  const std::size_t piece_sizes[] = {1, 7, 1028, 1029, 1030, 4096, 1 << 20};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : piece_sizes) {
      PdfTailBuffer tail;
      // An empty body never enters the loop, so that case asks the question of an untouched
      // buffer. The last piece may be shorter, since substr stops at the end of the body.
      for (std::size_t at = 0; at < c.body.size(); at += piece) {
        remember_pdf_tail(tail, std::string_view(c.body).substr(at, piece));
      }
      EXPECT_EQ(has_pdf_end_marker(tail), c.complete) << "in pieces of " << piece;
    }
  }
  // A chunk larger than the tail after small ones, and small ones after it.
  PdfTailBuffer tail;
  remember_pdf_tail(tail, "%PDF-");
  // The marker and the blanks come in a single chunk of 2,005 bytes. The marker stands at its
  // front, 2,000 bytes from the end, and must not survive merely because it arrived in the latest
  // chunk.
  remember_pdf_tail(tail, "%%EOF" + std::string(2000, ' '));
  EXPECT_FALSE(has_pdf_end_marker(tail));
  // From here the distance behind the marker grows step by step: 1,000 bytes, still 1,000 after
  // the empty chunk, 1,024 after 24 blanks, and 1,025 after the last one, which is the first to be
  // too many.
  remember_pdf_tail(tail, std::string(2000, ' ') + "%%EOF" + std::string(1000, ' '));
  EXPECT_TRUE(has_pdf_end_marker(tail));
  remember_pdf_tail(tail, "");
  EXPECT_TRUE(has_pdf_end_marker(tail));
  remember_pdf_tail(tail, std::string(24, ' '));
  EXPECT_TRUE(has_pdf_end_marker(tail));
  remember_pdf_tail(tail, " ");
  EXPECT_FALSE(has_pdf_end_marker(tail));
}

// ---------------------------------------------------------------------------
// Destinations

class Destination : public ::testing::Test {
 protected:
  fs::path folder() const { return temp_.path() / "2024"; }
  fs::path destination() const { return folder() / "2024-03-05_12345-1.pdf"; }
  // The tests remove and rebuild this folder between their cases, so nothing made for one case is
  // left for the next.
  void SetUp() override { fs::create_directories(folder()); }

  TempDir temp_;
};

// One thing that can stand at the destination, with the answer expected from four functions. An
// empty optional means success; a kind means refusal with that error.
struct DestinationCase {
  std::string name;
  std::function<void(const fs::path& destination)> make;
  std::optional<Kind> ensure;                  // ensure_destination_is_available
  // True when a regular file stands there, false when nothing does. Anything else is an error, so
  // a caller cannot take a folder or a link for a file it may replace.
  std::expected<bool, Kind> inspect;           // inspect_redownload_destination
  std::optional<Kind> publish;                 // publish
  std::optional<Kind> publish_replacement;     // publish_replacement
};

// The two publications are opposites. publish works only on a free name, and even a dangling link
// occupies it; publish_replacement works only on an existing regular file, and a free name is
// already an error for it.
std::vector<DestinationCase> destination_cases() {
  return {
      {"nothing", [](const fs::path&) {}, std::nullopt, false, std::nullopt, Kind::InspectDestination},
      {"regular file", [](const fs::path& d) { write_file(d, "old bytes"); }, Kind::DestinationExists, true,
       Kind::DestinationExists, std::nullopt},
      {"folder",
       [](const fs::path& d) {
         fs::create_directory(d);
         // Gives the folder a content that describe() lists, so emptying the folder would be
         // noticed as well as removing it.
         write_file(d / "inside", "kept");
       },
       Kind::DestinationExists, std::unexpected(Kind::DestinationNotRegular), Kind::DestinationExists,
       Kind::DestinationNotRegular},
      {"symbolic link to a file",
       [](const fs::path& d) {
         write_file(d.parent_path() / "elsewhere.pdf", "linked bytes");
         // The relative target is resolved from the link's own folder, so the link leads to the
         // file written just above.
         fs::create_symlink("elsewhere.pdf", d);
       },
       Kind::DestinationExists, std::unexpected(Kind::DestinationNotRegular), Kind::DestinationExists,
       Kind::DestinationNotRegular},
      {"dangling symbolic link", [](const fs::path& d) { fs::create_symlink("missing.pdf", d); },
       Kind::DestinationExists, std::unexpected(Kind::DestinationNotRegular), Kind::DestinationExists,
       Kind::DestinationNotRegular},
      {"named pipe", [](const fs::path& d) { ASSERT_EQ(::mkfifo(d.c_str(), 0600), 0); }, Kind::DestinationExists,
       std::unexpected(Kind::DestinationNotRegular), Kind::DestinationExists, Kind::DestinationNotRegular},
  };
}

// Both checks only look: whatever they answer, the description taken before them must still hold
// afterwards.
TEST_F(Destination, ChecksAnswerForWhatStandsThere) {
  for (const auto& c : destination_cases()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    c.make(destination());
    const std::string before = describe(destination());

    EXPECT_EQ(error_kind(ensure_destination_is_available(destination())), c.ensure);
    auto inspected = inspect_redownload_destination(destination());
    // Whether the value or the error may be read depends on the outcome, so both sides are settled
    // first; dereferencing an expected that holds an error is undefined.
    if (c.inspect) {
      ASSERT_TRUE(inspected.has_value());
      EXPECT_EQ(*inspected, *c.inspect);
    } else {
      ASSERT_FALSE(inspected.has_value());
      EXPECT_EQ(inspected.error().kind(), c.inspect.error());
    }
    EXPECT_EQ(describe(destination()), before);
  }
}

TEST_F(Destination, PublicationsReplaceOnlyWhatTheyMayAndLeaveNoTemporaryFile) {
  for (const auto& c : destination_cases()) {
    for (bool replacing : {false, true}) {
      SCOPED_TRACE(c.name + (replacing ? ", publish_replacement" : ", publish"));
      fs::remove_all(folder());
      fs::create_directories(folder());
      c.make(destination());
      const std::string before = describe(destination());
      // Taken before the temporary file exists, so finding the same names after a refusal proves
      // that the temporary file is gone too.
      const std::vector<std::string> entries_before = entries(folder());

      auto temporary = temporary_with(folder(), "%PDF-new");
      // Both publications take the temporary file over by move. A refusal therefore leaves the
      // test nothing to clean up, and removing the file is up to the code under test.
      auto result = replacing ? publish_replacement(std::move(temporary), destination())
                              : publish(std::move(temporary), destination());
      std::optional<Kind> expected = replacing ? c.publish_replacement : c.publish;
      EXPECT_EQ(error_kind(result), expected);
      if (expected) {
        EXPECT_EQ(describe(destination()), before);
        EXPECT_EQ(entries(folder()), entries_before);
      } else {
        EXPECT_EQ(describe(destination()), "file %PDF-new");
        std::vector<std::string> names = entries_before;
        // A replacement keeps the set of names, whereas a first publication adds exactly the
        // destination's name.
        if (!replacing) names.push_back(destination().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(entries(folder()), names);
      }
    }
  }
}

TEST_F(Destination, AMissingFolderOnTheWayIsAnInspectionFailure) {
  // The year "folder" is a file: nothing can be said about a name below it.
  fs::remove_all(folder());
  write_file(folder(), "not a folder");
  EXPECT_EQ(error_kind(ensure_destination_is_available(destination())), Kind::InspectDestination);
  auto inspected = inspect_redownload_destination(destination());
  ASSERT_FALSE(inspected.has_value());
  EXPECT_EQ(inspected.error().kind(), Kind::InspectDestination);
  // The system reports ENOTDIR here, not a missing file. If that were taken for a free name, the
  // first check would call the destination available although nothing can be created there.
  EXPECT_EQ(inspected.error().os_error(), std::errc::not_a_directory);
}

TEST_F(Destination, PublicationReachesStableStorageBeforeItReturns) {
  // The history records the file right after publication, and a power cut must
  // not leave it naming an empty file: the data first, then the name, then the folder.
  for (bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "publish_replacement" : "publish");
    fs::remove_all(folder());
    fs::create_directories(folder());
    if (replacing) write_file(destination(), "old bytes");
    auto temporary = temporary_with(folder(), "%PDF-new");
    // Copied now because the file object is moved into the publication below, and the path is
    // still needed for the expected sequence.
    const fs::path temporary_path = temporary.file.path();

    std::vector<std::pair<FileOperation, fs::path>> seen;
    // Installed only after the temporary file has been written, so the list holds the steps of the
    // publication alone.
    platform::test_hooks::observe_file_operations(
        [&](FileOperation operation, const fs::path& path) { seen.emplace_back(operation, path); });
    auto result = replacing ? publish_replacement(std::move(temporary), destination())
                            : publish(std::move(temporary), destination());
    // The observer refers to the local list, so it is taken out before the assertions, which may
    // leave the test early and end the list's life.
    platform::test_hooks::observe_file_operations(nullptr);

    ASSERT_TRUE(result.has_value());
    // The same three steps in the same order for both publications. A name made durable before its
    // data could survive a power cut and point at an empty or partial file.
    const std::vector<std::pair<FileOperation, fs::path>> expected{
        {FileOperation::SyncFile, temporary_path},
        {FileOperation::Publish, destination()},
        {FileOperation::SyncDirectory, folder()},
    };
    EXPECT_EQ(seen, expected);
  }
}

TEST_F(Destination, AFailedDataSyncIsAWriteFailureAndAFailedFolderSyncStillPublishes) {
  for (bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "publish_replacement" : "publish");
    fs::remove_all(folder());
    fs::create_directories(folder());
    if (replacing) write_file(destination(), "old bytes");
    const std::vector<std::string> before = entries(folder());
    // A publication uses up its temporary file, so each of the two attempts below needs a fresh
    // one.
    auto publish_new = [&] {
      auto temporary = temporary_with(folder(), "%PDF-new");
      return replacing ? publish_replacement(std::move(temporary), destination())
                       : publish(std::move(temporary), destination());
    };
    {
      // Limited to this block, so that the failing file sync is no longer in force when the second
      // watch is set up.
      testing::SyncWatch watch(destination(), testing::SyncWatch::Fail::FileSync);
      auto result = publish_new();
      ASSERT_FALSE(result.has_value());
      // The data could not be made durable, so this counts as a failed write, not as a failed
      // publication: the destination's name has not been touched yet.
      EXPECT_EQ(result.error().kind(), Kind::WriteTemporaryFile);
      EXPECT_EQ(result.error().os_error(), std::errc::io_error);
    }
    // Nothing new appears and nothing is lost: the temporary file is removed, and in the replacing
    // round the old file still stands with its old bytes.
    EXPECT_EQ(entries(folder()), before);
    EXPECT_EQ(describe(destination()), replacing ? "file old bytes" : "nothing");

    // The rename happened: the file is there and whole, so it counts as published.
    testing::SyncWatch watch(destination(), testing::SyncWatch::Fail::FolderSync);
    EXPECT_TRUE(publish_new().has_value());
    // Each entry pairs the sort of sync, true for the folder, with what stood at the destination
    // at that moment. The file sync still sees the old state and the folder sync already sees the
    // new file, so the rename lies between them.
    EXPECT_EQ(watch.syncs(), (std::vector<testing::SeenSync>{{false, replacing ? "old bytes" : "nothing"},
                                                              {true, "%PDF-new"}}));
    EXPECT_EQ(entries(folder()), std::vector<std::string>{destination().filename().string()});
  }
}

}  // namespace
}  // namespace quorvane_downloader
