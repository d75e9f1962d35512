// The discovery run against the stand-in portal over real TLS: what it finds,
// what it reads again, what it keeps in the invoice-link cache, and what it
// saves when it stops.

#include "discovery.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "portal.h"
#include "portal_session.h"
#include "scoped_logging.h"
#include "temp_dir.h"
#include "files.h"
#include "process_settings.h"
#include "urls.h"

namespace quorvane_downloader::discovery {
namespace {

using testing::FileSizeLimit;

using testing::read_file;

namespace fs = std::filesystem;
namespace portal = qvx::portal;
using testing::TempDir;

// Compared with a request's path alone; the query is recorded separately.
constexpr std::string_view kDetail = "/konto_tracking_detail.htm";
constexpr std::string_view kOverview = "/konto_tracking.htm";

Date ymd(int y, unsigned m, unsigned d) { return std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}; }

// The portal also uses the number as the nId of the detail link: order "5" is requested with the
// query "nId=5", unless a test sets detail_href itself.
portal::Order order(std::string number, Date date, std::vector<portal::InvoiceButton> buttons) {
  return portal::Order::make(std::move(number), date, std::move(buttons));
}
portal::InvoiceButton final_invoice(std::string id) { return portal::InvoiceButton::final_invoice(std::move(id)); }

// Keeps order and duplicates, so a comparison with the result also catches an invoice reported
// twice or in the wrong place.
std::vector<std::string> ids(const std::vector<Invoice>& invoices) {
  std::vector<std::string> out;
  for (const auto& invoice : invoices) out.push_back(invoice.id);
  return out;
}

class Discovery : public ::testing::Test {
 protected:
  // Pages of two orders, so that a handful of orders spans several pages.
  void start(std::vector<portal::Order> orders) {
    // Orders are passed newest first, the sequence the expected results follow. With the cap of
    // two, five orders make three pages: two, two and one.
    portal::Scenario scenario = testing::scenario_with_customer();
    scenario.orders = std::move(orders);
    scenario.page_size_cap = 2;
    server_ = std::make_unique<portal::Portal>(std::move(scenario));
    client_ = testing::logged_in_client(*server_);
    // A fatal assertion in a helper only returns from the helper; the calling test goes on.
    ASSERT_TRUE(client_);
  }

  // Events and recorded requests are cleared first, so the counts below leave out the login and
  // earlier runs. state_ is deliberately kept: a second call in the same test is a warm run that
  // starts with the cache the first one filled.
  std::expected<DiscoveryReport, DiscoveryError> run(Date start, Date end, DownloadMode mode = DownloadMode::NewOnly) {
    events_.clear();
    server_->clear_requests();
    return discover(*client_, paths_, state_, [this](const DiscoveryEvent& event) { events_.push_back(event); }, start,
                    end, mode);
  }
  std::expected<DiscoveryReport, DiscoveryError> run_2024(DownloadMode mode = DownloadMode::NewOnly) {
    return run(ymd(2024, 1, 1), ymd(2024, 12, 31), mode);
  }

  // The nId of every detail page requested since the run began, in order.
  std::vector<std::string> detail_requests() const {
    // The entries are whole query strings, such as "nId=5" or "nId=3&nId=33", not bare numbers.
    std::vector<std::string> out;
    for (const auto& request : server_->requests()) {
      if (request.path == kDetail) out.push_back(request.query);
    }
    return out;
  }
  std::size_t overview_requests() const {
    // Taken once into a local, so that both iterators belong to the same container.
    auto seen = server_->requests();
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [](const auto& request) { return request.path == kOverview; }));
  }
  // Needed before a run that should be answered from the cache. A cached record whose invoices are
  // not in the download history does not spare the detail request, even when date and status
  // match, as the network failure test shows for order 4.
  void mark_downloaded(const std::vector<Invoice>& invoices) {
    for (const auto& invoice : invoices) {
      ASSERT_TRUE(state_.record_downloaded(paths_, invoice.id, {invoice.order_date, invoice.id + ".pdf"}));
    }
  }
  // Searches backwards for the newest Progress event. Without one it returns the largest size_t,
  // which no expected count can equal by accident.
  std::size_t last_progress() const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (const auto* progress = std::get_if<Progress>(&*it)) return progress->completed;
    }
    return static_cast<std::size_t>(-1);
  }
  fs::path state_file() const { return paths_.data_dir / "state.json"; }

  // The member order carries meaning: paths_ is built from temp_, and client_ is destroyed before
  // the portal it talks to.
  TempDir temp_;
  AppPaths paths_{temp_.path() / "data", temp_.path() / "Downloads" / "Quorvane"};
  DownloadState state_;
  std::unique_ptr<portal::Portal> server_;
  std::optional<VendorClient> client_;
  std::vector<DiscoveryEvent> events_;
};

