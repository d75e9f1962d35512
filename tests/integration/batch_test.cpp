// The download plan and the batch run against the stand-in portal over real
// TLS: what the plan drops, what the run counts, collects and logs, and that a
// history that cannot be saved stops it before the next invoice is requested.

#include "batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "logging.h"
#include "portal.h"
#include "portal_session.h"
#include "scoped_logging.h"
#include "temp_dir.h"

namespace quorvane_downloader::batch {
namespace {

namespace fs = std::filesystem;
namespace portal = qvx::portal;
using quorvane_downloader::testing::TempDir;

const Date kMarch5 = testing::PortalDownloadTest::kOrderDate;  // what invoice(id) gives
// Differs from the date invoice(id) gives, so a test can tell which of two repeats was kept and
// which date went into a file name.
const Date kMay6 = std::chrono::year{2024} / 5 / 6;

// Returns midnight UTC on 1 March 2025 at each call, so logging does not depend on the day the
// tests run.
std::chrono::system_clock::time_point fixed_clock() { return std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}; }

std::vector<std::string> ids_of(const std::vector<Invoice>& invoices) {
  std::vector<std::string> ids;
  for (const auto& invoice : invoices) ids.push_back(invoice.id);
  return ids;
}

// The portal server, client, paths and history come from the base class. A run changes history_ in
// place, so tests prepare it beforehand and inspect it afterwards.
class Batch : public testing::PortalDownloadTest {
 protected:
  // Query strings in the order the server holds them, such as "j=1-1" for invoice 1-1. Requests
  // that ended in an error are included, so an absent id was never asked for.
  std::vector<std::string> requested_invoices() const {
    std::vector<std::string> targets;
    for (const auto& request : server_.requests()) targets.push_back(request.query);
    return targets;
  }

  struct Run {
    BatchSummary summary;
    std::vector<std::size_t> progress;
    std::vector<std::string> events;
  };

