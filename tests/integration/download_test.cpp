// One invoice from the stand-in portal over real TLS to its file and its
// history entry: what gets filed where, what is refused, and that a refused or
// broken download leaves nothing behind in the year folder.

#include "downloads.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "portal.h"
#include "portal_session.h"
#include "process_settings.h"

namespace quorvane_downloader {
namespace {

using testing::FileSizeLimit;

using testing::read_file;
using testing::write_file;
using testing::entries;

namespace fs = std::filesystem;
namespace portal = qvx::portal;
using platform::test_hooks::FileOperation;

// Downloads single invoices through download_recorded_invoice and checks the outcome, the year
// folder and the history, both in memory and on disk. A test usually registers an answer with
// serve, may put a fault in front of it, and then calls download, so the answer and the fault have
// to be in place before that call. Client, portal, paths and history come from the base fixture
// and are shared by all downloads of one test, which is why loops reset what an earlier pass left.
// Some tests also observe the file operations, to pin their order or to show how far a failed
// download got.
constexpr std::string_view kInvoicePathOnPortal = "/auftrag_rechnung.htm";

// The header carries the number that ends up in the file name: 12345-1 is sent as
// Rechnung_12345-1.pdf and filed as 2024-03-05_12345-1.pdf. The body is sent as given, so it need
// not be a PDF.
portal::Pdf pdf_for(std::string_view number, std::string body) {
  portal::Pdf pdf;
  pdf.body = std::move(body);
  pdf.content_disposition = {"attachment; filename=\"Rechnung_" + std::string(number) + ".pdf\""};
  return pdf;
}

class InvoiceDownload : public testing::PortalDownloadTest {
 protected:
  // Changes history_ in place and saves it below paths_ on success, so a later call in the same
  // test sees the earlier entry.
  std::expected<InvoiceDownloadOutcome, RecordedDownloadError> download(const Invoice& invoice, DownloadMode mode) {
    return download_recorded_invoice(*client_, paths_, history_, invoice, mode);
  }

  std::size_t invoice_requests() const {
    auto seen = server_.requests();
    return static_cast<std::size_t>(
        std::ranges::count_if(seen, [](const auto& r) { return r.path == kInvoicePathOnPortal; }));
  }

  // The folder is named after the year of the order date, which is 2024 for kOrderDate.
  fs::path year_folder(int year = 2024) const { return paths_.download_dir / std::to_string(year); }

  // No temporary file may survive anywhere below the download folder.
  void expect_no_temporary_file() const {
    // The directory iterator throws on a missing folder, and a download that ended early may not
    // have made one.
    if (!fs::exists(paths_.download_dir)) return;
    for (const auto& entry : fs::recursive_directory_iterator(paths_.download_dir)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(platform::kTemporaryFilePrefix)) << entry.path();
    }
  }

};

// ---------------------------------------------------------------------------
// Success

TEST_F(InvoiceDownload, FilesAStreamedPdfUnderItsNumberAndRecordsIt) {
  struct Case {
    std::string name;
    portal::Pdf pdf;
    // Repeats the body length so that the expected hash can be computed from the number and the
    // size, without the bytes that were sent.
    std::uint64_t size;
  };
  // Sent in writes of 2 and 3 bytes first, apart in time: the signature arrives split.
  portal::Pdf split = portal::Pdf::generated("12345-1", 1024 * 1024 + 7);
  split.chunked = true;
  // The first write ends after "%P" and the second brings "DF-", so a check that looks only at the
  // first read would miss the five-byte signature.
  split.pieces = {2, 3};
  // Without the pause both small writes could reach the client in a single read and the split
  // would go untested.
  split.piece_delay = std::chrono::milliseconds(20);
  // Many large chunks, and a content type in capitals with a parameter.
  portal::Pdf large = portal::Pdf::generated("12345-1", 8 * 1024 * 1024);
  large.chunked = true;
  // The type must be accepted whatever its letter case and with a parameter behind it; compare
  // "pdf-x" in failure_cases, which only starts like the right type.
  large.content_type = "Application/PDF; charset=binary";
  const Case cases[] = {{"split signature", split, 1024 * 1024 + 7}, {"large", large, 8 * 1024 * 1024}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same number. With the old entry NewOnly would skip the second download,
    // and with the old file it would find its destination taken.
    history_ = DownloadState{};
    fs::remove_all(paths_.download_dir);
    serve("12345-1", c.pdf);

    auto outcome = download(invoice("12345-1"), DownloadMode::NewOnly);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->kind, InvoiceDownloadOutcome::Kind::Downloaded);
    EXPECT_FALSE(outcome->naming_warning.has_value());

    EXPECT_EQ(entries(year_folder()), std::vector<std::string>{"2024-03-05_12345-1.pdf"});
    portal::Sha256 hash;
    hash.update(read_file(year_folder() / "2024-03-05_12345-1.pdf"));
    // Comparing hashes shows that no byte was lost, doubled or reordered between the chunks, and a
    // mismatch prints a short digest instead of megabytes.
    EXPECT_EQ(hash.hex_digest(), portal::GeneratedBytes("12345-1").sha256(c.size));
    const DownloadRecord record{kOrderDate, "2024/2024-03-05_12345-1.pdf"};
    EXPECT_EQ(history_.downloaded_invoices, (DownloadState::DownloadedInvoices{{"12345-1", record}}));
    // Loading from disk proves that the entry was saved and not only added in memory.
    EXPECT_EQ(DownloadState::load(paths_), history_);
  }
  // The log is not cleared between the two cases, so this is one request each, with no second
  // attempt.
  EXPECT_EQ(invoice_requests(), 2u);
}