TEST_F(Discovery, ReadsEveryPageAndOrderAndCachesWhatItFound) {
  // The pages hold orders 5 and 4, then 3 and 2, then 1. Only order 1 lies before the start of
  // 2024, so four orders with five invoices remain.
  start({order("5", ymd(2024, 6, 1), {final_invoice("500-1")}),
         order("4", ymd(2024, 5, 1), {final_invoice("400-1"), final_invoice("400-2")}),
         order("3", ymd(2024, 4, 1), {final_invoice("300-1")}),
         order("2", ymd(2024, 3, 1), {final_invoice("200-1")}),
         order("1", ymd(2023, 12, 1), {final_invoice("100-1")})});

  auto report = run_2024();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(ids(report->invoices), (std::vector<std::string>{"500-1", "400-1", "400-2", "300-1", "200-1"}));
  EXPECT_EQ(report->invoices[0].order_date, ymd(2024, 6, 1));
  EXPECT_EQ(report->invoices[0].download_url.href(), server_->url("/auftrag_rechnung.htm?j=500-1"));
  EXPECT_TRUE(report->warnings.empty());
  EXPECT_EQ(report->cached_orders, 0u);
  EXPECT_EQ(overview_requests(), 3u);  // the third page reaches back past the start
  EXPECT_EQ(detail_requests(), (std::vector<std::string>{"nId=5", "nId=4", "nId=3", "nId=2"}));

  // The total is known only when the listing is complete, so Progress{0, 4} follows ListingOrders,
  // and each of the four orders then adds one step.
  std::vector<DiscoveryEvent> expected_events{ListingOrders{}, Progress{0, 4}, Progress{1, 4},
                                              Progress{2, 4},  Progress{3, 4}, Progress{4, 4}};
  EXPECT_EQ(events_, expected_events);

  // Loaded afresh from disk, to show that the run saved its findings and that file and memory
  // agree.
  auto saved = DownloadState::load(paths_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->discovered_order_invoices.size(), 4u);
  EXPECT_EQ(saved->discovered_order_invoices.at("nId:4"),
            (OrderInvoiceRecord{ymd(2024, 5, 1), "Versendet", {"400-1", "400-2"}}));
  EXPECT_EQ(*saved, state_);
}