  // Runs the plan with logging on in a folder of its own. `between` runs after
  // each progress call, before the next invoice.
  Run run(DownloadPlan plan, const std::function<void(std::size_t)>& between = {}) {
    TempDir log_home;
    testing::ScopedLogging scoped(log_home.path(), &fixed_clock);
    // Held in an optional so that logging can be ended before the function returns.
    std::optional<logging::LoggingGuard> guard;
    guard.emplace(logging::init());
    Run result;
    result.summary = run_download_plan(*client_, paths_, history_, std::move(plan), [&](std::size_t handled) {
      // The count covers invoices that failed or were skipped during the run, not just those
      // downloaded.
      result.progress.push_back(handled);
      if (between) between(handled);
    });
    // Ends logging before the files are read, while log_home still exists; its destructor comes
    // only after the events have been copied into the result.
    guard.reset();
    result.events = testing::log_events(testing::read_files_in(scoped.log_folder()), "quorvane_downloader::batch");
    return result;
  }

};

// ---------------------------------------------------------------------------
// The plan

TEST_F(Batch, PlanDropsRepeatsAndInNewOnlyModeWhatTheHistoryHas) {
  history_.downloaded_invoices["2-1"] = {kMarch5, "2024/2024-03-05_2-1.pdf"};
  const std::vector<Invoice> discovered{invoice("1-1"), invoice("2-1"), invoice("3-1"), invoice("1-1", kMay6),
                                        invoice("4-1")};

  // Of the five discovered, the second 1-1 goes as a repeat although its date differs, and 2-1
  // goes because the history has it: three left, two skipped. The order of discovery is kept.
  DownloadPlan fresh = DownloadPlan::create(discovered, history_, DownloadMode::NewOnly);
  EXPECT_EQ(ids_of(fresh.invoices), (std::vector<std::string>{"1-1", "3-1", "4-1"}));
  EXPECT_EQ(fresh.invoices[0].order_date, kMarch5);  // the first occurrence wins
  EXPECT_EQ(fresh.discovered, 5u);
  EXPECT_EQ(fresh.skipped, 2u);
  EXPECT_EQ(fresh.mode, DownloadMode::NewOnly);

  // Redownload ignores the history, so 2-1 stays, but a repeat is still dropped: four left, one
  // skipped.
  DownloadPlan again = DownloadPlan::create(discovered, history_, DownloadMode::Redownload);
  EXPECT_EQ(ids_of(again.invoices), (std::vector<std::string>{"1-1", "2-1", "3-1", "4-1"}));
  EXPECT_EQ(again.discovered, 5u);
  EXPECT_EQ(again.skipped, 1u);
  EXPECT_EQ(again.mode, DownloadMode::Redownload);
}

// ---------------------------------------------------------------------------
// The run

TEST_F(Batch, FailuresAreCollectedAndTheRunGoesOn) {
  // 1-1 is fine, 2-1 answers HTML, 3-1 has no usable file name, 4-1 is missing
  // (404), 5-1 was downloaded after the plan was made.
  serve("1-1", portal::Pdf::for_invoice("1-1"));
  portal::Pdf html = portal::Pdf::for_invoice("2-1");
  // Only the body is replaced; the other fields stay those of a good PDF, so the failure comes
  // from the content.
  html.body = "<html><body>Wartung</body></html>";
  serve("2-1", html);
  portal::Pdf unnamed = portal::Pdf::for_invoice("3-1");
  // This header counts as malformed as a whole, although a name can be seen in it. The invoice is
  // still saved, under a name made from its order date and id.
  unnamed.content_disposition = {"attachment; filename=\"Rechnung_3-1.pdf\"; size=10"};
  serve("3-1", unnamed);
  serve("5-1", portal::Pdf::for_invoice("5-1"));
  DownloadPlan plan = DownloadPlan::create(
      {invoice("1-1"), invoice("2-1"), invoice("3-1", kMay6), invoice("4-1"), invoice("5-1"), invoice("1-1")},
      history_, DownloadMode::NewOnly);
  // Added after the plan was made, so 5-1 is still pending in it and the run itself has to look at
  // the history again. The portal could serve 5-1, so its absence from the requests shows that the
  // skip came first.
  history_.downloaded_invoices["5-1"] = {kMarch5, "2024/2024-03-05_5-1.pdf"};

  Run result = run(std::move(plan));
  const BatchSummary& summary = result.summary;
  EXPECT_EQ(result.progress, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
  // The counts must add up to the six discovered: 1-1 and 3-1 downloaded, two skipped, 2-1 and 4-1
  // failed, none unattempted.
  EXPECT_EQ(summary.downloaded, 2u);
  EXPECT_EQ(summary.skipped, 2u);  // the repeated 1-1 and the recorded 5-1
  EXPECT_EQ(summary.unattempted, 0u);
  EXPECT_FALSE(summary.stop.has_value());
  ASSERT_EQ(summary.failures.size(), 2u);
  EXPECT_EQ(summary.failures[0].invoice_id, "2-1");
  EXPECT_EQ(recorded_download_error_kind(summary.failures[0].error), "invalid_pdf");
  EXPECT_EQ(summary.failures[1].invoice_id, "4-1");
  EXPECT_EQ(summary.failures[1].error.message(), "Quorvane returned HTTP 404 Not Found.");
  // A naming warning goes with a successful download: 3-1 is counted as downloaded and is not
  // among the failures.
  ASSERT_EQ(summary.naming_warnings.size(), 1u);
  EXPECT_EQ(summary.naming_warnings[0].invoice_id, "3-1");
  EXPECT_EQ(summary.naming_warnings[0].warning.fallback_filename, "2024-05-06_invoice-3-1.pdf");
  EXPECT_EQ(requested_invoices(), (std::vector<std::string>{"j=1-1", "j=2-1", "j=3-1", "j=4-1"}));
  EXPECT_TRUE(history_.is_downloaded("1-1"));
  EXPECT_TRUE(history_.is_downloaded("3-1"));

  // The skipped count is 1 at the start and 2 at the end because 5-1 is found only during the run,
  // after its own "started" line. Indexes count from 1, and http_status is 0 where the failure is
  // not an HTTP status.
  const std::vector<std::string> expected{
      "INFO download batch started discovered=6 skipped=1 pending=5 mode=NewOnly",
      "INFO invoice download started invoice_id=\"1-1\" invoice_index=1 order_date=2024-03-05",
      "INFO invoice download completed invoice_id=\"1-1\"",
      "INFO invoice download started invoice_id=\"2-1\" invoice_index=2 order_date=2024-03-05",
      "WARN invoice download failed invoice_index=2 invoice_id=\"2-1\" order_date=2024-03-05 "
      "error_kind=\"invalid_pdf\" http_status=0",
      "INFO invoice download started invoice_id=\"3-1\" invoice_index=3 order_date=2024-05-06",
      "WARN invoice filename fallback used invoice_id=\"3-1\" fallback_filename=\"2024-05-06_invoice-3-1.pdf\" "
      "reason=\"Used fallback filename 2024-05-06_invoice-3-1.pdf because the response filename header was "
      "malformed.\"",
      "INFO invoice download completed invoice_id=\"3-1\"",
      "INFO invoice download started invoice_id=\"4-1\" invoice_index=4 order_date=2024-03-05",
      "WARN invoice download failed invoice_index=4 invoice_id=\"4-1\" order_date=2024-03-05 "
      "error_kind=\"vendor_http_status\" http_status=404",
      "INFO invoice download started invoice_id=\"5-1\" invoice_index=5 order_date=2024-03-05",
      "INFO invoice download skipped invoice_id=\"5-1\"",
      "INFO download batch finished downloaded=2 skipped=2 failed=2 unattempted=0",
  };
  EXPECT_EQ(result.events, expected);
}

TEST_F(Batch, AHistoryThatCannotBeSavedStopsTheRunBeforeTheNextInvoice) {
  for (const char* id : {"1-1", "2-1", "3-1"}) serve(id, portal::Pdf::for_invoice(id));
  DownloadPlan plan =
      DownloadPlan::create({invoice("1-1"), invoice("2-1"), invoice("3-1")}, history_, DownloadMode::Redownload);

  // Once the first invoice is recorded, a folder takes the history file's place.
  Run result = run(std::move(plan), [&](std::size_t handled) {
    // Acts once, between the first and second invoice, so the first save succeeds and the second
    // meets the folder.
    if (handled != 1) return;
    // The file has to go first, as a folder cannot be created over it. The inner "kept" folder
    // makes the new one non-empty, so a plain remove cannot clear it away.
    fs::remove(paths_.data_dir / kStateFileName);
    fs::create_directories(paths_.data_dir / kStateFileName / "kept");
  });
  const BatchSummary& summary = result.summary;
  EXPECT_EQ(result.progress, (std::vector<std::size_t>{1, 2}));
  // 2-1 counts as downloaded because its PDF was already in place when the save failed. With one
  // unattempted, that accounts for all three planned invoices.
  EXPECT_EQ(summary.downloaded, 2u);
  EXPECT_EQ(summary.unattempted, 1u);
  EXPECT_TRUE(summary.failures.empty());
  // The failed save is reported here and not in failures, which stays empty.
  ASSERT_TRUE(summary.stop.has_value());
  EXPECT_EQ(summary.stop->invoice_id, "2-1");
  EXPECT_EQ(summary.stop->error.kind(), StateError::Kind::Publish);
  // The third invoice is never requested; the second stays published but unrecorded.
  EXPECT_EQ(requested_invoices(), (std::vector<std::string>{"j=1-1", "j=2-1"}));
  EXPECT_TRUE(fs::exists(paths_.download_dir / "2024" / "2024-03-05_2-1.pdf"));
  EXPECT_TRUE(history_.is_downloaded("1-1"));
  // The history in memory must not claim what could not be saved, or a later NewOnly plan made
  // from it would leave 2-1 out.
  EXPECT_FALSE(history_.is_downloaded("2-1"));

  // Guards the subtraction below: size() is unsigned, and with fewer than two events the index
  // would wrap around.
  ASSERT_GE(result.events.size(), 2u);
  EXPECT_EQ(result.events[result.events.size() - 2],
            "ERROR download batch stopped because history could not be saved invoice_index=2 invoice_id=\"2-1\" "
            "order_date=2024-03-05 error_kind=\"state\" os_error=\"EISDIR: Is a directory\"");
  EXPECT_EQ(result.events.back(), "INFO download batch finished downloaded=2 skipped=0 failed=0 unattempted=1");
}

TEST_F(Batch, AnEmptyPlanStillStartsAndFinishes) {
  history_.downloaded_invoices["1-1"] = {kMarch5, "2024/2024-03-05_1-1.pdf"};
  // The first 1-1 is dropped because the history has it, and the second is dropped too, so both
  // count as skipped and nothing is pending. The run must then make no progress call and no
  // request, yet still log its start and finish.
  Run result = run(DownloadPlan::create({invoice("1-1"), invoice("1-1")}, history_, DownloadMode::NewOnly));
  EXPECT_TRUE(result.progress.empty());
  EXPECT_EQ(result.summary.skipped, 2u);
  EXPECT_EQ(result.summary.downloaded, 0u);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(result.events, (std::vector<std::string>{
                               "INFO download batch started discovered=2 skipped=2 pending=0 mode=NewOnly",
                               "INFO download batch finished downloaded=0 skipped=2 failed=0 unattempted=0",
                           }));
}

TEST_F(Batch, LogFieldsCarryTheShortenedIdAndTheHistoryTheWholeOne) {
  // Ids are the portal's to choose, and may be far too long for a log line.
  const std::string id = "9-" + std::string(130, '1');
  // The PDF is built for another id, 9-9; the history must still record the id that was asked for.
  serve(id, portal::Pdf::for_invoice("9-9"));
  Run result = run(DownloadPlan::create({invoice(id)}, history_, DownloadMode::NewOnly));
  ASSERT_EQ(result.summary.downloaded, 1u);
  // The full id has 132 characters. The log keeps the first 120, the "9-" and 118 ones, and puts
  // an ellipsis in place of the last 12.
  const std::string shown = "9-" + std::string(118, '1') + "\u2026";
  ASSERT_EQ(result.events.size(), 4u);
  EXPECT_EQ(result.events[1], "INFO invoice download started invoice_id=\"" + shown +
                                  "\" invoice_index=1 order_date=2024-03-05");
  EXPECT_EQ(result.events[2], "INFO invoice download completed invoice_id=\"" + shown + "\"");
  // The key must be the whole id: with shortened keys, two ids that share their first 120
  // characters would be taken for the same invoice.
  EXPECT_TRUE(history_.is_downloaded(id));
}

}  // namespace
}  // namespace quorvane_downloader::batch