TEST_F(InvoiceDownload, NewOnlySkipsARecordedInvoiceWithoutARequestOrAFolder) {
  // Put straight into the map, with neither a PDF nor a saved history behind it: the entry in
  // memory is enough to skip the invoice.
  history_.downloaded_invoices["77-1"] = {std::chrono::year{2023} / 12 / 31, "2023/2023-12-31_77-1.pdf"};
  auto outcome = download(invoice("77-1", std::chrono::year{2023} / 12 / 31), DownloadMode::NewOnly);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, InvoiceDownloadOutcome::Kind::AlreadyDownloaded);
  // Counts requests to any path, not just to the invoice.
  EXPECT_EQ(server_.requests().size(), 0u);
  EXPECT_FALSE(fs::exists(paths_.download_dir));
}

TEST_F(InvoiceDownload, TheFileIsOnStableStorageBeforeTheHistoryNamesIt) {
  serve("12345-1", portal::Pdf::for_invoice("12345-1"));
  std::vector<std::pair<FileOperation, fs::path>> seen;
  // The callback holds a reference to seen, so it must be taken out again before seen goes away.
  platform::test_hooks::observe_file_operations(
      [&](FileOperation operation, const fs::path& path) { seen.emplace_back(operation, path); });
  auto outcome = download(invoice("12345-1"), DownloadMode::NewOnly);
  // Removed before the first ASSERT, since a failed ASSERT leaves the test at once and would keep
  // a callback to a dead vector installed.
  platform::test_hooks::observe_file_operations(nullptr);
  ASSERT_TRUE(outcome.has_value());

  // Has to be an ASSERT because the checks below index up to 7. Eight is four operations for the
  // PDF and the same four for the history.
  ASSERT_EQ(seen.size(), 8u);
  // The PDF: created beside its destination, synced, renamed, its folder synced...
  EXPECT_EQ(seen[0].first, FileOperation::Create);
  // The temporary name is not known beforehand, so only its folder is checked. It must be the
  // destination's folder, because a rename is atomic only within one file system.
  EXPECT_EQ(seen[0].second.parent_path(), year_folder());
  EXPECT_EQ(seen[1], std::make_pair(FileOperation::SyncFile, seen[0].second));
  // Publish is reported with the final path, whereas Create and SyncFile carry the temporary one.
  EXPECT_EQ(seen[2], std::make_pair(FileOperation::Publish, year_folder() / "2024-03-05_12345-1.pdf"));
  EXPECT_EQ(seen[3], std::make_pair(FileOperation::SyncDirectory, year_folder()));
  // ... and only then the history.
  EXPECT_EQ(seen[4].first, FileOperation::Create);
  EXPECT_EQ(seen[4].second.parent_path(), paths_.data_dir);
  EXPECT_EQ(seen[5], std::make_pair(FileOperation::SyncFile, seen[4].second));
  EXPECT_EQ(seen[6], std::make_pair(FileOperation::Publish, paths_.data_dir / kStateFileName));
  // The history's new name is made as durable as the file it names.
  EXPECT_EQ(seen[7], std::make_pair(FileOperation::SyncDirectory, paths_.data_dir));
}