TEST_F(Discovery, AWarmRunReadsOnlyTheOrdersTheCacheCannotVouchFor) {
  // Two nId pairs in one link give no cache key, so this order can never be cached and is read in
  // every run.
  portal::Order two_keys = order("3", ymd(2024, 4, 1), {final_invoice("300-1")});
  two_keys.detail_href = "/konto_tracking_detail.htm?nId=3&nId=33";
  start({order("5", ymd(2024, 6, 1), {final_invoice("500-1")}),
         order("4", ymd(2024, 5, 1), {portal::InvoiceButton::preliminary("400-0")}), two_keys,
         order("2", ymd(2024, 3, 1), {final_invoice("200-1")}),
         order("1", ymd(2024, 2, 1), {final_invoice("100-1")})});

  auto cold = run_2024();
  ASSERT_TRUE(cold) << cold.error().message();
  EXPECT_EQ(detail_requests().size(), 5u);
  // Marks 500-1, 300-1, 200-1 and 100-1. Order 4 has only a preliminary invoice and so contributes
  // nothing to the report or the cache.
  mark_downloaded(cold->invoices);

  // Only the order without a key and the one with a preliminary invoice are read again.
  auto warm = run_2024();
  ASSERT_TRUE(warm) << warm.error().message();
  // The cache spares detail pages, never the listing: dates and statuses have to come from the
  // portal each time.
  EXPECT_EQ(overview_requests(), 3u);
  EXPECT_EQ(detail_requests(), (std::vector<std::string>{"nId=4", "nId=3&nId=33"}));
  // Orders 5, 2 and 1; the two that were read again do not count.
  EXPECT_EQ(warm->cached_orders, 3u);
  EXPECT_EQ(ids(warm->invoices), ids(cold->invoices));

  // A changed status is read again, and only that order.
  server_->modify_scenario([](portal::Scenario& scenario) { scenario.orders[3].status = "Zugestellt"; });
  auto changed = run_2024();
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(overview_requests(), 3u);
  // Index 3 in the scenario is order "2". Its cached status no longer matches the listing, so it
  // joins the two that are read every time, in listing order.
  EXPECT_EQ(detail_requests(), (std::vector<std::string>{"nId=4", "nId=3&nId=33", "nId=2"}));
  EXPECT_EQ(state_.discovered_order_invoices.at("nId:2").status, "Zugestellt");

  // Redownload trusts no cache: every page is read again.
  auto again = run_2024(DownloadMode::Redownload);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(detail_requests().size(), 5u);
  EXPECT_EQ(again->cached_orders, 0u);
}

TEST_F(Discovery, AnUnchangedRedownloadDoesNotRewriteTheHistory) {
  start({order("1", ymd(2024, 2, 1), {final_invoice("100-1")})});
  ASSERT_TRUE(run_2024());
  auto before = fs::last_write_time(state_file());
  // Moving the time back by an hour makes a rewrite visible even where file times are coarse. The
  // second run reads the detail page again but learns nothing new, so the file must keep this
  // time.
  fs::last_write_time(state_file(), before - std::chrono::hours(1));
  ASSERT_TRUE(run_2024(DownloadMode::Redownload));
  EXPECT_EQ(fs::last_write_time(state_file()), before - std::chrono::hours(1));
}

TEST_F(Discovery, ARangeThatEndsInsideTheFirstPageCostsOneOverviewRequest) {
  start({order("9", ymd(2024, 4, 2), {final_invoice("900-1")}),
         order("8", ymd(2024, 3, 10), {final_invoice("800-1")}),
         order("7", ymd(2024, 3, 5), {final_invoice("700-1")}),
         order("6", ymd(2024, 2, 28), {final_invoice("600-1")})});
  // Replaces the cap of two set by start(), so that all four orders arrive on a single page.
  server_->modify_scenario([](portal::Scenario& scenario) { scenario.page_size_cap = 50; });
  auto report = run(ymd(2024, 3, 1), ymd(2024, 3, 31));
  ASSERT_TRUE(report) << report.error().message();
  // Order 9 (2 April) is too new and order 6 (28 February) too old; neither appears in the result
  // or costs a detail request.
  EXPECT_EQ(ids(report->invoices), (std::vector<std::string>{"800-1", "700-1"}));
  EXPECT_EQ(overview_requests(), 1u);
  EXPECT_EQ(detail_requests(), (std::vector<std::string>{"nId=8", "nId=7"}));
}

TEST_F(Discovery, AnInvoiceOnTwoOrdersIsReportedOnceFromTheEarlierOrder) {
  start({order("2", ymd(2024, 3, 2), {final_invoice("shared-1"), final_invoice("200-1")}),
         order("1", ymd(2024, 3, 1), {final_invoice("100-1"), final_invoice("shared-1")})});
  auto report = run_2024();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(ids(report->invoices), (std::vector<std::string>{"shared-1", "200-1", "100-1"}));
  // "Earlier" means earlier in the listing, not by date: the shared invoice takes 2 March from
  // order 2, although order 1 is a day older.
  EXPECT_EQ(report->invoices[0].order_date, ymd(2024, 3, 2));
  // Duplicates are dropped only from the report. The cache records keep the full list of each
  // order, so the rule has to be applied again when a run is answered from them.
  EXPECT_EQ(state_.discovered_order_invoices.at("nId:2").invoice_ids, (std::vector<std::string>{"shared-1", "200-1"}));
  EXPECT_EQ(state_.discovered_order_invoices.at("nId:1").invoice_ids, (std::vector<std::string>{"100-1", "shared-1"}));

  // From the cache the same rule holds.
  mark_downloaded(report->invoices);
  auto warm = run_2024();
  ASSERT_TRUE(warm);
  EXPECT_EQ(warm->cached_orders, 2u);
  EXPECT_EQ(ids(warm->invoices), ids(report->invoices));
}

