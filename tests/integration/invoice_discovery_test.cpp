// Reading order detail pages from the stand-in portal over real TLS, through
// the logged-in session: what one order yields, and how each failure is reported.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "portal.h"
#include "portal_session.h"
#include "portal/client.h"
#include "portal/invoices.h"
#include "urls.h"

namespace quorvane_downloader {
namespace {

using namespace std::chrono;
namespace portal = qvx::portal;

// Asks a client for the invoices of one order and compares the whole result or the whole error.
// Most tests start a portal that holds order 4711 with chosen buttons, log in, and pass a
// hand-made Order to discover_order_invoices, so the order list is not read and the detail address
// can be anything. Errors that arise once the page is requested come back wrapped with the order,
// and the tests look at the inner one through source(). The portal's request log shows what was
// really sent.
constexpr Date kOrderDate = year{2024} / March / 5;
constexpr std::string_view kDetailPathAndQuery = "/konto_tracking_detail.htm?nId=4711";

using testing::parse_url;

// The buttons appear on the one order's page; the scenario goes to the Portal constructor, so
// another set of buttons needs another portal.
portal::Scenario scenario_with(std::vector<portal::InvoiceButton> buttons) {
  portal::Scenario scenario = testing::scenario_with_customer();
  scenario.orders.push_back(portal::Order::make("4711", kOrderDate, std::move(buttons)));
  return scenario;
}

// parse_url takes the address as it is, so unsafe ones reach the client, which has to refuse them
// itself.
Order order_at(const std::string& detail_url) {
  return Order{"4711", "A-4711", kOrderDate, std::nullopt, "Versendet", parse_url(detail_url)};
}

// Leaves out the login and other pages, so a test can count and read just the detail requests, in
// their order.
std::vector<portal::RecordedRequest> detail_requests(const portal::Portal& server) {
  std::vector<portal::RecordedRequest> requests;
  for (auto& request : server.requests()) {
    if (request.path == kDetailPath) requests.push_back(std::move(request));
  }
  return requests;
}

TEST(InvoiceDiscoveryTest, ReadsTheFinalInvoicesOfAnOrder) {
  // Only the two final invoices may come back, in page order. The preliminary one and the
  // unrelated button are passed over without an error.
  portal::Portal server(scenario_with({
      portal::InvoiceButton::final_invoice("12345-1"),
      portal::InvoiceButton::preliminary("V-77"),
      {portal::InvoiceButton::Kind::Other, "", std::nullopt, false},
      portal::InvoiceButton::final_invoice("12345-2"),
  }));
  auto client = testing::logged_in_client(server);
  ASSERT_TRUE(client);

  auto invoices = client->discover_order_invoices(order_at(server.url(kDetailPathAndQuery)));
  ASSERT_TRUE(invoices.has_value()) << invoices.error().message();
  // Built by the client's own invoice_from_id, so reading a page and rebuilding from an id must
  // agree in every field.
  const std::vector<Invoice> expected = {
      *client->invoice_from_id("12345-1", kOrderDate),
      *client->invoice_from_id("12345-2", kOrderDate),
  };
  EXPECT_EQ(*invoices, expected);
  // Spells the address out, because the comparison above would also hold if both sides were wrong
  // in the same way.
  EXPECT_EQ(expected[0].download_url.href(), server.url("/auftrag_rechnung.htm?j=12345-1"));
  for (const auto& invoice : *invoices) EXPECT_TRUE(is_safe_invoice_url(invoice, client->base_url()));
  ASSERT_EQ(detail_requests(server).size(), 1u);
  EXPECT_EQ(detail_requests(server)[0].query, "nId=4711");
}

TEST(InvoiceDiscoveryTest, AnUnsafeDetailUrlIsRefusedUnwrappedWithoutARequest) {
  portal::Portal server(scenario_with({portal::InvoiceButton::final_invoice("12345-1")}));
  auto client = testing::logged_in_client(server);
  ASSERT_TRUE(client);
  const std::string port = std::to_string(server.port());
  // Each address strays from the right one in a single point: the path, a fragment, a user name,
  // the host, the scheme. Every one of these has to be enough for a refusal.
  for (const std::string& unsafe : {
           "https://localhost:" + port + "/konto_tracking.htm?nId=4711",
           "https://localhost:" + port + "/konto_tracking_detail.htm?nId=4711#x",
           "https://someone@localhost:" + port + "/konto_tracking_detail.htm?nId=4711",
           "https://127.0.0.1:" + port + "/konto_tracking_detail.htm?nId=4711",
           "http://localhost:" + port + "/konto_tracking_detail.htm?nId=4711",
       }) {
    // Removes the login and the previous round from the log, so that it must be empty after the
    // call.
    server.clear_requests();
    auto invoices = client->discover_order_invoices(order_at(unsafe));
    ASSERT_FALSE(invoices.has_value()) << unsafe;
    // The bare kind, not wrapped as OrderDiscovery: the address is refused before any page is
    // asked for.
    EXPECT_EQ(invoices.error(), VendorError(VendorError::Kind::UnsafeOrderLink)) << unsafe;
    EXPECT_TRUE(server.requests().empty()) << unsafe;
  }
}

TEST(InvoiceDiscoveryTest, AFailedPageNamesTheOrderButNoSessionParameter) {
  portal::Portal server(scenario_with({portal::InvoiceButton::final_invoice("12345-1")}));
  auto client = testing::logged_in_client(server);
  ASSERT_TRUE(client);
  // Set after the login and only for the detail path, so the session itself is good.
  server.set_fault(portal::Fault::status_code(std::string(kDetailPath), 500, "<html>Fehler</html>"));

  auto invoices = client->discover_order_invoices(
      order_at(server.url("/konto_tracking_detail.htm?PHPSESSID=SECRET42&nId=4711&tab=2")));
  ASSERT_FALSE(invoices.has_value());
  const VendorError& error = invoices.error();
  ASSERT_EQ(error.kind(), VendorError::Kind::OrderDiscovery);
  // The wrapper keeps the cause as an error of its own, so callers need not search the message
  // text.
  EXPECT_EQ(error.source(), VendorError::http_status(500));
  EXPECT_EQ(error.order_number(), "4711");
  // The address in the message is cut down to what names the order: of the three parameters sent,
  // only nId=4711 is left.
  EXPECT_EQ(error.message(), "Could not discover invoices for order 4711 (" + server.url(kDetailPathAndQuery) +
                                 "): Quorvane returned HTTP 500 Internal Server Error.");
  EXPECT_EQ(error.message().find("SECRET42"), std::string::npos);
  // The portal itself did get the whole URL.
  ASSERT_EQ(detail_requests(server).size(), 1u);
  EXPECT_EQ(detail_requests(server)[0].query, "PHPSESSID=SECRET42&nId=4711&tab=2");
}

TEST(InvoiceDiscoveryTest, AnExpiredSessionIsAnUnrecognisedPageOfThatOrder) {
  portal::Portal server(scenario_with({portal::InvoiceButton::final_invoice("12345-1")}));
  auto client = testing::logged_in_client(server);
  ASSERT_TRUE(client);
  // The client is not told. It sends the request with its old session and has to judge by the page
  // it gets.
  server.expire_sessions();

  auto invoices = client->discover_order_invoices(order_at(server.url(kDetailPathAndQuery)));
  ASSERT_FALSE(invoices.has_value());
  ASSERT_EQ(invoices.error().kind(), VendorError::Kind::OrderDiscovery);
  EXPECT_EQ(invoices.error().source(), VendorError(VendorError::Kind::UnexpectedResponse));
}

TEST(InvoiceDiscoveryTest, ABadInvoiceButtonFailsItsOrder) {
  struct Case {
    const char* what;
    portal::InvoiceButton button;
    VendorError::Kind expected;
  };
  auto without_onclick = portal::InvoiceButton::final_invoice("12345-2");
  // A final invoice button whose script is gone altogether; it counts as malformed, like one with
  // too few arguments.
  without_onclick.omit_onclick = true;
  const std::vector<Case> cases = {
      {"unrecognised script", portal::InvoiceButton::unrecognized("12345-2"), VendorError::Kind::UnrecognizedInvoiceAction},
      {"one argument", portal::InvoiceButton::malformed("12345-2"), VendorError::Kind::MalformedInvoiceAction},
      {"session argument", portal::InvoiceButton::unsupported_session("12345-2"),
       VendorError::Kind::UnsupportedInvoiceSessionArgument},
      {"no onclick", without_onclick, VendorError::Kind::MalformedInvoiceAction},
  };
  for (const auto& c : cases) {
    // A good button comes before the bad one. The call must still fail as a whole, since a list
    // with just 12345-1 would look complete.
    portal::Portal server(scenario_with({portal::InvoiceButton::final_invoice("12345-1"), c.button}));
    auto client = testing::logged_in_client(server);
    ASSERT_TRUE(client);
    auto invoices = client->discover_order_invoices(order_at(server.url(kDetailPathAndQuery)));
    ASSERT_FALSE(invoices.has_value()) << c.what;
    ASSERT_EQ(invoices.error().kind(), VendorError::Kind::OrderDiscovery) << c.what;
    EXPECT_EQ(invoices.error().source().kind(), c.expected) << c.what;
  }
}

// The preliminary label has an umlaut: a page in a legacy charset must be read by
// its declaration before the labels are compared.
TEST(InvoiceDiscoveryTest, ReadsAPageInItsDeclaredCharset) {
  auto scenario = scenario_with({portal::InvoiceButton::preliminary("V-1")});
  // The declaration and the encoding below must change together; bytes that contradict their
  // header would be a different test.
  scenario.page_style.content_type = "text/html; charset=ISO-8859-1";
  scenario.page_style.encoding = portal::PageEncoding::Latin1;
  portal::Portal server(scenario);
  auto client = testing::logged_in_client(server);
  ASSERT_TRUE(client);

  auto invoices = client->discover_order_invoices(order_at(server.url(kDetailPathAndQuery)));
  ASSERT_TRUE(invoices.has_value()) << invoices.error().message();
  // Success with an empty list means that the label was recognised and its invoice left out, which
  // is not the same as a failure.
  EXPECT_TRUE(invoices->empty());
}

TEST(InvoiceDiscoveryTest, RebuildsCachedInvoicesOnTheClientsOrigin) {
  // Needs neither a portal nor a login: building an invoice from its id is pure address work on
  // the base URL.
  auto client = VendorClient::with_base_url(parse_url("https://portal.example/"));
  ASSERT_TRUE(client.has_value());
  auto invoice = client->invoice_from_id("R 1&2", kOrderDate);
  ASSERT_TRUE(invoice.has_value());
  EXPECT_EQ(invoice->id, "R 1&2");
  // The number is encoded as a form value: the space becomes "+" and "&" becomes "%26", so the
  // last "2" is the id's own. The id above stays unencoded.
  EXPECT_EQ(invoice->download_url.href(), "https://portal.example/auftrag_rechnung.htm?j=R+1%262");
  EXPECT_EQ(invoice->order_date, kOrderDate);
  // The id is R, a backslash and 1. It is refused with the same error as a malformed button, so a
  // bad id cannot slip in from the cache either.
  auto bad = client->invoice_from_id("R\\1", kOrderDate);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), VendorError(VendorError::Kind::MalformedInvoiceAction));
}

}  // namespace
}  // namespace quorvane_downloader