TEST_F(InvoiceDownload, FollowsARedirectThatEndsAtTheSameInvoice) {
  serve("12345-1", portal::Pdf::for_invoice("12345-1"));
  // Two redirects in a row are followed because the chain ends at 12345-1 again; failure_cases has
  // the counterpart, a redirect to another number, which is refused.
  server_.set_fault(portal::Fault::redirect_chain(std::string(kInvoicePathOnPortal), 2));
  auto outcome = download(invoice("12345-1"), DownloadMode::NewOnly);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_TRUE(fs::exists(year_folder() / "2024-03-05_12345-1.pdf"));
}

TEST_F(InvoiceDownload, AnUnusableNumberGivesTheFallbackNameAndAWarning) {
  struct Case {
    std::vector<std::string> disposition;
    InvoiceFilenameIssue issue;
  };
  // In all three cases the download succeeds and only the name suffers. An empty list sends no
  // header at all; the second has a harmless name but only in the filename* form, which is not
  // read; the third has a path in front of the name.
  const Case cases[] = {
      {{}, InvoiceFilenameIssue::Missing},
      {{"attachment; filename*=UTF-8''Rechnung_12345-1.pdf"}, InvoiceFilenameIssue::UnsupportedExtendedFilename},
      {{"attachment; filename=\"../Rechnung_1-1.pdf\""}, InvoiceFilenameIssue::UnsafeFilename},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id for each case keeps the files and history entries of the cases apart.
    const std::string id = "R_" + std::to_string(++n);  // upper case and "_" are encoded
    // Each encoded character becomes "~" and its hex code: "R" is 52 and "_" is 5F, so R_1 turns
    // into ~52~5F1. The digit stays as it is.
    const std::string fallback = "2024-03-05_invoice-~52~5F" + std::to_string(n) + ".pdf";
    SCOPED_TRACE(id);
    portal::Pdf pdf = portal::Pdf::for_invoice(id);
    pdf.content_disposition = c.disposition;
    serve(id, pdf);

    auto outcome = download(invoice(id), DownloadMode::NewOnly);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    ASSERT_TRUE(outcome->naming_warning.has_value());
    EXPECT_EQ(*outcome->naming_warning, (InvoiceNamingWarning{fallback, c.issue}));
    EXPECT_EQ(outcome->naming_warning->message(),
              "Used fallback filename " + fallback + " because " + std::string(message(c.issue)) + ".");
    EXPECT_EQ(read_file(year_folder() / fallback), pdf.body);
    // The history is keyed by the id as the portal writes it; only the path holds the encoded
    // form.
    EXPECT_EQ(history_.downloaded_invoices.at(id).relative_path, fs::path("2024") / fallback);
  }
}

// ---------------------------------------------------------------------------
// Refused and broken downloads

struct FailureCase {
  std::string name;
  std::optional<portal::Pdf> pdf;      // what the invoice URL serves (nothing: the default PDF)
  std::optional<portal::Fault> fault;  // on the invoice path
  std::string message;
  // The short code from log_code(). Several cases share one, so the message is compared as well.
  std::string code;
  // True where the status and headers were accepted and the failure came with the body, since the
  // temporary file is created only then.
  bool creates_temporary_file;
};

// Nothing here sends no Content-Type header. The body is a good PDF, so only the header can cause
// the refusal.
portal::Pdf with_content_type(std::optional<std::string> content_type) {
  portal::Pdf pdf = portal::Pdf::for_invoice("12345-1");
  pdf.content_type = std::move(content_type);
  return pdf;
}

