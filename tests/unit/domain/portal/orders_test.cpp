/*
 * Feeds generated HTML overview pages to the order reader and checks the orders, the next-page URL
 * or the error that comes back. Small builders assemble a page from the inside out: label pairs
 * and grid entries make up a Row, rows and pagination go into the order container, and the
 * finished text goes through parse together with two fixed URLs. Tests mostly change one piece of
 * an otherwise accepted page, so a different result can be traced to that piece. Separate tests
 * cover the date parser, the field lookup and the rewriting of the limit parameter.
 */
#include "portal/orders.h"
#include "urls.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane_downloader {
namespace {

using namespace std::chrono;
using platform::Url;
using platform::html::Document;

// Serves as the portal's origin and as the base for detail links, whereas pagination links resolve
// against the page they stand on. The difference shows with a bare query: ?page=2 becomes
// /konto_tracking.htm?page=2 against the page's URL, but would become /?page=2 against this one.
constexpr std::string_view kBase = "https://portal.test/";
constexpr std::string_view kFirstPage = "https://portal.test/konto_tracking.htm?limit=50";

using testing::parse_url;

// What every logged-in portal page shows in its header.
const std::string kLoggedIn =
    "<span>Sie sind angemeldet</span><form name=\"formLogout\" method=\"post\" action=\"/\">"
    "<input type=\"hidden\" name=\"DoLogOut\" value=\"1\"><input name=\"LogOut\" value=\"Abmelden\"></form>";

// Makes a page without rows acceptable. Heading and sentence are direct children of the block and
// the count is 0; the test for empty results alters these points in turn and expects a refusal.
const std::string kEmptyBlock =
    "<div class=\"mt-20\"><h1>ERGEBNISSE (0)</h1>"
    "<p>Keine Ergebnisse gefunden! Bitte verwenden sie eine andere Auftragsnummer.</p></div>";

std::string document(const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>" + body + "</body></html>";
}

// The overview's head: heading, search form and filter, and `after_filter` (the
// empty-result block) in the same column.
std::string overview_head(const std::string& after_filter = "") {
  return "<div class=\"row\"><div class=\"col-12\"><h1>Meine Bestellungen</h1>"
         "<form id=\"orderSearchForm\" method=\"POST\" action=\"/konto_tracking.htm\"></form>"
         "<div class=\"order-filter\"></div>" +
         after_filter + "</div></div>";
}

// Rows and pagination are siblings inside the order container, while the logged-in header stands
// outside it. The default head has no empty-result block, so overview("") has neither rows nor the
// block and is refused.
std::string overview(const std::string& rows, const std::string& pagination = "", const std::string& head = overview_head()) {
  return document(kLoggedIn + "<div class=\"tracking-order-container\">" + head + rows + pagination + "</div>");
}

// Label and value go in as HTML, which lets a test put elements, entities or white space into
// either. An empty value still yields a value element, which is a different case from a pair that
// lacks one.
std::string pair(const std::string& label, const std::string& value) {
  return "<div class=\"clearfix\"><span class=\"order-label\">" + label + "</span><span class=\"order-value\">" +
         value + "</span></div>";
}

std::string grid_entry(const std::string& label, const std::string& value) {
  return "<div class=\"col-4\"><div class=\"order-label\">" + label + "</div><div class=\"order-value\">" + value +
         "</div></div>";
}

// The title is part of the match: a link to the detail path with the title Details is reported as
// a missing detail link.
std::string detail_link(const std::string& href) {
  return "<div class=\"order-action-links\"><a title=\"Auftragsdetails ansehen\" href=\"" + href +
         "\">Details</a></div>";
}

// A complete row that the reader accepts as it is. Tests overwrite single members and leave the
// others at their defaults, so a failure comes from the part they changed.
struct Row {
  std::string pairs = pair("Bestell-Nr.:", "4711") + pair("Auftrags-Nr.:", "A-4711") +
                      pair("Eingangsdatum:", "05.03.2024") + pair("Referenz:", "Flyer");
  std::string grid = grid_entry("Produkt", "Druckauftrag") + grid_entry("Auftragsstatus", "Versendet");
  std::string link = detail_link("/konto_tracking_detail.htm?nId=4711");