TEST_F(Discovery, ButtonsThatCannotBeReadAreWarningsAndForgetTheOrdersCache) {
  start({order("3", ymd(2024, 3, 3), {final_invoice("300-1")}),
         order("2", ymd(2024, 3, 2), {portal::InvoiceButton::unrecognized("200-1")}),
         order("1", ymd(2024, 3, 1), {portal::InvoiceButton::preliminary("100-0")})});
  // Records from an earlier run that the pages now contradict.
  state_.discovered_order_invoices["nId:2"] = {ymd(2024, 3, 2), "In Bearbeitung", {"200-1"}};
  // The planted status differs from the one the portal lists, so both orders are read again rather
  // than taken from the cache.
  state_.discovered_order_invoices["nId:1"] = {ymd(2024, 3, 1), "In Bearbeitung", {"100-1"}};

  auto report = run_2024();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(ids(report->invoices), std::vector<std::string>{"300-1"});
  // Only the unrecognized button is worth a warning; a preliminary invoice is an ordinary state
  // that simply yields nothing yet.
  ASSERT_EQ(report->warnings.size(), 1u);
  EXPECT_EQ(report->warnings[0].message(),
            "Could not discover invoices for order 2 (" + server_->url("/konto_tracking_detail.htm?nId=2") +
                "): The order detail page contains an unrecognized invoice action.");
  // The warning wraps the cause: the outer error names order and address, source() gives the
  // reason.
  EXPECT_EQ(report->warnings[0].error.source().kind(), VendorError::Kind::UnrecognizedInvoiceAction);
  // A record that the page no longer confirms is erased rather than left stale, or a later run
  // could report its invoices without looking.
  EXPECT_FALSE(state_.discovered_order_invoices.contains("nId:2"));
  EXPECT_FALSE(state_.discovered_order_invoices.contains("nId:1"));
  EXPECT_TRUE(state_.discovered_order_invoices.contains("nId:3"));
  // Orders that end in a warning or without an invoice count as completed too.
  EXPECT_EQ(last_progress(), 3u);
}

TEST_F(Discovery, ANetworkFailureStopsTheRunButKeepsWhatWasLearned) {
  start({order("5", ymd(2024, 3, 5), {final_invoice("500-1")}),
         order("4", ymd(2024, 3, 4), {portal::InvoiceButton::malformed("400-1")}),
         order("3", ymd(2024, 3, 3), {final_invoice("300-1")}),
         order("2", ymd(2024, 3, 2), {final_invoice("200-1")}),
         order("1", ymd(2024, 3, 1), {final_invoice("100-1")})});
  // Date and status match the listing, but 400-1 was never downloaded, so the page is read all the
  // same, and its malformed button then removes this record.
  state_.discovered_order_invoices["nId:4"] = {ymd(2024, 3, 4), "Versendet", {"400-1"}};
  // Only the page of order 3 is hit: orders 5 and 4 are handled before it, and orders 2 and 1 are
  // never reached.
  server_->set_fault(portal::Fault::cut_body(std::string(kDetail), 100).for_query("nId=3"));

  auto report = run_2024();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().failure.kind(), DiscoveryFailure::Kind::Vendor);
  const VendorError& error = *report.error().failure.vendor_error();
  EXPECT_EQ(error.kind(), VendorError::Kind::OrderDiscovery);
  EXPECT_EQ(error.source().kind(), VendorError::Kind::Network);
  EXPECT_EQ(error.order_number(), "3");
  // Warnings gathered before the stop travel with the error, so they are not lost with the missing
  // report.
  ASSERT_EQ(report.error().warnings.size(), 1u);
  EXPECT_EQ(report.error().warnings[0].error.source().kind(), VendorError::Kind::MalformedInvoiceAction);
  // Orders 5 and 4 are done; the one that failed does not count.
  EXPECT_EQ(last_progress(), 2u);

  auto saved = DownloadState::load(paths_);
  ASSERT_TRUE(saved);
  // Of the orders touched, 5 was learned, 4 was forgotten because of its malformed button and 3
  // failed, which leaves one record.
  EXPECT_EQ(saved->discovered_order_invoices.size(), 1u);
  EXPECT_TRUE(saved->discovered_order_invoices.contains("nId:5"));
  EXPECT_EQ(*saved, state_);
}