// Sends a good PDF with the right headers under the given status, so that the status alone is the
// reason to refuse. 206 and 204 show that not every 2xx will do: a partial document must not be
// filed as a whole one.
portal::Fault answer(int status) {
  portal::Fault fault = portal::Fault::status_code(std::string(kInvoicePathOnPortal), status,
                                                   portal::Pdf::pdf_bytes("Rechnung 12345-1"));
  fault.headers = {{"Content-Type", "application/pdf"},
                   {"Content-Disposition", "attachment; filename=\"Rechnung_12345-1.pdf\""}};
  return fault;
}

portal::Pdf cut_chunked() {
  portal::Pdf pdf = portal::Pdf::generated("12345-1", 1024 * 1024);
  pdf.chunked = true;
  // 200 KiB of 1 MiB get through. The signature has long passed by then, so the only sign of
  // trouble is that the closing chunk never comes.
  pdf.cut_after_bytes = 200 * 1024;
  return pdf;
}

// Takes the portal for its port, which the redirect off the origin needs. That redirect keeps
// port, path and number and changes just the host, from localhost to 127.0.0.1. The "four bytes"
// case stops one byte short of the signature "%PDF-", so a body that ends too early must be
// refused like one that starts wrongly.
std::vector<FailureCase> failure_cases(const portal::Portal& server) {
  const std::string not_pdf = "Quorvane did not return a PDF file.";
  const std::string content_type = "Quorvane returned an unexpected invoice content type.";
  const std::string path(kInvoicePathOnPortal);
  // Well above the 300 KiB at which cut_body ends the connection, so the break falls in the middle
  // of the document.
  const std::string big_pdf = portal::Pdf::pdf_bytes("Rechnung 12345-1", 1024 * 1024);
  return {
      {"HTML body", pdf_for("12345-1", "<!DOCTYPE html><html><body>Anmelden</body></html>"), {}, not_pdf,
       "invalid_pdf", true},
      {"four bytes", portal::Pdf::generated("12345-1", 4), {}, not_pdf, "invalid_pdf", true},
      {"empty body", pdf_for("12345-1", ""), {}, not_pdf, "invalid_pdf", true},
      {"no content type", with_content_type(std::nullopt), {}, content_type, "unexpected_invoice_content_type", false},
      {"octet stream", with_content_type("application/octet-stream"), {}, content_type,
       "unexpected_invoice_content_type", false},
      {"pdf-x", with_content_type("application/pdf-x"), {}, content_type, "unexpected_invoice_content_type", false},
      {"non-ASCII parameter", with_content_type("application/pdf; name=\xC3\xA4"), {}, content_type,
       "unexpected_invoice_content_type", false},
      {"206", {}, answer(206), "Quorvane returned HTTP 206 Partial Content.", "vendor_http_status", false},
      {"204", {}, answer(204), "Quorvane returned HTTP 204 No Content.", "vendor_http_status", false},
      {"404", {}, answer(404), "Quorvane returned HTTP 404 Not Found.", "vendor_http_status", false},
      {"cut body", pdf_for("12345-1", big_pdf), portal::Fault::cut_body(path, 300 * 1024),
       "Could not connect to Quorvane or read its response.", "vendor_network", true},
      {"cut chunked body", cut_chunked(), {}, "Could not connect to Quorvane or read its response.",
       "vendor_network", true},
      {"redirect off the origin", {}, portal::Fault::redirect(path, "https://127.0.0.1:" + std::to_string(server.port()) + path + "?j=12345-1"),
       "Quorvane returned an unsupported redirect.", "vendor_redirect", false},
      {"redirect to another invoice", {},
       portal::Fault::redirect(path, path + "?j=99999-9").fire_times(1),
       "The invoice download URL is unsafe or malformed.", "unsafe_invoice_link", false},
  };
}