  // Nothing checks that the tags in the parts balance, and one test relies on that: a grid text
  // that begins with a closing and an opening div ends the items element early, so its status
  // entry lands beside the grid.
  std::string html() const {
    return "<div class=\"tracking-order-body\"><div class=\"order-label-value-container\">" + pairs +
           "</div><div class=\"tracking-order-items\">" + grid + "</div>" + link + "</div>";
  }
};

std::string pagination(const std::string& links) {
  return "<div class=\"tracking-order-pagination\"><ul class=\"pagination\">" + links + "</ul></div>";
}

// The right chevron marks the link as the one to the next page; an arrow to the left or a plain
// number does not. The class list is a parameter because disable-paginate among the classes turns
// the link off.
std::string next_link(const std::string& href, const std::string& classes = "page-link") {
  return "<li><a class=\"" + classes + "\" href=\"" + href + "\"><i class=\"fas fa-chevron-right\"></i></a></li>";
}

// Fixes the page URL and the base URL, in that order. Both have the same type, so swapping them
// would still compile but change how relative links resolve.
std::expected<OrderPage, VendorError> parse(const std::string& html) {
  return parse_order_page(html, parse_url(kFirstPage), parse_url(kBase));
}

// The message names the variant and its field, and reads well in a failure.
std::string outcome(const std::expected<OrderPage, VendorError>& result) {
  // Turns a result into one string, so that success and failure can share a column of expected
  // values. Success gives just "ok", so a test that cares about the orders has to look at them
  // separately.
  return result ? "ok" : result.error().message();
}

// The expected texts come from VendorError itself, so a reworded message needs no change here. In
// return, two errors with equal messages could not be told apart by these comparisons.
const std::string kUnexpectedResponse = VendorError(VendorError::Kind::UnexpectedResponse).message();
const std::string kUnsafeOrderLink = VendorError(VendorError::Kind::UnsafeOrderLink).message();
std::string malformed(std::string_view field) { return VendorError::malformed_order(field).message(); }

// ---------------------------------------------------------------------------

TEST(OrdersPerPage, ReplacesEveryLimitPieceAndAppendsFifty) {
  // Pieces between ampersands are judged one by one: limit, limit= and limit=5=6 go because the
  // name before the first = is exactly limit, while LIMIT=3, limits=3 and x=limit stay. Empty
  // pieces are kept: a=1&&limit=9& consists of a=1, empty, limit=9, empty; without limit=9 that
  // joins to a=1&&, and &limit=50 makes three ampersands. If nothing is left of the query, the new
  // piece gets no leading ampersand. A fragment stays behind the query.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"https://portal.test/konto_tracking.htm", "https://portal.test/konto_tracking.htm?limit=50"},
      {"https://portal.test/konto_tracking.htm?", "https://portal.test/konto_tracking.htm?limit=50"},
      {"https://portal.test/konto_tracking.htm?a=1&limit=10&b=2", "https://portal.test/konto_tracking.htm?a=1&b=2&limit=50"},
      {"https://portal.test/konto_tracking.htm?limit&page=2", "https://portal.test/konto_tracking.htm?page=2&limit=50"},
      {"https://portal.test/konto_tracking.htm?limit=&limit=5=6", "https://portal.test/konto_tracking.htm?limit=50"},
      {"https://portal.test/konto_tracking.htm?LIMIT=3", "https://portal.test/konto_tracking.htm?LIMIT=3&limit=50"},
      {"https://portal.test/konto_tracking.htm?limits=3&x=limit", "https://portal.test/konto_tracking.htm?limits=3&x=limit&limit=50"},
      {"https://portal.test/konto_tracking.htm?a=1&&limit=9&", "https://portal.test/konto_tracking.htm?a=1&&&limit=50"},
      {"https://portal.test/konto_tracking.htm?page=2#top", "https://portal.test/konto_tracking.htm?page=2&limit=50#top"},
  };
  for (const auto& [input, expected] : cases) {
    Url rewritten = parse_url(input);
    set_orders_per_page(rewritten);
    EXPECT_EQ(rewritten.href(), expected) << input;
  }
}

