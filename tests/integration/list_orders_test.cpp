// The order overview walk against the stand-in portal over real TLS: paging,
// the date range, the checks across pages and the links the portal writes.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pages.h"
#include "portal.h"
#include "portal_session.h"
#include "portal/client.h"

namespace quorvane_downloader {
namespace {

using namespace std::chrono;
namespace portal = qvx::portal;

constexpr std::string_view kOverviewPath = "/konto_tracking.htm";

// Orders named after their dates ("d0320" for 20 March 2024), in the order given.
std::vector<portal::Order> orders_on(const std::vector<year_month_day>& dates) {
  std::vector<portal::Order> orders;
  for (const auto date : dates) {
    const auto day_text = std::to_string(static_cast<unsigned>(date.day()));
    const auto month_text = std::to_string(static_cast<unsigned>(date.month()));
    orders.push_back(portal::Order::make("d" + std::string(month_text.size() < 2 ? "0" : "") + month_text +
                                             std::string(day_text.size() < 2 ? "0" : "") + day_text,
                                         date));
  }
  return orders;
}

std::vector<std::string> numbers(const std::vector<Order>& orders) {
  std::vector<std::string> result;
  for (const auto& order : orders) result.push_back(order.order_number);
  return result;
}

// A logged-in client on a portal with `scenario`; the requests of the walk are
// those after `login_requests_`.
class ListOrdersTest : public ::testing::Test {
 protected:
  void start(portal::Scenario scenario) {
    scenario.customers.push_back(
        {testing::kTestCustomer.identifier, std::string(testing::kTestCustomer.password.view())});
    server_ = std::make_unique<portal::Portal>(std::move(scenario));
    client_ = testing::logged_in_client(*server_);
    ASSERT_TRUE(client_.has_value());
    login_requests_ = server_->requests().size();
  }

  // The query of every overview request the walk sent, in order.
  std::vector<std::string> overview_queries() const {
    std::vector<std::string> queries;
    const auto seen = server_->requests();
    for (std::size_t i = login_requests_; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].method, "GET");
      EXPECT_EQ(seen[i].path, kOverviewPath);
      queries.push_back(seen[i].query);
    }
    return queries;
  }

  // The number the portal gives the n-th request of the walk (1-based), for faults.
  std::size_t walk_request(std::size_t n) const { return login_requests_ + n; }

  std::unique_ptr<portal::Portal> server_;
  std::optional<VendorClient> client_;
  std::size_t login_requests_ = 0;
};

const auto kMarch2024Start = year{2024} / 3 / 1;
const auto kMarch2024End = year{2024} / 3 / 31;

TEST_F(ListOrdersTest, WalksThePagesUntilOneReachesBeforeTheStart) {
  portal::Scenario scenario;
  scenario.orders = orders_on({year{2024} / 4 / 2, year{2024} / 3 / 20, year{2024} / 3 / 20,  // page 1
                               year{2024} / 3 / 10, year{2024} / 3 / 1, year{2024} / 2 / 28,  // page 2
                               year{2024} / 2 / 10});
  scenario.page_size_cap = 3;
  start(std::move(scenario));

  auto orders = client_->list_orders(kMarch2024Start, kMarch2024End);
  ASSERT_TRUE(orders.has_value()) << orders.error().message();
  // April is left out while the walk goes on; equal dates in a row are fine.
  EXPECT_EQ(numbers(*orders), (std::vector<std::string>{"d0320", "d0320", "d0310", "d0301"}));
  EXPECT_EQ(overview_queries(), (std::vector<std::string>{"limit=50", "page=2&limit=50"}));

  // Every field as the page shows it, the detail link resolved on the portal origin.
  const Order& first = orders->front();
  EXPECT_EQ(first.job_number, "A-d0320");
  EXPECT_EQ(first.order_date, year{2024} / 3 / 20);
  EXPECT_EQ(first.status, "Versendet");
  EXPECT_FALSE(first.reference.has_value());
  EXPECT_EQ(first.detail_url.href(), server_->url("/konto_tracking_detail.htm?nId=d0320"));
}

TEST_F(ListOrdersTest, ARangeEndingInsideTheFirstPageCostsOneRequest) {
  portal::Scenario scenario;
  scenario.orders = orders_on({year{2024} / 3 / 10, year{2024} / 3 / 5, year{2024} / 2 / 28, year{2024} / 2 / 1});
  scenario.page_size_cap = 3;
  start(std::move(scenario));

  auto orders = client_->list_orders(kMarch2024Start, kMarch2024End);
  ASSERT_TRUE(orders.has_value()) << orders.error().message();
  EXPECT_EQ(numbers(*orders), (std::vector<std::string>{"d0310", "d0305"}));
  EXPECT_EQ(overview_queries(), (std::vector<std::string>{"limit=50"}));

  // One day is a range of its own.
  orders = client_->list_orders(year{2024} / 3 / 5, year{2024} / 3 / 5);
  ASSERT_TRUE(orders.has_value()) << orders.error().message();
  EXPECT_EQ(numbers(*orders), (std::vector<std::string>{"d0305"}));
}