TEST_F(InvoiceDownload, RefusedOrBrokenDownloadsLeaveNothingBehind) {
  // Makes the target of the last redirect a real invoice. That redirect fires only once, so
  // following it would yield a good PDF, and only the check of the address stands between it and a
  // file under the wrong number.
  serve("99999-9", portal::Pdf::for_invoice("99999-9"));
  for (const auto& c : failure_cases(server_)) {
    SCOPED_TRACE(c.name);
    serve("12345-1", c.pdf.value_or(portal::Pdf::for_invoice("12345-1")));
    // A fault stays set until it is cleared, and the one from the case before would hide what this
    // case serves.
    server_.clear_faults();
    if (c.fault) server_.set_fault(*c.fault);

    std::vector<FileOperation> seen;
    platform::test_hooks::observe_file_operations(
        [&](FileOperation operation, const fs::path&) { seen.push_back(operation); });
    auto outcome = download(invoice("12345-1"), DownloadMode::NewOnly);
    platform::test_hooks::observe_file_operations(nullptr);

    ASSERT_FALSE(outcome.has_value());
    // A non-null download() says that the download itself failed, not the saving of the history;
    // the checks below dereference it.
    ASSERT_NE(outcome.error().download(), nullptr);
    EXPECT_EQ(outcome.error().message(), c.message);
    EXPECT_EQ(outcome.error().download()->log_code(), c.code);
    // The year folder is made before the request; it stays empty.
    EXPECT_EQ(entries(year_folder()), std::vector<std::string>{});
    // Create may be seen, but never a sync or a publish: a bad body is found out before the file
    // could get its final name. Together with the empty folder above, this shows that the
    // temporary file was removed.
    EXPECT_EQ(seen, c.creates_temporary_file ? std::vector<FileOperation>{FileOperation::Create}
                                             : std::vector<FileOperation>{});
    EXPECT_TRUE(history_.downloaded_invoices.empty());
    // The history file is not even written in its unchanged form.
    EXPECT_FALSE(fs::exists(paths_.data_dir / kStateFileName));
  }
}

TEST_F(InvoiceDownload, AnUnsafeDownloadUrlIsNeverRequested) {
  Invoice unsafe = invoice("12345-1");
  // Same origin and same number as the right address; only the path differs, so the path must be
  // part of the check.
  auto other = platform::Url::parse(server_.url("/konto_tracking.htm?j=12345-1"));
  ASSERT_TRUE(other.has_value());
  unsafe.download_url = *other;
  auto outcome = download(unsafe, DownloadMode::NewOnly);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "The invoice download URL is unsafe or malformed.");
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(InvoiceDownload, AFileThatCannotBeWrittenIsWriteTemporaryFileError) {
  serve("12345-1", pdf_for("12345-1", portal::Pdf::pdf_bytes("Rechnung 12345-1", 64 * 1024)));
  // Declared outside the block so that the result outlives the limit.
  std::expected<InvoiceDownloadOutcome, RecordedDownloadError> outcome;
  {
    // The body has 64 KiB and a file may grow to 4 KiB, so creating the file works and writing it
    // fails part of the way. The block ends the limit before anything else is checked.
    FileSizeLimit limit(4096);
    outcome = download(invoice("12345-1"), DownloadMode::NewOnly);
  }
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "Could not write the temporary invoice file.");
  ASSERT_NE(outcome.error().download(), nullptr);
  EXPECT_EQ(outcome.error().download()->os_error(), std::errc::file_too_large);
  EXPECT_EQ(entries(year_folder()), std::vector<std::string>{});
}

TEST_F(InvoiceDownload, ATemporaryFileThatCannotBeCreatedIsCreateTemporaryFileError) {
  serve("12345-1", portal::Pdf::for_invoice("12345-1"));
  // Called directly because download() makes the year folder first and would never meet a missing
  // one. The error is therefore a plain DownloadError, without the wrapper that the other tests
  // unpack.
  auto result = download_to_temporary(*client_, invoice("12345-1"), temp_.path() / "missing");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), DownloadError::Kind::CreateTemporaryFile);
  EXPECT_EQ(result.error().os_error(), std::errc::no_such_file_or_directory);
}

// ---------------------------------------------------------------------------
// What stands at the destination