TEST(OrderDate, ReadsDayMonthYearOfExistingDaysOnly) {
  // Day and month may have one digit or two and the year has four, so 5.3.2024 is read but
  // 005.03.2024 and 05.03.24 are not. The day must exist: 29.02.2024 passes because 2024 is a leap
  // year, 29.02.2023 does not. Spaces, signs or a time make the text unreadable, so a caller has
  // to trim it first.
  const std::vector<std::pair<std::string_view, std::optional<Date>>> cases = {
      {"05.03.2024", year{2024} / 3 / 5},
      {"5.3.2024", year{2024} / 3 / 5},
      {"29.02.2024", year{2024} / 2 / 29},
      {"31.12.1999", year{1999} / 12 / 31},
      {"31.02.2024", std::nullopt},
      {"29.02.2023", std::nullopt},
      {"00.03.2024", std::nullopt},
      {"05.13.2024", std::nullopt},
      {"05.03.24", std::nullopt},
      {"05.03.02024", std::nullopt},
      {"005.03.2024", std::nullopt},
      {"05.03.2024.", std::nullopt},
      {"05-03-2024", std::nullopt},
      {"2024-03-05", std::nullopt},
      {" 05.03.2024", std::nullopt},
      {"05. 03.2024", std::nullopt},
      {"+5.03.2024", std::nullopt},
      {"05.03.2024 10:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_order_date(text), expected) << text;
}

TEST(OrderPage, ReadsEveryFieldOfEveryRowInPageOrder) {
  Row second;
  // Differs from the default row where the reader is tolerant: labels without a colon, white space
  // round the number, a day and month of one digit, and no reference, which comes back as nullopt
  // and not as an error.
  second.pairs = pair("Bestell-Nr.", " 4712\n") + pair("Auftrags-Nr.", "A-4712") + pair("Eingangsdatum", "1.3.2024");
  second.grid = grid_entry("Auftragsstatus:", "In <b>Produktion</b>");
  second.link = detail_link("konto_tracking_detail.htm?nId=4712#oben");
  // The HTML parser decodes the entity, so the href arrives as ?page=2&limit=10 and replaces the
  // whole query of kFirstPage.
  const auto page = parse(overview(Row{}.html() + second.html(),
                                   pagination(next_link("?page=2&amp;limit=10"))));
  ASSERT_TRUE(page.has_value()) << page.error().message();
  const std::vector<Order> expected = {
      {"4711", "A-4711", year{2024} / 3 / 5, "Flyer", "Versendet",
       parse_url("https://portal.test/konto_tracking_detail.htm?nId=4711")},
      // A detail link without the leading slash resolves against the base URL; its
      // fragment is dropped, as it is never sent.
      {"4712", "A-4712", year{2024} / 3 / 1, std::nullopt, "In Produktion",
       parse_url("https://portal.test/konto_tracking_detail.htm?nId=4712")},
  };
  EXPECT_EQ(page->orders, expected);
  // Resolved against the page it was read on; the limit is rewritten by the walk, not here.
  ASSERT_TRUE(page->next_page.has_value());
  EXPECT_EQ(page->next_page->href(), "https://portal.test/konto_tracking.htm?page=2&limit=10");

  // The text form and the parsed form read the same.
  const auto html = overview(Row{}.html());
  EXPECT_EQ(parse(html)->orders, parse_order_page(Document::parse(html), parse_url(kFirstPage), parse_url(kBase))->orders);
}

// A stray control character in a free-text field is kept as the portal sent it
// (the standard parser keeps it) and leaves the rest of the page readable.
TEST(OrderPage, AControlCharacterInAReferenceIsKeptAndTheRowRead) {
  Row row;
  row.pairs = pair("Bestell-Nr.:", "4711") + pair("Auftrags-Nr.:", "A-4711") + pair("Eingangsdatum:", "05.03.2024") +
              pair("Referenz:", "Fly\x1B" "er\u0090 \uFFFF");
  const auto page = parse(overview(row.html()));
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->orders.size(), 1u);
  EXPECT_EQ(page->orders[0].reference, "Fly\x1B" "er\u0090 \uFFFF");
  EXPECT_EQ(page->orders[0].order_number, "4711");
}

TEST(OrderPage, LabelsAndValuesOfLabelledPairs) {
  struct Case {
    const char* what;
    std::string pairs;
    std::optional<std::string> order_number;
    std::optional<std::string> reference;
  };
  const std::string rest = pair("Auftrags-Nr.", "A") + pair("Eingangsdatum", "05.03.2024");
  // A label matches once white space and trailing colons are taken off, but the remaining text
  // must be equal, case included. The search runs in page order and passes over pairs with an
  // empty value or a missing element: with Bestell-Nr. given first as a blank and then as 2, the
  // result is 2. With no match left it is nullopt, as for bestell-nr. in small letters.
  const std::vector<Case> cases = {
      {"bare labels", pair("Bestell-Nr.", "1") + rest, "1", std::nullopt},
      {"colon, space before the colon, several colons",
       pair("Bestell-Nr. :", "1") + pair("Referenz::", "R") + rest, "1", "R"},
      {"label spread over elements and white space", pair("<b>Bestell-Nr.</b>&nbsp;\n:", "1") + rest, "1",
       std::nullopt},
      {"empty first value gives way to a later pair",
       pair("Bestell-Nr.", " ") + pair("Referenz", "") + pair("Bestell-Nr.", "2") + pair("Referenz", "R2") + rest,
       "2", "R2"},
      {"pair without a value element or label is skipped",
       "<div class=\"clearfix\"><span class=\"order-label\">Bestell-Nr.</span></div>"
       "<div class=\"clearfix\"><span class=\"order-value\">x</span></div>" +
           pair("Bestell-Nr.", "3") + rest,
       "3", std::nullopt},
      {"label with more text does not count", pair("Bestell-Nr. alt", "9") + pair("Bestell-Nr.", "4") + rest, "4",
       std::nullopt},
      {"label in another case does not count", pair("bestell-nr.", "9") + rest, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Row row;
    row.pairs = c.pairs;
    // The lookup is asked directly instead of through parse, where a row without an order number
    // would fail as a whole and hide what optional_field returned.
    const auto doc = Document::parse(overview(row.html()));
    const auto row_element = doc.select_first(platform::html::Selector(".tracking-order-body"));
    ASSERT_TRUE(row_element.has_value());
    EXPECT_EQ(optional_field(*row_element, "Bestell-Nr."), c.order_number) << c.what;
    EXPECT_EQ(optional_field(*row_element, "Referenz"), c.reference) << c.what;
  }
}

TEST(OrderPage, RowFailuresNameTheFirstBadField) {
  struct Case {
    const char* what;
    Row row;
    std::string expected;
  };
  // This helper and the next two begin with a default Row and swap a single part, so pairs, grid
  // and link are broken one at a time.
  auto with_pairs = [](std::string pairs) {
    Row row;
    row.pairs = std::move(pairs);
    return row;
  };
  auto with_grid = [](std::string grid) {
    Row row;
    row.grid = std::move(grid);
    return row;
  };
  auto with_link = [](std::string link) {
    Row row;
    row.link = std::move(link);
    return row;
  };
  const std::string job = pair("Auftrags-Nr.", "A");
  const std::string date = pair("Eingangsdatum", "05.03.2024");
  // The order number is checked before the date: the first case is bad in both, yet the error
  // names the order number. The first status entry decides even when blank, unlike a labelled
  // pair, where a later value can step in. Links have two errors. One that is absent, has another
  // title or cannot be resolved, such as a host with an unclosed IPv6 bracket, is a malformed
  // detail link; one that resolves but leaves the origin or the detail path, or carries user info,
  // gives kUnsafeOrderLink.
  const std::vector<Case> cases = {
      {"no order number, bad date too", with_pairs(job + pair("Eingangsdatum", "31.02.2024")),
       malformed("order number")},
      {"empty order number", with_pairs(pair("Bestell-Nr.", "") + job + date), malformed("order number")},
      {"no job number", with_pairs(pair("Bestell-Nr.", "1") + date), malformed("job number")},
      {"no date", with_pairs(pair("Bestell-Nr.", "1") + job), malformed("date")},
      {"date that does not exist", with_pairs(pair("Bestell-Nr.", "1") + job + pair("Eingangsdatum", "31.02.2024")),
       malformed("date")},
      {"date in another form", with_pairs(pair("Bestell-Nr.", "1") + job + pair("Eingangsdatum", "2024-03-05")),
       malformed("date")},
      {"no status entry", with_grid(grid_entry("Produkt", "Flyer")), malformed("status")},
      {"status entry without value",
       with_grid("<div class=\"col-4\"><div class=\"order-label\">Auftragsstatus</div></div>"), malformed("status")},
      {"first status entry decides even when empty",
       with_grid(grid_entry("Auftragsstatus", " ") + grid_entry("Auftragsstatus", "Versendet")), malformed("status")},
      {"status outside the items grid",
       with_grid("</div><div>" + grid_entry("Auftragsstatus", "Versendet")), malformed("status")},
      {"no detail link", with_link(""), malformed("detail link")},
      {"detail link with another title",
       with_link("<div class=\"order-action-links\"><a title=\"Details\" href=\"/konto_tracking_detail.htm\">x</a></div>"),
       malformed("detail link")},
      {"detail link that does not resolve", with_link(detail_link("https://[::1/konto_tracking_detail.htm")),
       malformed("detail link")},
      {"detail link to another host", with_link(detail_link("https://evil.test/konto_tracking_detail.htm?nId=1")),
       kUnsafeOrderLink},
      {"detail link over plain http", with_link(detail_link("http://portal.test/konto_tracking_detail.htm?nId=1")),
       kUnsafeOrderLink},
      {"detail link with user info", with_link(detail_link("https://me@portal.test/konto_tracking_detail.htm?nId=1")),
       kUnsafeOrderLink},
      {"detail link to another path", with_link(detail_link("/auftrag_rechnung.htm?j=1")), kUnsafeOrderLink},
      {"detail link to the path in capitals", with_link(detail_link("/KONTO_TRACKING_DETAIL.htm?nId=1")),
       kUnsafeOrderLink},
  };
  for (const auto& c : cases) {
    // A good row first: one bad row fails the whole page.
    EXPECT_EQ(outcome(parse(overview(Row{}.html() + c.row.html()))), c.expected) << c.what;
  }
}

// The order reader keeps a detail link exactly when the detail request will take
// it, so that an order is never listed only to stop the run when its page is read.
TEST(OrderPage, KeepsADetailLinkOnlyAsTheDetailRequestWillTakeIt) {
  struct Case {
    std::string href;
    std::string expected;  // the order's detail URL, or the error message
  };
  const Url base = parse_url(kBase);
  const std::string detail = "https://portal.test/konto_tracking_detail.htm";
  // The fragment is taken off before the check and is no reason to refuse, so #top, a bare # and
  // #nId=2 all disappear; the last leaves the detail path without a query, which is accepted.
  // Dropping it excuses nothing else: another host, user info or another path still gives
  // kUnsafeOrderLink.
  const std::vector<Case> cases = {
      {"/konto_tracking_detail.htm?nId=1", detail + "?nId=1"},
      {"/konto_tracking_detail.htm?nId=1#top", detail + "?nId=1"},
      {"/konto_tracking_detail.htm?nId=1#", detail + "?nId=1"},
      {"https://portal.test/konto_tracking_detail.htm#nId=2", detail},
      {"https://evil.test/konto_tracking_detail.htm?nId=1#top", kUnsafeOrderLink},
      {"https://me@portal.test/konto_tracking_detail.htm?nId=1#top", kUnsafeOrderLink},
      {"/konto_tracking.htm?nId=1#top", kUnsafeOrderLink},
  };
  for (const auto& c : cases) {
    Row row;
    row.link = detail_link(c.href);
    const auto page = parse(overview(row.html()));
    const std::string got = page ? page->orders.at(0).detail_url.href() : page.error().message();
    EXPECT_EQ(got, c.expected) << c.href;
    // Both sides ask the same question: what the reader keeps, the request takes;
    // what it refuses, the request would refuse too.
    if (page) {
      EXPECT_TRUE(is_safe_detail_url(page->orders.at(0).detail_url, base)) << c.href;
    } else {
      // A refused link yields no URL, so the test rebuilds it: resolve against the base, then
      // remove the fragment. Without the removal, #top alone would make is_safe_detail_url say no,
      // and the check would prove nothing about host, user info or path.
      auto link = Url::parse(c.href, &base);
      ASSERT_TRUE(link.has_value()) << c.href;
      link->set_fragment(std::nullopt);
      EXPECT_FALSE(is_safe_detail_url(*link, base)) << c.href;
    }
  }
}

TEST(OrderPage, FindsTheOneSafeNextPageLink) {
  struct Case {
    const char* what;
    std::string links;
    std::string expected;  // the next page's URL, "none", or the error message
  };
  const std::string page_two = "https://portal.test/konto_tracking.htm?page=2";
  // A disabled link or a plain # is passed over before its target is judged, so even a foreign
  // host gives "none" there. Other arrow links are resolved against the page, and one refused link
  // fails the page even beside a good one. Targets are compared after resolving: ?page=2 and
  // page_two are the same target, while ?page=2 and ?page=3 differ and give kUnexpectedResponse.
  // Unlike a detail link, a next link with a fragment, even an empty one, is refused and not
  // trimmed.
  const std::vector<Case> cases = {
      {"no pagination", "", "none"},
      {"disabled next link, even off the origin", next_link("https://evil.test/", "page-link disable-paginate"), "none"},
      {"next link to #", next_link("#"), "none"},
      {"links without the next arrow",
       "<li><a href=\"https://evil.test/\">2</a></li>"
       "<li><a href=\"https://evil.test/\"><i class=\"fas fa-chevron-left\"></i></a></li>",
       "none"},
      {"arrow that is not an i element",
       "<li><a href=\"https://evil.test/\"><span class=\"fa-chevron-right\"></span></a></li>", "none"},
      {"absolute path", next_link("/konto_tracking.htm?page=2"), page_two},
      {"query only, against the page's URL", next_link("?page=2&amp;limit=10"), page_two + "&limit=10"},
      {"two links with the same target", next_link("?page=2") + next_link(page_two), page_two},
      {"an arrow nested deeper in the link",
       "<li><a href=\"?page=2\"><span><i class=\"fa-chevron-right\"></i></span></a></li>", page_two},
      {"two different targets", next_link("?page=2") + next_link("?page=3"), kUnexpectedResponse},
      {"another host", next_link("https://evil.test/konto_tracking.htm?page=2"), kUnsafeOrderLink},
      {"another port", next_link("https://portal.test:8443/konto_tracking.htm?page=2"), kUnsafeOrderLink},
      {"user info", next_link("https://me:pw@portal.test/konto_tracking.htm?page=2"), kUnsafeOrderLink},
      {"fragment", next_link("?page=2#orders"), kUnsafeOrderLink},
      {"empty fragment", next_link("?page=2#"), kUnsafeOrderLink},
      {"detail path", next_link("/konto_tracking_detail.htm?nId=1"), kUnsafeOrderLink},
      {"unresolvable", next_link("https://[::1/konto_tracking.htm"), kUnsafeOrderLink},
      {"a good link does not excuse a bad one", next_link("?page=2") + next_link("https://evil.test/konto_tracking.htm"),
       kUnsafeOrderLink},
  };
  for (const auto& c : cases) {
    const auto page = parse(overview(Row{}.html(), c.links.empty() ? "" : pagination(c.links)));
    // "none" stands for a page that was read but has no next link, which keeps it apart from an
    // error.
    const std::string got = !page ? page.error().message() : page->next_page ? page->next_page->href() : "none";
    EXPECT_EQ(got, c.expected) << c.what;
  }

  // Links outside the overview's pagination block are no pagination links.
  const auto outside = parse(overview(Row{}.html() + "<ul class=\"pagination\">" + next_link("?page=9") + "</ul>"));
  ASSERT_TRUE(outside.has_value());
  EXPECT_FALSE(outside->next_page.has_value());
}

TEST(OrderPage, NoRowsOnlyWithTheVerifiedEmptyResult) {
  struct Case {
    const char* what;
    std::string html;
    std::string expected;
  };
  const std::string head_with_block = overview_head(kEmptyBlock);
  // Without rows, the page needs the complete block behind the filter and no live next link. A
  // link to # is judged more strictly here than on a page with rows: there it means no next page,
  // here it makes the response unexpected. A link with disable-paginate passes in both.
  const std::vector<Case> cases = {
      {"empty result block", overview("", "", head_with_block), "ok"},
      {"empty result block and a disabled next link",
       overview("", pagination(next_link("?page=2", "page-link disable-paginate")), head_with_block), "ok"},
      {"no block", overview(""), kUnexpectedResponse},
      {"block and a next link whose href is #", overview("", pagination(next_link("#")), head_with_block),
       kUnexpectedResponse},
      {"block and an enabled next link", overview("", pagination(next_link("?page=2")), head_with_block),
       kUnexpectedResponse},
      {"block texts not direct children",
       overview("", "", overview_head("<div class=\"mt-20\"><div><h1>ERGEBNISSE (0)</h1>"
                                      "<p>Keine Ergebnisse gefunden! Bitte verwenden sie eine andere Auftragsnummer.</p>"
                                      "</div></div>")),
       kUnexpectedResponse},
      {"block without the sentence",
       overview("", "", overview_head("<div class=\"mt-20\"><h1>ERGEBNISSE (0)</h1><p>Keine Ergebnisse.</p></div>")),
       kUnexpectedResponse},
      {"block with another count",
       overview("", "", overview_head("<div class=\"mt-20\"><h1>ERGEBNISSE (3)</h1>"
                                      "<p>Keine Ergebnisse gefunden! Bitte verwenden sie eine andere Auftragsnummer.</p></div>")),
       kUnexpectedResponse},
      {"block before the filter",
       overview("", "",
                "<div class=\"row\"><div class=\"col-12\"><h1>Meine Bestellungen</h1>" + kEmptyBlock +
                    "<form id=\"orderSearchForm\" method=\"post\" action=\"/konto_tracking.htm\"></form>"
                    "<div class=\"order-filter\"></div></div></div>"),
       kUnexpectedResponse},
  };
  for (const auto& c : cases) {
    const auto page = parse(c.html);
    EXPECT_EQ(outcome(page), c.expected) << c.what;
    if (page) {
      EXPECT_TRUE(page->orders.empty()) << c.what;
      EXPECT_FALSE(page->next_page.has_value()) << c.what;
    }
  }
}

TEST(OrderPage, OnlyALoggedInOverviewPageIsRead) {
  const std::string form = "<form id=\"orderSearchForm\" method=\"post\" action=\"/konto_tracking.htm\"></form>";
  const std::string filter = "<div class=\"order-filter\"></div>";
  // A good row follows the varied head, so a refusal cannot be put down to a page without orders.
  auto container = [](const std::string& inner) {
    return document(kLoggedIn + "<div class=\"tracking-order-container\">" + inner + Row{}.html() + "</div>");
  };
  struct Case {
    const char* what;
    std::string html;
  };
  // The first case has a full overview but no logged-in markers, and that alone is enough for a
  // refusal. Heading, search form and filter are each needed inside the container; a heading with
  // the right text elsewhere on the page does not help. A search form with method get is refused,
  // while post is accepted in small letters and in capitals.
  const std::vector<Case> cases = {
      {"login form of an ended session",
       document("<form method=\"post\" action=\"/\"><input name=\"kundennr\"><input name=\"kundenpasswort\"></form>"
                "<div class=\"tracking-order-container\">" +
                overview_head() + Row{}.html() + "</div>")},
      {"no container", document(kLoggedIn + overview_head() + Row{}.html())},
      {"no heading", container(form + filter)},
      {"another heading", container("<h1>Meine Rechnungen</h1>" + form + filter)},
      {"heading outside the container",
       document(kLoggedIn + "<h1>Meine Bestellungen</h1><div class=\"tracking-order-container\">" + form + filter +
                Row{}.html() + "</div>")},
      {"no search form", container("<h1>Meine Bestellungen</h1>" + filter)},
      {"search form with method get",
       container("<h1>Meine Bestellungen</h1><form id=\"orderSearchForm\" method=\"get\" "
                 "action=\"/konto_tracking.htm\"></form>" +
                 filter)},
      {"no filter", container("<h1>Meine Bestellungen</h1>" + form)},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parse(c.html)), kUnexpectedResponse) << c.what;

  // Any heading with the text will do, and words split over elements are still the text.
  EXPECT_EQ(outcome(parse(container("<h1>Hallo</h1><h1>Meine <span>Bestellungen</span></h1>" + form + filter))),
            "ok");
}

}  // namespace
}  // namespace quorvane_downloader