TEST_F(Discovery, AnExpiredSessionStopsTheRun) {
  start({order("2", ymd(2024, 3, 2), {final_invoice("200-1")}),
         order("1", ymd(2024, 3, 1), {final_invoice("100-1")})});
  // An unreadable invoice button costs one order a warning. An unrecognized page instead ends the
  // run, while order 2, read before it, stays cached.
  server_->set_fault(portal::Fault::expire_session_at(std::string(kDetail)).for_query("nId=1"));
  auto report = run_2024();
  ASSERT_FALSE(report);
  const VendorError& error = *report.error().failure.vendor_error();
  EXPECT_EQ(error.kind(), VendorError::Kind::OrderDiscovery);
  EXPECT_EQ(error.source().kind(), VendorError::Kind::UnexpectedResponse);
  EXPECT_EQ(report.error().message(),
            "Could not discover invoices for order 1 (" + server_->url("/konto_tracking_detail.htm?nId=1") +
                "): Quorvane returned an unrecognized page.");
  EXPECT_TRUE(state_.discovered_order_invoices.contains("nId:2"));
}

TEST_F(Discovery, AListingFailureSavesNothing) {
  start({order("3", ymd(2024, 3, 3), {final_invoice("300-1")}),
         order("2", ymd(2024, 3, 2), {final_invoice("200-1")}),
         order("1", ymd(2024, 3, 1), {final_invoice("100-1")})});
  // Page 2 leads back to the first page, which the walk began with.
  server_->modify_scenario([](portal::Scenario& scenario) {
    scenario.next_links[2] = {{.target = portal::NextLink::Target::FirstPage}};
  });
  auto report = run_2024();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().failure.vendor_error()->kind(), VendorError::Kind::PaginationLoop);
  EXPECT_EQ(report.error().message(), "Quorvane returned a repeating order overview link.");
  EXPECT_TRUE(report.error().warnings.empty());
  // Detail pages are requested only after the whole listing has succeeded, so a loop on page 2
  // means that not even the orders already listed are read.
  EXPECT_TRUE(detail_requests().empty());
  EXPECT_EQ(events_, std::vector<DiscoveryEvent>{ListingOrders{}});
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(Discovery, ADetailLinkWithAFragmentIsReadAsTheSameLinkWithout) {
  // A fragment never reaches the portal: the order is listed, its page read and cached.
  portal::Order fragment = order("1", ymd(2024, 3, 1), {final_invoice("100-1")});
  // The request below carries "nId=1" without "#top", and the cache key is the same as for the
  // plain link.
  fragment.detail_href = "/konto_tracking_detail.htm?nId=1#top";
  start({order("2", ymd(2024, 3, 2), {final_invoice("200-1")}), fragment});
  auto report = run_2024();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(ids(report->invoices), (std::vector<std::string>{"200-1", "100-1"}));
  EXPECT_EQ(detail_requests(), (std::vector<std::string>{"nId=2", "nId=1"}));
  EXPECT_TRUE(state_.discovered_order_invoices.contains("nId:2"));
  EXPECT_TRUE(state_.discovered_order_invoices.contains("nId:1"));
}