TEST_F(InvoiceDownload, NewOnlyNeverTouchesWhatStandsAtTheDestination) {
  serve("12345-1", portal::Pdf::for_invoice("12345-1"));
  const fs::path destination = year_folder() / "2024-03-05_12345-1.pdf";
  for (bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    // Clears the first pass away; otherwise the second could not write a file where a folder of
    // that name stands.
    fs::remove_all(paths_.download_dir);
    if (folder) {
      // Turns the PDF's own name into a folder with something in it, so a replaced or emptied
      // folder would be noticed.
      write_file(destination / "kept", "inside");
    } else {
      write_file(destination, "an older file");
    }
    auto outcome = download(invoice("12345-1"), DownloadMode::NewOnly);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "The invoice destination already exists.");
    EXPECT_EQ(folder ? read_file(destination / "kept") : read_file(destination), folder ? "inside" : "an older file");
    // The single entry also shows that no temporary file was left beside the destination.
    EXPECT_EQ(entries(year_folder()), std::vector<std::string>{"2024-03-05_12345-1.pdf"});
    EXPECT_TRUE(history_.downloaded_invoices.empty());
  }
}

// A run killed after publishing a file and before recording it leaves exactly the
// served bytes at the final name. The next run records that file instead of failing
// on it for ever; anything else there still stops it.
TEST_F(InvoiceDownload, NewOnlyRecordsTheSameFileLeftUnrecordedByAnInterruptedRun) {
  const std::string body = portal::Pdf::for_invoice("12345-1").body;
  serve("12345-1", portal::Pdf::for_invoice("12345-1"));
  const fs::path destination = year_folder() / "2024-03-05_12345-1.pdf";
  // The file is there and the history is empty, which is the state such a run leaves.
  write_file(destination, body);

  auto outcome = download(invoice("12345-1"), DownloadMode::NewOnly);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  // Reported as Downloaded although the file was already in place, because AlreadyDownloaded is
  // for invoices the history knows.
  EXPECT_EQ(outcome->kind, InvoiceDownloadOutcome::Kind::Downloaded);
  const DownloadRecord record{kOrderDate, "2024/2024-03-05_12345-1.pdf"};
  EXPECT_EQ(history_.downloaded_invoices, (DownloadState::DownloadedInvoices{{"12345-1", record}}));
  EXPECT_EQ(DownloadState::load(paths_), history_);
  EXPECT_EQ(read_file(destination), body);
  EXPECT_EQ(entries(year_folder()), std::vector<std::string>{"2024-03-05_12345-1.pdf"});

  // The same bytes one byte shorter, or behind a symbolic link, are in the way.
  history_ = DownloadState{};
  // The entry from the first half was dropped just above; with it, NewOnly would skip the invoice
  // and never look at the destination.
  fs::remove(destination);
  write_file(destination, body.substr(0, body.size() - 1));
  write_file(temp_.path() / "elsewhere.pdf", body);
  const fs::path linked = year_folder() / "2024-03-05_12345-2.pdf";
  // The link leads to exactly the served bytes, so comparing content alone would accept it. It
  // must be refused for being a link.
  fs::create_symlink(temp_.path() / "elsewhere.pdf", linked);
  // Same body under a second number, so that both obstacles can stand in the folder at once.
  serve("12345-2", pdf_for("12345-2", body));
  for (const std::string id : {"12345-1", "12345-2"}) {
    SCOPED_TRACE(id);
    auto refused = download(invoice(id), DownloadMode::NewOnly);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "The invoice destination already exists.");
  }
  EXPECT_EQ(read_file(destination), body.substr(0, body.size() - 1));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_TRUE(history_.downloaded_invoices.empty());
  expect_no_temporary_file();
}