// The first day of a range is inside it: a page that ends on it says nothing about
// the next one, which may hold more orders of that day. Stopping there would lose
// the invoices of a year's January 1 whenever the overview breaks a page on it.
TEST_F(ListOrdersTest, APageEndingOnTheStartDateDoesNotEndTheWalk) {
  portal::Scenario scenario;
  scenario.orders = orders_on({year{2024} / 3 / 20, year{2024} / 3 / 10,  // page 1
                               year{2024} / 3 / 10, year{2024} / 3 / 1});
  scenario.page_size_cap = 2;
  start(std::move(scenario));

  auto orders = client_->list_orders(year{2024} / 3 / 10, kMarch2024End);
  ASSERT_TRUE(orders.has_value()) << orders.error().message();
  EXPECT_EQ(numbers(*orders), (std::vector<std::string>{"d0320", "d0310", "d0310"}));
  EXPECT_EQ(overview_queries(), (std::vector<std::string>{"limit=50", "page=2&limit=50"}));
}

TEST_F(ListOrdersTest, EndsAtTheLastPageHoweverThePortalMarksIt) {
  // Each way of marking the last page, each with another way of writing the links.
  const std::vector<std::pair<portal::LastPageNextLink, portal::PaginationLinks>> cases = {
      {portal::LastPageNextLink::DisabledClass, portal::PaginationLinks::RelativeQuery},
      {portal::LastPageNextLink::HashHref, portal::PaginationLinks::AbsolutePath},
      {portal::LastPageNextLink::Absent, portal::PaginationLinks::AbsoluteUrl},
  };
  for (const auto& [last, links] : cases) {
    SCOPED_TRACE(static_cast<int>(last));
    portal::Scenario scenario;
    scenario.orders = orders_on({year{2024} / 3 / 9, year{2024} / 3 / 8, year{2024} / 3 / 7, year{2024} / 3 / 6,
                                 year{2024} / 3 / 5});
    scenario.page_size_cap = 2;
    scenario.last_page_next_link = last;
    scenario.pagination_links = links;
    start(std::move(scenario));

    auto orders = client_->list_orders(kMarch2024Start, kMarch2024End);
    ASSERT_TRUE(orders.has_value()) << orders.error().message();
    EXPECT_EQ(orders->size(), 5u);
    EXPECT_EQ(overview_queries(), (std::vector<std::string>{"limit=50", "page=2&limit=50", "page=3&limit=50"}));
  }
}

TEST_F(ListOrdersTest, AnEmptyOverviewIsAnEmptyList) {
  start(portal::Scenario{});
  auto orders = client_->list_orders(kMarch2024Start, kMarch2024End);
  ASSERT_TRUE(orders.has_value()) << orders.error().message();
  EXPECT_TRUE(orders->empty());
  EXPECT_EQ(overview_queries().size(), 1u);
}

TEST_F(ListOrdersTest, ANewerOrderOnALaterPageIsRefusedEvenOutsideTheRange) {
  portal::Scenario scenario;
  scenario.orders = orders_on({year{2024} / 3 / 10, year{2024} / 3 / 5,  // page 1
                               year{2024} / 3 / 6, year{2024} / 3 / 1});
  scenario.page_size_cap = 2;
  start(std::move(scenario));

  // Nothing is in January, so nothing would be taken; the overview is still checked.
  auto orders = client_->list_orders(year{2024} / 1 / 1, year{2024} / 1 / 31);
  ASSERT_FALSE(orders.has_value());
  EXPECT_EQ(orders.error().kind(), VendorError::Kind::UnexpectedOrderSequence);
  EXPECT_EQ(overview_queries().size(), 2u);
}

TEST_F(ListOrdersTest, AQueryOnlyNextLinkIsFetchedWithFiftyOrdersPerPage) {
  portal::Scenario scenario;
  scenario.orders = orders_on({year{2024} / 3 / 9, year{2024} / 3 / 8, year{2024} / 3 / 7});
  scenario.page_size_cap = 2;
  scenario.next_link_href = "?page=2&limit=10";
  start(std::move(scenario));

  auto orders = client_->list_orders(kMarch2024Start, kMarch2024End);
  ASSERT_TRUE(orders.has_value()) << orders.error().message();
  EXPECT_EQ(orders->size(), 3u);
  EXPECT_EQ(overview_queries(), (std::vector<std::string>{"limit=50", "page=2&limit=50"}));
}