TEST_F(Discovery, UnsafeLinksStopTheRun) {
  start({order("2", ymd(2024, 3, 2), {final_invoice("200-1")}), order("1", ymd(2024, 3, 1), {final_invoice("100-1")})});

  // An off-origin detail link ends the listing itself.
  server_->modify_scenario([](portal::Scenario& scenario) {
    // Index 1 is order "1". The link of order 2 is still good, but one link to another host is
    // enough to end the listing before any detail page is read.
    scenario.orders[1].detail_href = "https://elsewhere.example/konto_tracking_detail.htm?nId=1";
  });
  auto off_origin = run_2024();
  ASSERT_FALSE(off_origin);
  EXPECT_EQ(off_origin.error().failure.vendor_error()->kind(), VendorError::Kind::UnsafeOrderLink);
  EXPECT_TRUE(detail_requests().empty());
}

TEST_F(Discovery, ACachedIdThatCannotBeALinkStopsTheRun) {
  start({order("1", ymd(2024, 3, 1), {final_invoice("100-1")})});
  state_.downloaded_invoices["bad\\id"] = {ymd(2024, 3, 1), "x.pdf"};
  // Date and status match the listing and the id is in the download history, so the order is taken
  // from the cache. The error therefore arises when a download link is built from the id, not from
  // a page.
  state_.discovered_order_invoices["nId:1"] = {ymd(2024, 3, 1), "Versendet", {"bad\\id"}};
  auto report = run_2024();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().failure.vendor_error()->kind(), VendorError::Kind::MalformedInvoiceAction);
  EXPECT_TRUE(detail_requests().empty());
}

TEST_F(Discovery, AFailedFinalSaveFailsTheRunAndLeavesTheFileAsItWas) {
  start({order("2", ymd(2024, 3, 2), {portal::InvoiceButton::unrecognized("200-1")}),
         order("1", ymd(2024, 3, 1), {final_invoice("100-1")})});
  // Gives the file some content that a failed save could damage; the comparison with "before"
  // depends on it.
  state_.downloaded_invoices["old-1"] = {ymd(2023, 1, 1), "2023/old.pdf"};
  ASSERT_TRUE(state_.save(paths_));
  const std::string before = read_file(state_file());

  std::expected<DiscoveryReport, DiscoveryError> report;
  {
    // The braces confine the limit to the run, so it is lifted before the checks; the report is
    // declared outside to outlive them.
    FileSizeLimit limit(16);
    report = run_2024();
  }
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().failure.kind(), DiscoveryFailure::Kind::CacheSave);
  EXPECT_EQ(report.error().message(), "Could not save the discovered invoice links: Could not write the download history.");
  EXPECT_EQ(report.error().warnings.size(), 1u);
  EXPECT_EQ(read_file(state_file()), before);
  // The failed save is undone in memory as well, so state_ never claims links that the file does
  // not hold.
  EXPECT_TRUE(state_.discovered_order_invoices.empty());
  // state.json is the only entry, which shows that the failed write left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths_.data_dir), fs::directory_iterator()), 1);
}

TEST_F(Discovery, AFailedSaveAfterAStopNamesBothFailures) {
  start({order("2", ymd(2024, 3, 2), {final_invoice("200-1")}),
         order("1", ymd(2024, 3, 1), {final_invoice("100-1")})});
  ASSERT_TRUE(state_.save(paths_));
  // Order 2 succeeds first, so there is something new to save when order 1 stops the run. That
  // save then fails too, and the message must name both causes.
  server_->set_fault(portal::Fault::status_code(std::string(kDetail), 503).for_query("nId=1"));
  std::expected<DiscoveryReport, DiscoveryError> report;
  {
    FileSizeLimit limit(16);
    report = run_2024();
  }
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().failure.kind(), DiscoveryFailure::Kind::VendorAndCacheSave);
  EXPECT_EQ(report.error().message(),
            "Invoice discovery failed (Could not discover invoices for order 1 (" +
                server_->url("/konto_tracking_detail.htm?nId=1") +
                "): Quorvane returned HTTP 503 Service Unavailable.), and the updated invoice-link cache could not be "
                "saved: Could not write the download history.");
}