TEST_F(InvoiceDownload, RedownloadReplacesARegularFileOnlyWithACompleteValidPdf) {
  const fs::path destination = year_folder() / "2024-03-05_12345-1.pdf";
  // Starts with a valid signature but differs from the served document, so a kept file and a
  // replaced one can be told apart.
  write_file(destination, "%PDF-old");
  // Date and path both differ from what the download will record, which makes an update visible in
  // each field.
  history_.downloaded_invoices["12345-1"] = {std::chrono::year{2024} / 1 / 1, "2024/old-name.pdf"};

  // A broken answer changes nothing.
  serve("12345-1", pdf_for("12345-1", "<html>Wartung</html>"));
  auto failed = download(invoice("12345-1"), DownloadMode::Redownload);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Quorvane did not return a PDF file.");
  EXPECT_EQ(read_file(destination), "%PDF-old");
  EXPECT_EQ(entries(year_folder()), std::vector<std::string>{"2024-03-05_12345-1.pdf"});
  // The old entry has to survive a failed attempt, since nothing has taken the place of what it
  // describes.
  EXPECT_EQ(history_.downloaded_invoices.at("12345-1").relative_path, "2024/old-name.pdf");

  // A good one replaces the file and the history entry.
  serve("12345-1", portal::Pdf::for_invoice("12345-1"));
  auto replaced = download(invoice("12345-1"), DownloadMode::Redownload);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  EXPECT_EQ(read_file(destination), portal::Pdf::for_invoice("12345-1").body);
  EXPECT_EQ(entries(year_folder()), std::vector<std::string>{"2024-03-05_12345-1.pdf"});
  // The entry is replaced as a whole: the date moves from 1 January to the order date and
  // old-name.pdf gives way to the new path.
  EXPECT_EQ(history_.downloaded_invoices.at("12345-1"), (DownloadRecord{kOrderDate, "2024/2024-03-05_12345-1.pdf"}));

  // Nothing there: published like a new download.
  fs::remove(destination);
  // The history still lists the invoice here. NewOnly would skip it for that reason, while
  // Redownload fetches it and brings the deleted file back.
  auto fresh = download(invoice("12345-1"), DownloadMode::Redownload);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(read_file(destination), portal::Pdf::for_invoice("12345-1").body);
}

TEST_F(InvoiceDownload, RedownloadRefusesASymbolicLink) {
  serve("12345-1", portal::Pdf::for_invoice("12345-1"));
  const fs::path destination = year_folder() / "2024-03-05_12345-1.pdf";
  write_file(temp_.path() / "elsewhere.pdf", "not yours");
  // Creating a link does not create the folders above it.
  fs::create_directories(year_folder());
  fs::create_symlink(temp_.path() / "elsewhere.pdf", destination);

  auto outcome = download(invoice("12345-1"), DownloadMode::Redownload);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "An existing invoice destination is not a regular file.");
  // The link must be neither replaced nor followed: it is still a link, and the file it leads to
  // keeps its content.
  EXPECT_TRUE(fs::is_symlink(destination));
  EXPECT_EQ(read_file(temp_.path() / "elsewhere.pdf"), "not yours");
  EXPECT_EQ(entries(year_folder()), std::vector<std::string>{"2024-03-05_12345-1.pdf"});
}

// ---------------------------------------------------------------------------
// The history after publication

TEST_F(InvoiceDownload, AHistoryThatCannotBeSavedLeavesThePublishedFile) {
  // Served without a Content-Disposition header, so that the download also has a naming warning,
  // which the error then has to carry along.
  serve("R_1", [] {
    portal::Pdf pdf = portal::Pdf::for_invoice("R_1");
    pdf.content_disposition.clear();
    return pdf;
  }());
  // A folder where the history file belongs: the rename over it fails.
  fs::create_directories(paths_.data_dir / kStateFileName / "kept");

  auto outcome = download(invoice("R_1"), DownloadMode::NewOnly);
  ASSERT_FALSE(outcome.has_value());
  // state() is set instead of download(): the invoice arrived, and only its entry could not be
  // saved.
  ASSERT_NE(outcome.error().state(), nullptr);
  EXPECT_EQ(outcome.error().state()->kind(), StateError::Kind::Publish);
  EXPECT_EQ(outcome.error().message(), "Could not publish the download history file.");
  // The file stays where it went, under the name the warning gives.
  ASSERT_TRUE(outcome.error().naming_warning().has_value());
  EXPECT_EQ(outcome.error().naming_warning()->fallback_filename, "2024-03-05_invoice-~52~5F1.pdf");
  EXPECT_EQ(entries(year_folder()), std::vector<std::string>{"2024-03-05_invoice-~52~5F1.pdf"});
  // The entry must not stay in memory when it could not be saved, or the invoice would count as
  // downloaded without a record on disk. A later NewOnly run can then still accept the file if its
  // bytes match.
  EXPECT_TRUE(history_.downloaded_invoices.empty());
}

}  // namespace
}  // namespace quorvane_downloader