TEST_F(ListOrdersTest, ALinkBackToAPageAlreadyReadIsAPaginationLoop) {
  struct Case {
    std::string next_link;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      // The first page itself, once its limit is rewritten.
      {"/konto_tracking.htm?limit=7", 1},
      // Page 2 links to itself.
      {"?page=2&limit=2", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next_link);
    portal::Scenario scenario;
    scenario.orders = orders_on({year{2024} / 3 / 9, year{2024} / 3 / 9, year{2024} / 3 / 9, year{2024} / 3 / 9,
                                 year{2024} / 3 / 9});
    scenario.page_size_cap = 2;
    scenario.next_link_href = c.next_link;
    start(std::move(scenario));

    auto orders = client_->list_orders(kMarch2024Start, kMarch2024End);
    ASSERT_FALSE(orders.has_value());
    EXPECT_EQ(orders.error().kind(), VendorError::Kind::PaginationLoop);
    EXPECT_EQ(overview_queries().size(), c.requests);
  }
}

TEST_F(ListOrdersTest, AnUnsafeNextLinkIsNeverFollowed) {
  for (const std::string next_link : {"https://127.0.0.1:{port}/konto_tracking.htm?page=2",
                                      "/konto_tracking_detail.htm?nId=1", "?page=2#oben",
                                      "https://kunde@localhost:{port}/konto_tracking.htm?page=2"}) {
    SCOPED_TRACE(next_link);
    portal::Scenario scenario;
    scenario.orders = orders_on({year{2024} / 3 / 9, year{2024} / 3 / 8, year{2024} / 3 / 7});
    scenario.page_size_cap = 2;
    start(std::move(scenario));
    std::string href = next_link;
    if (const auto at = href.find("{port}"); at != std::string::npos) {
      href.replace(at, 6, std::to_string(server_->port()));
    }
    server_->modify_scenario([&](portal::Scenario& s) { s.next_link_href = href; });

    auto orders = client_->list_orders(kMarch2024Start, kMarch2024End);
    ASSERT_FALSE(orders.has_value());
    EXPECT_EQ(orders.error().kind(), VendorError::Kind::UnsafeOrderLink);
    EXPECT_EQ(overview_queries().size(), 1u);
  }
}

TEST_F(ListOrdersTest, AFailureOnALaterPageEndsTheWalkWithoutAPartialList) {
  portal::Scenario scenario;
  scenario.orders = orders_on({year{2024} / 3 / 9, year{2024} / 3 / 8, year{2024} / 3 / 7, year{2024} / 3 / 6,
                               year{2024} / 3 / 5});
  scenario.page_size_cap = 2;
  start(std::move(scenario));

  // The session ends before the second page: the portal shows its login form.
  server_->set_fault(portal::Fault::expire_session_at(std::string(kOverviewPath)).on_request(walk_request(2)));
  auto orders = client_->list_orders(kMarch2024Start, kMarch2024End);
  ASSERT_FALSE(orders.has_value());
  EXPECT_EQ(orders.error().kind(), VendorError::Kind::UnexpectedResponse);
  EXPECT_EQ(overview_queries().size(), 2u);
}

TEST_F(ListOrdersTest, ARowWithoutADateOrAnErrorStatusEndsTheWalk) {
  portal::Scenario scenario;
  scenario.orders = orders_on({year{2024} / 3 / 9, year{2024} / 3 / 8, year{2024} / 3 / 7});
  scenario.page_size_cap = 2;
  start(std::move(scenario));

  // A logged-in overview page whose one row has lost its date label.
  const auto undated = portal::Order::make("u1", year{2024} / 3 / 1);
  std::string page = portal::pages::overview_page({&undated}, {});
  const auto label = page.find("Eingangsdatum");
  ASSERT_NE(label, std::string::npos);
  page.replace(label, std::string_view("Eingangsdatum").size(), "Datum");
  portal::Fault bad_page;
  bad_page.path = std::string(kOverviewPath);
  bad_page.status = 200;
  bad_page.body = page;
  bad_page.headers.push_back({"Content-Type", "text/html; charset=UTF-8"});
  server_->set_fault(std::move(bad_page).on_request(walk_request(2)));

  auto orders = client_->list_orders(kMarch2024Start, kMarch2024End);
  ASSERT_FALSE(orders.has_value());
  EXPECT_EQ(orders.error(), VendorError::malformed_order("date"));

  server_->clear_faults();
  server_->set_fault(portal::Fault::status_code(std::string(kOverviewPath), 500).on_request(walk_request(4)));
  orders = client_->list_orders(kMarch2024Start, kMarch2024End);
  ASSERT_FALSE(orders.has_value());
  EXPECT_EQ(orders.error(), VendorError::http_status(500));
  EXPECT_EQ(overview_queries().size(), 4u);
}

TEST_F(ListOrdersTest, AStartAfterTheEndSendsNothing) {
  portal::Scenario scenario;
  scenario.orders = orders_on({year{2024} / 3 / 9});
  start(std::move(scenario));

  auto orders = client_->list_orders(year{2024} / 3 / 2, year{2024} / 3 / 1);
  ASSERT_FALSE(orders.has_value());
  EXPECT_EQ(orders.error().kind(), VendorError::Kind::InvalidDateRange);
  EXPECT_TRUE(overview_queries().empty());
}

}  // namespace
}  // namespace quorvane_downloader