TEST_F(Discovery, AnEmptyRangeSendsNoDetailRequestAndWritesNothing) {
  start({});
  auto report = run_2024();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->invoices.empty());
  EXPECT_EQ(report->cached_orders, 0u);
  // Even with nothing to do the total is announced, so a listener sees the listing end with zero
  // of zero.
  EXPECT_EQ((std::vector<DiscoveryEvent>{ListingOrders{}, Progress{0, 0}}), events_);
  EXPECT_TRUE(detail_requests().empty());
  // With nothing learned there is nothing to save, and the file is not even created.
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(Discovery, LogsTheRunUnderItsOwnTarget) {
  testing::ScopedLogging scoped(temp_.path() / "log-home");
  auto guard = logging::init();
  start({order("2", ymd(2024, 3, 2), {portal::InvoiceButton::unrecognized("200-1")}),
         order("1", ymd(2024, 3, 1), {final_invoice("100-1")})});
  ASSERT_TRUE(run_2024());
  // Without for_query the fault applies to each detail page. The redownload therefore stops at
  // order 2, the first one listed, before a warning can arise; hence warnings=0 below.
  server_->set_fault(portal::Fault::status_code(std::string(kDetail), 503));
  ASSERT_FALSE(run_2024(DownloadMode::Redownload));
  ASSERT_TRUE(guard.log_directory());

  const std::string log = testing::read_files_in(scoped.log_folder());
  // Level names are padded to five characters, so " INFO" and " WARN" begin with a space where
  // "ERROR" does not.
  const std::string target = " quorvane_downloader::discovery: ";
  // Each line is searched for on its own; their sequence in the log is not checked. order_index
  // counts from 1.
  for (const std::string& expected : {
           " INFO" + target + "invoice discovery started start=2024-01-01 end=2024-12-31 mode=NewOnly\n",
           " INFO" + target + "order listing completed orders=2\n",
           " WARN" + target +
               "invoice action could not be discovered for an order order_index=1 order_date=2024-03-02 "
               "order_number=\"2\" error_kind=\"unrecognized_invoice_action\"\n",
           " INFO" + target + "invoice discovery finished invoices=1 cached_orders=0 warnings=1\n",
           " INFO" + target + "invoice discovery started start=2024-01-01 end=2024-12-31 mode=Redownload\n",
           "ERROR" + target +
               "invoice discovery stopped error_kind=\"vendor_http_status\" http_status=503 order_number=\"2\" "
               "warnings=0\n",
       }) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\nin:\n" << log;
  }
}

TEST(OrderCacheKey, TakesTheOneNIdPairOrNothing) {
  struct Case {
    std::string detail_url;
    std::optional<std::string> key;
  };
  // The key is "nId:" plus the decoded value: "a%20b+c" becomes "a b c", and %C3%A4 becomes one
  // letter. The name is case-sensitive, and an empty value or a second pair gives no key, even if
  // both pairs are equal. Values with control characters are refused too: a line feed (%0A),
  // U+0085 (%C2%85) and delete (%7F).
  const Case cases[] = {
      {"https://shop.example/konto_tracking_detail.htm?nId=42", "nId:42"},
      {"https://shop.example/konto_tracking_detail.htm?sid=abc&nId=42&x=1", "nId:42"},
      {"https://shop.example/konto_tracking_detail.htm?nId=a%20b+c", "nId:a b c"},
      {"https://shop.example/konto_tracking_detail.htm?nId=%C3%A4", "nId:\u00e4"},
      {"https://shop.example/konto_tracking_detail.htm", std::nullopt},
      {"https://shop.example/konto_tracking_detail.htm?NID=42", std::nullopt},
      {"https://shop.example/konto_tracking_detail.htm?nId=", std::nullopt},
      {"https://shop.example/konto_tracking_detail.htm?nId=1&nId=1", std::nullopt},
      {"https://shop.example/konto_tracking_detail.htm?nId=4%0A2", std::nullopt},
      {"https://shop.example/konto_tracking_detail.htm?nId=4%C2%852", std::nullopt},
      {"https://shop.example/konto_tracking_detail.htm?nId=4%7F", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the link varies between the cases, so a difference in the key can come from nothing
    // else.
    Order order{"1", "A-1", ymd(2024, 1, 1), std::nullopt, "Versendet", testing::parse_url(c.detail_url)};
    EXPECT_EQ(order_cache_key(order), c.key) << c.detail_url;
  }
}

}  // namespace
}  // namespace quorvane_downloader::discovery
