// A whole download command against the stand-in portal over real TLS, seen
// through what it reports: the steps in their order, what the plan counts, and
// a command that ends at discovery without planning or fetching anything.

#include "download_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "portal.h"
#include "portal_session.h"
#include "temp_dir.h"

namespace quorvane_downloader {
namespace {

namespace portal = qvx::portal;
using testing::TempDir;

// Runs run_download_command on a logged-in client and compares all it reports, line by line, with
// an expected list. The fixture builds a portal with three orders, logs in and empties the request
// log; run() then hands a fresh RecordingReport to the command and returns its lines. The paths
// and the history outlive a single run() within a test, so a second run sees what the first one
// stored. After the comparison the tests look at the portal's request log and at the history.
constexpr std::string_view kInvoicePath = "/auftrag_rechnung.htm";

Date ymd(int y, unsigned m, unsigned d) { return std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}; }

// Writes every call down as one line, so that a test compares the whole run.
class RecordingReport final : public DownloadCommandReport {
 public:
  void discovery_event(const discovery::DiscoveryEvent& event) override {
    // Only Progress is told apart; whatever else the variant holds is written as "listing orders".
    if (const auto* progress = std::get_if<discovery::Progress>(&event)) {
      steps.push_back(fmt::format("orders {}/{}", progress->completed, progress->total));
    } else {
      steps.emplace_back("listing orders");
    }
  }
  void discovery_ended() override { steps.emplace_back("discovery ended"); }
  void discovery_failed(const discovery::DiscoveryError& error) override {
    steps.push_back(fmt::format("failed: {} ({} warnings)", error.message(), error.warnings.size()));
  }
  void planned(const std::vector<discovery::DiscoveryWarning>& warnings, const PlannedDownloads& plan) override {
    // Cached counts orders, while skipped and pending count invoices, so only the last two add up
    // to found.
    steps.push_back(fmt::format("found {} cached {} skipped {} pending {} ({} warnings)", plan.discovered,
                                plan.cached_orders, plan.skipped, plan.pending, warnings.size()));
  }
  void invoices_handled(std::size_t handled) override { steps.push_back(fmt::format("handled {}", handled)); }
  void batch_ended(const batch::BatchSummary& summary, std::size_t discovery_warnings) override {
    steps.push_back(fmt::format("downloaded {} skipped {} failed {} ({} discovery warnings)", summary.downloaded,
                                summary.skipped, summary.failures.size(), discovery_warnings));
  }

  std::vector<std::string> steps;
};

class DownloadCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    portal::Scenario scenario = testing::scenario_with_customer();
    // Invoice 100-1 hangs on both 2024 orders, so their three buttons make two distinct invoices
    // and the plan reports "found 2". The 2023 order must stay out of a run for 2024: progress
    // ends at 2/2, not 3/3.
    scenario.orders = {
        portal::Order::make("2", ymd(2024, 6, 2),
                            {portal::InvoiceButton::final_invoice("200-1"), portal::InvoiceButton::final_invoice("100-1")}),
        portal::Order::make("1", ymd(2024, 3, 1), {portal::InvoiceButton::final_invoice("100-1")}),
        portal::Order::make("0", ymd(2023, 12, 30), {portal::InvoiceButton::final_invoice("000-1")}),
    };
    server_ = std::make_unique<portal::Portal>(std::move(scenario));
    client_ = testing::logged_in_client(*server_);
    ASSERT_TRUE(client_);
    // Logging in makes requests of its own; dropping them lets a test count just those of the
    // command.
    server_->clear_requests();
  }

  // The report is new on each call, so lines of two runs never mix, but the client, the paths and
  // the history are shared and carry over.
  std::vector<std::string> run(std::optional<std::int32_t> year, DownloadMode mode) {
    RecordingReport report;
    run_download_command(year, *client_, paths_, history_, mode, report);
    return report.steps;
  }

  std::size_t requests_to(std::string_view path) const {
    std::size_t count = 0;
    // Compares the path alone, without the query, so requests for different invoices add up.
    for (const auto& request : server_->requests()) count += request.path == path ? 1 : 0;
    return count;
  }

  TempDir temp_;
  // Built from temp_, which therefore has to be declared above it.
  AppPaths paths_{temp_.path() / "data", temp_.path() / "Downloads" / "Quorvane"};
  DownloadState history_;
  std::unique_ptr<portal::Portal> server_;
  // Declared after server_, so it is destroyed first, while the portal it talks to still exists.
  std::optional<VendorClient> client_;
};

TEST_F(DownloadCommand, ReportsEachStepInOrderAndFetchesWhatThePlanHolds) {
  // Only the history entry is made, no PDF is put in place: the entry alone turns 100-1 into the
  // one skipped invoice and leaves 200-1 pending.
  ASSERT_TRUE(history_.record_downloaded(paths_, "100-1", {ymd(2024, 3, 1), "2024/100-1.pdf"}));
  EXPECT_EQ(run(2024, DownloadMode::NewOnly),
            (std::vector<std::string>{"listing orders", "orders 0/2", "orders 1/2", "orders 2/2", "discovery ended",
                                      "found 2 cached 0 skipped 1 pending 1 (0 warnings)", "handled 1",
                                      "downloaded 1 skipped 1 failed 0 (0 discovery warnings)"}));
  EXPECT_EQ(requests_to(kInvoicePath), 1u);
  EXPECT_TRUE(history_.downloaded_invoices.contains("200-1"));

  // The second time the history holds both and the cache vouches for both orders.
  server_->clear_requests();
  // With nothing pending there is no "handled" line at all, yet cached orders still count through
  // the progress from 0/2 to 2/2.
  EXPECT_EQ(run(2024, DownloadMode::NewOnly),
            (std::vector<std::string>{"listing orders", "orders 0/2", "orders 1/2", "orders 2/2", "discovery ended",
                                      "found 2 cached 2 skipped 2 pending 0 (0 warnings)",
                                      "downloaded 0 skipped 2 failed 0 (0 discovery warnings)"}));
  EXPECT_EQ(requests_to(kInvoicePath), 0u);
}

TEST_F(DownloadCommand, EndsAtAFailedDiscoveryWithoutPlanningOrFetching) {
  struct Case {
    std::int32_t year;
    std::vector<std::string> steps;
    bool asks_the_portal;
  };
  // 32768 is one more than std::chrono::year can hold. Neither bad year gets as far as "listing
  // orders", while 2024 does and fails on the answer. In all three cases the end of discovery is
  // reported before its failure.
  const Case cases[] = {
      // Years the calendar cannot hold fail before any request.
      {0, {"discovery ended", "failed: The requested calendar year 0 is invalid. (0 warnings)"}, false},
      {32768, {"discovery ended", "failed: The requested calendar year 32768 is invalid. (0 warnings)"}, false},
      {2024,
       {"listing orders", "discovery ended",
        "failed: Quorvane returned an unrecognized page. (0 warnings)"},
       true},
  };
  for (const auto& c : cases) {
    server_->clear_requests();
    // The client still believes it is logged in, so the command sends its request and fails on the
    // page that comes back.
    if (c.asks_the_portal) server_->expire_sessions();
    EXPECT_EQ(run(c.year, DownloadMode::Redownload), c.steps) << c.year;
    EXPECT_EQ(requests_to(kInvoicePath), 0u) << c.year;
    // Checks both directions: the log must be empty for the bad years and must not be empty for
    // the expired session.
    EXPECT_EQ(server_->requests().empty(), !c.asks_the_portal) << c.year;
  }
  EXPECT_TRUE(history_.downloaded_invoices.empty());
}

}  // namespace
}  // namespace quorvane_downloader
