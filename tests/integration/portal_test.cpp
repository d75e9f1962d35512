// The stand-in portal itself, seen through plain libcurl (not the program's client):
// what it answers must be what the shop answers, or every other integration test
// would prove the wrong thing.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/encoding.h"
#include "platform/html.h"
#include "portal.h"
#include "sanitizers.h"

namespace {

using namespace std::chrono;
using qvx::portal::Fault;
using qvx::portal::InvoiceButton;
using qvx::portal::NextLink;
namespace html = quorvane_downloader::platform::html;
using qvx::portal::Order;
using qvx::portal::Pdf;
using qvx::portal::Portal;
using qvx::portal::Scenario;

// One answer as a test sees it. The two libcurl callbacks fill it while the transfer runs, and
// perform() adds the status and the URL afterwards. An HTTP error such as 404 or 503 still leaves
// `code` at CURLE_OK, while a transfer that breaks off sets `code` and keeps the part of the body
// that had arrived.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  // The status line is the first entry. Repeated names stay as separate entries in the order they
  // came, which the tests with two Content-Type or Content-Disposition headers rely on.
  std::vector<std::string> headers;  // "Name: value", as received
  std::string final_url;
  std::vector<std::size_t> reads;  // the size of every piece libcurl handed over
  std::function<void(std::string_view)> sink;  // set: the body goes here instead of `body`

  // Compares the whole line including case, so "Content-Type: text/html" does not match an answer
  // that says "Content-Type: text/html; charset=UTF-8".
  bool has_header(const std::string& line) const {
    for (const auto& header : headers) {
      if (header == line) return true;
    }
    return false;
  }
  // A plain byte search: entities, line breaks, indentation and the page's encoding must match
  // what the portal wrote. A search text in UTF-8 does not find its umlauts in a Latin-1 page.
  bool contains(const std::string& text) const { return body.find(text) != std::string::npos; }
};

// A browser-like session: one handle, one cookie jar, connections reused.
class Browser {
 public:
  // The options set here stay on the handle for its whole life. Whatever differs from request to
  // request is set again by perform() or by the method that calls it.
  explicit Browser(const std::string& ca_file = std::string(QVX_PKI_DIR) + "/ca.pem")
      : curl_(curl_easy_init()) {
    // Setting this option turns on libcurl's cookie engine. Without it the session cookie of the
    // start page would not go out with the login, and the portal would not accept that login.
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");
    // Names the CA that the server certificate must chain to, so the choice of file decides
    // whether the handshake succeeds. The certificate tests use this to compare a browser that
    // trusts the portal's issuer with one that does not.
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_file.c_str());
    // The login test looks for exactly this value in the request the portal recorded.
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "portal-test/1");
    // The limit covers the whole transfer and not just the connect, so an answer that hangs ends
    // in a curl error after 60 seconds instead of blocking the test run.
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    // libcurl takes plain C function pointers, hence static members. They reach the current Reply
    // through the user pointer that perform() sets before each transfer.
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Browser::on_body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Browser::on_header);
  }
  // The handle goes first because it still refers to the resolve list, which libcurl does not
  // copy. Freeing an empty list is a no-op, so a browser that never called resolve() needs no
  // special case.
  ~Browser() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(resolved_);
  }
  // The class owns a raw handle and a raw list; a copy would free both a second time.
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Connects to `host` on this machine, as if a name server had said so.
  void resolve(const std::string& host, std::uint16_t port) {
    resolved_ = curl_slist_append(resolved_, (host + ":" + std::to_string(port) + ":127.0.0.1").c_str());
    curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolved_);
  }

  // `follow` is the largest number of redirects to follow. With 0 a redirect is itself the answer,
  // so a test can look at its status and its Location header.
  Reply get(const std::string& url, long follow = 0) {
    // The handle remembers the method of the request before it. Without this line a get() after a
    // post() would send the old form again.
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    return perform(url, follow, nullptr);
  }

  // `form` must already be URL-encoded. Redirects are not followed, so a login that answers with
  // 302 is seen as 302.
  Reply post(const std::string& url, const std::string& form, struct curl_slist* headers = nullptr) {
    // This option both switches the handle to POST and copies the text, so `form` need not outlive
    // the call.
    curl_easy_setopt(curl_, CURLOPT_COPYPOSTFIELDS, form.c_str());
    return perform(url, 0, headers);
  }

  // The body is handed to `sink` piece by piece and never kept.
  Reply get_streamed(const std::string& url, std::function<void(std::string_view)> sink) {
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    return perform(url, 0, nullptr, std::move(sink));
  }

  // Sends `method` as it stands in the request line. That allows methods the portal does not
  // serve, and even text with a space in it that breaks the request line.
  Reply request(const std::string& method, const std::string& url) {
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    Reply reply = perform(url, 0, nullptr);
    // A custom method outlasts even a switch back to GET, so it has to be removed or each later
    // request on this handle would carry it.
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
    return reply;
  }

  // Sends two requests, the start page for its session cookie and then the form. Tests that index
  // the portal's request list must count both. The result is not checked here: with wrong data the
  // caller notices when a later page shows the login form.
  void log_in(const Portal& portal, const std::string& identifier, const std::string& password) {
    get(portal.base_url());
    // A length of 0 lets libcurl measure the string. The password "geheim 1ä" becomes
    // "geheim%201%C3%A4"; sent raw, a character such as & or + would change the meaning of the
    // form. Both results belong to libcurl and go back through curl_free.
    char* id = curl_easy_escape(curl_, identifier.c_str(), 0);
    char* pw = curl_easy_escape(curl_, password.c_str(), 0);
    post(portal.base_url(), std::string("kundennr=") + id + "&kundenpasswort=" + pw +
                                "&DoLogin=1&CurrentUrl=%2F&kundenholensubmit=");
    curl_free(id);
    curl_free(pw);
  }

 private:
  // The common path of every request. The caller has already chosen the method; this sets what
  // varies, runs the transfer and then reads the results. Each option is written on each call,
  // since a value left over from an earlier request would still be in force.
  Reply perform(const std::string& url, long follow, struct curl_slist* headers,
                std::function<void(std::string_view)> sink = {}) {
    Reply reply;
    reply.sink = std::move(sink);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, follow > 0 ? 1L : 0L);
    // Going over this number is a curl error and not a normal answer, so a test that follows a
    // chain must allow at least as many redirects as the chain has.
    curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, follow);
    // A null list takes away the extra headers of an earlier call.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    // Both callbacks write into the local `reply`. The handle keeps the pointer after this
    // function returns, which does no harm because the next transfer sets a new one before it
    // starts.
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply);
    reply.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    char* final_url = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &final_url);
    // The pointer belongs to the handle and lasts until its next transfer or cleanup, so the text
    // is copied into the reply.
    if (final_url) reply.final_url = final_url;
    return reply;
  }

  // libcurl passes an element size that is always 1 and then the number of bytes, so the third
  // parameter alone is the length. The data has no terminating zero. Returning anything but `size`
  // would make libcurl abort the transfer with a write error.
  static size_t on_body(char* data, size_t, size_t size, void* user) {
    auto* reply = static_cast<Reply*>(user);
    // Recorded before the sink is consulted, so the piece sizes are there for streamed bodies too.
    reply->reads.push_back(size);
    if (reply->sink) {
      reply->sink(std::string_view(data, size));
    } else {
      reply->body.append(data, size);
    }
    return size;
  }
  // libcurl calls this once for each header line, the status line and the closing blank line
  // included. The line end is cut off and the blank line dropped. Because a status line empties
  // the list, only the headers of the last answer remain after followed redirects.
  static size_t on_header(char* data, size_t, size_t size, void* user) {
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) static_cast<Reply*>(user)->headers.clear();  // a new answer
    if (!line.empty()) static_cast<Reply*>(user)->headers.push_back(line);
    return size;
  }

  CURL* curl_;
  // Owned here because libcurl keeps only a pointer to the list; it has to live as long as the
  // handle uses it.
  curl_slist* resolved_ = nullptr;
};

constexpr char kCustomer[] = "100200";
// The space and the umlaut make the login depend on correct form decoding. The forms written by
// hand below send the same password as "geheim+1%C3%A4".
constexpr char kPassword[] = "geheim 1ä";
// Appears on pages served to a session that is logged in. The tests use it, or its text alone, to
// tell such a page from the login form.
constexpr char kLoggedIn[] = "<span class=\"login-state-text\">Sie sind angemeldet</span>";
constexpr char kLogoutForm[] = "<form name=\"formLogout\" action=\"/\" method=\"post\"";
// The line break and the indentation are part of the expected text, so the markup has to match
// exactly and not just its wording.
constexpr char kRejection[] =
    "<li class=\"warning-item\">Es konnten leider keine gültigen Kundendaten gefunden werden.\n"
    "                  Bitte prüfen Sie Ihre Eingabe.</li>";

// Builds one customer and `count` orders, newest first, with one final invoice each. For a count
// of 5 the first is 4705 of 20 March with invoice 9000-1 and the last is 4701 of 16 March with
// 9004-1. The day is 20 - i, so a count above 20 would leave the month. A count of 0 gives a
// customer without orders.
Scenario orders_scenario(int count) {
  Scenario scenario;
  scenario.customers.push_back({kCustomer, kPassword});
  for (int i = 0; i < count; ++i) {
    scenario.orders.push_back(Order::make(std::to_string(4700 + count - i), year{2024} / 3 / (20 - i),
                                          {InvoiceButton::final_invoice(std::to_string(9000 + i) + "-1")}));
  }
  return scenario;
}

// AddressSanitizer keeps freed memory in its quarantine (256 MiB by default)
// before reusing it, so there resident memory counts what was freed as well as
// what is held; the plain build checks the bound.
constexpr bool kResidentMemoryShowsWhatIsHeld = !quorvane_downloader::testing::kAddressSanitizer;

// Takes one browser through the whole login: the start page, the account without a session, a
// wrong password, the right one, and a session ended by the portal. The requests are then read
// back from the portal, so their order in this test matters.
TEST(PortalLogin, SessionCookieThenRejectionThenLoggedInPages) {
  Portal portal(orders_scenario(1));
  Browser browser;

  Reply home = browser.get(portal.base_url());
  ASSERT_EQ(home.code, CURLE_OK);
  EXPECT_EQ(home.status, 200);
  EXPECT_TRUE(home.contains("name=\"kundennr\""));
  EXPECT_FALSE(home.contains("Sie sind angemeldet"));

  Reply before_login = browser.get(portal.url("/konto_tracking.htm"));
  EXPECT_TRUE(before_login.contains("name=\"formLogin\"")) << "no session yet: the login form";
  EXPECT_FALSE(before_login.contains("Meine Bestellungen"));

  // The customer number is right and only the password is wrong, so the rejection must come from
  // comparing the password.
  Reply rejected = browser.post(
      portal.base_url(), "kundennr=100200&kundenpasswort=falsch&DoLogin=1&CurrentUrl=%2F&kundenholensubmit=");
  EXPECT_EQ(rejected.status, 200);
  EXPECT_TRUE(rejected.contains(
      "<div class=\"warning-msg-box\">\n            <div class=\"waring-text\">\n"
      "              <ul class=\"warning-items\">"));
  EXPECT_TRUE(rejected.contains(kRejection));
  EXPECT_FALSE(rejected.contains("Sie sind angemeldet"));

  browser.log_in(portal, kCustomer, kPassword);
  Reply account = browser.get(portal.url("/konto_tracking.htm"));
  EXPECT_TRUE(account.contains(kLoggedIn));
  EXPECT_TRUE(account.contains(kLogoutForm));
  EXPECT_TRUE(account.contains("<input type=\"hidden\" value=\"1\" name=\"DoLogOut\">"));
  EXPECT_TRUE(account.contains("name=\"LogOut\" type=\"submit\" value=\"Abmelden\""));
  EXPECT_TRUE(account.contains("<h1 class=\"page-title\">Meine Bestellungen</h1>"));

  // The session rides on the cookie the first answer set, renewed at the login.
  auto seen = portal.requests();
  // The six requests are: 0 the start page, 1 the account before the login, 2 the wrong password,
  // 3 and 4 the page and the form sent by log_in(), and 5 the account page. A request added above
  // shifts the indexes used below.
  ASSERT_GE(seen.size(), 6u);
  EXPECT_FALSE(seen[0].cookie("PHPSESSID"));
  ASSERT_TRUE(seen[1].cookie("PHPSESSID"));
  // form_field() gives the decoded value, so it equals the password although the form carried it
  // percent-encoded.
  EXPECT_EQ(seen[4].form_field("kundenpasswort"), kPassword);
  EXPECT_EQ(seen[4].header("user-agent"), "portal-test/1");
  ASSERT_TRUE(seen[5].cookie("PHPSESSID"));
  EXPECT_NE(seen[5].cookie("PHPSESSID"), seen[1].cookie("PHPSESSID"));

  // The browser keeps its cookie and sends it again; the login form comes back because the portal
  // no longer accepts that session.
  portal.expire_sessions();
  EXPECT_TRUE(browser.get(portal.url("/konto_tracking.htm")).contains("name=\"formLogin\""));
}

// The password is correct, so the one thing missing is the cookie from a first visit. This is the
// reason log_in() fetches the start page before it posts.
TEST(PortalLogin, LoginWithoutTheStartPageCookieIsNotAccepted) {
  Portal portal(orders_scenario(1));
  Browser browser;
  browser.post(portal.base_url(),
               "kundennr=100200&kundenpasswort=geheim+1%C3%A4&DoLogin=1&CurrentUrl=%2F&kundenholensubmit=");
  EXPECT_FALSE(browser.get(portal.url("/konto_tracking.htm")).contains("Sie sind angemeldet"));
}

// The portal can answer a good login with a redirect. The session must already count as logged in
// at that moment, which the separate request for the account page shows.
TEST(PortalLogin, GoodLoginMayAnswerWithARedirectToTheAccount) {
  Scenario scenario = orders_scenario(1);
  scenario.redirect_after_login = true;
  Portal portal(scenario);
  Browser browser;
  browser.get(portal.base_url());
  Reply answer = browser.post(
      portal.base_url(), "kundennr=100200&kundenpasswort=geheim+1%C3%A4&DoLogin=1&CurrentUrl=%2F&kundenholensubmit=");
  EXPECT_EQ(answer.status, 302);
  EXPECT_TRUE(answer.has_header("Location: /konto_tracking.htm"));
  EXPECT_TRUE(browser.get(portal.url("/konto_tracking.htm")).contains(kLoggedIn));
}

// Five orders with a cap of 2 make three pages: 4705 and 4704, then 4703 and 4702, then 4701. The
// requests ask for 50 per page, yet the links say limit=2, so the portal writes the limit it
// applied and not the one it was asked for.
TEST(PortalOverview, PagesHonourTheCappedLimitAndLinkOnward) {
  struct Case {
    qvx::portal::PaginationLinks style;
    qvx::portal::LastPageNextLink last;
    // Left empty for absolute URLs, which contain the port and so can be built only once the
    // portal is running.
    std::string next_on_first;  // href of the enabled next link on page 1
    std::string next_on_last;   // the whole next link on the last page; empty: none
    // Replaces the target of the enabled next link. The value is given unescaped and appears in
    // the page with &amp;. The last page keeps its own disabled link, as the fourth case expects.
    std::optional<std::string> next_link_href = {};
  };
  // Page 3 is the last one here, so its disabled link points to the page itself.
  auto disabled_last = "<a href=\"?page=3&amp;limit=2\" class=\"page-link disable-paginate\">"
                       "<i class=\"fas fa-chevron-right\"></i></a>";
  std::vector<Case> cases = {
      {qvx::portal::PaginationLinks::RelativeQuery, qvx::portal::LastPageNextLink::DisabledClass,
       "?page=2&amp;limit=2", disabled_last},
      {qvx::portal::PaginationLinks::AbsolutePath, qvx::portal::LastPageNextLink::HashHref,
       "/konto_tracking.htm?page=2&amp;limit=2",
       "<a href=\"#\" class=\"page-link\"><i class=\"fas fa-chevron-right\"></i></a>"},
      {qvx::portal::PaginationLinks::AbsoluteUrl, qvx::portal::LastPageNextLink::Absent, "", ""},
      {qvx::portal::PaginationLinks::RelativeQuery, qvx::portal::LastPageNextLink::DisabledClass,
       "?page=1&amp;limit=2", disabled_last, "?page=1&limit=2"},
  };
  for (const auto& c : cases) {
    Scenario scenario = orders_scenario(5);
    scenario.page_size_cap = 2;
    scenario.pagination_links = c.style;
    scenario.last_page_next_link = c.last;
    scenario.next_link_href = c.next_link_href;
    Portal portal(scenario);
    std::string next_first = c.next_on_first.empty()
                                 ? portal.url("/konto_tracking.htm?page=2&amp;limit=2")
                                 : c.next_on_first;
    Browser browser;
    browser.log_in(portal, kCustomer, kPassword);

    Reply first = browser.get(portal.url("/konto_tracking.htm?limit=50"));
    EXPECT_TRUE(first.contains("<a href=\"" + next_first +
                               "\" class=\"page-link\"><i class=\"fas fa-chevron-right\"></i></a>"))
        << first.body;
    EXPECT_TRUE(first.contains("class=\"page-link disable-paginate\"><i class=\"fas fa-chevron-left\">"));
    EXPECT_TRUE(first.contains("<span class=\"order-value\">4705</span>"));
    EXPECT_TRUE(first.contains("<span class=\"order-value\">4704</span>"));
    EXPECT_FALSE(first.contains("<span class=\"order-value\">4703</span>"));

    // The last page holds the single order left over, 4701, dated 20 - 4 = 16 March. It is asked
    // for directly and not by following the link, because in the fourth case the link leads back
    // to page 1.
    Reply last = browser.get(portal.url("/konto_tracking.htm?page=3&limit=50"));
    EXPECT_TRUE(last.contains("<span class=\"order-value\">4701</span>"));
    EXPECT_TRUE(last.contains("<span class=\"order-value\">16.03.2024</span>"));
    EXPECT_TRUE(last.contains(
        "<a class=\"btn btn-outline-primary\" title=\"Auftragsdetails ansehen\" "
        "href=\"/konto_tracking_detail.htm?nId=4701\">"));
    if (c.next_on_last.empty()) {
      EXPECT_FALSE(last.contains("fa-chevron-right"));
    } else {
      EXPECT_TRUE(last.contains(c.next_on_last)) << last.body;
    }
  }
}

TEST(PortalOverview, NoOrdersShowTheEmptyResultBlockAndNoPagination) {
  Portal portal(orders_scenario(0));
  Browser browser;
  browser.log_in(portal, kCustomer, kPassword);
  Reply page = browser.get(portal.url("/konto_tracking.htm?limit=50"));
  EXPECT_TRUE(page.contains(
      "          </div>\n          <div class=\"mt-20 text-center\">\n            <h1>ERGEBNISSE (0)</h1>\n"
      "            <p>Keine Ergebnisse gefunden! Bitte verwenden sie eine andere Auftragsnummer.</p>"));
  EXPECT_FALSE(page.contains("tracking-order-pagination"));
  EXPECT_FALSE(page.contains("tracking-order-body"));
}

// What follows the last page number: the next links, exactly as written.
std::string next_links_of(const std::string& page, std::size_t last_page_number) {
  // For three pages the marker is ">3</a></li>" with its line end, the close of the last numbered
  // link. Everything from there to the end of the list is returned with its indentation.
  std::string marker = ">" + std::to_string(last_page_number) + "</a></li>\n";
  auto from = page.find(marker);
  auto to = page.find("        </ul>", from);
  // If the marker is missing, the second search starts at npos and fails too, so both cases end
  // here. The text returned cannot equal an expected list, not even an empty one.
  if (from == std::string::npos || to == std::string::npos) return "<no pagination>";
  return page.substr(from + marker.size(), to - from - marker.size());
}

// The search goes on behind the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty: an empty text matches everywhere and the loop would
// not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Checks that a scenario can set the next links of one page, in number, target and form, while the
// other pages keep theirs. The expected text is compared as a whole, so an extra link or a changed
// order fails as well.
TEST(PortalOverview, NextLinksChosenPerPage) {
  using Target = NextLink::Target;
  struct Case {
    std::size_t page;
    std::vector<NextLink> links;
    std::vector<std::string> hrefs_and_classes;  // one written link each; "{port}", "{port+1}"
    qvx::portal::PaginationLinks style = qvx::portal::PaginationLinks::RelativeQuery;
  };
  auto chevron = [](const std::string& href, const std::string& classes = "page-link") {
    return "<a href=\"" + href + "\" class=\"" + classes + "\"><i class=\"fas fa-chevron-right\"></i></a>";
  };
  const std::string next = "?page=2&amp;limit=2";
  const std::string elsewhere = "/konto_tracking.htm?page=2&amp;limit=2";
  // Where a case names no style, links are written as a bare query. The last case uses absolute
  // paths and shows that QueryOnly still writes just the query. An exact link is given raw and
  // only escaped, and an empty list removes the next link from the page.
  std::vector<Case> cases = {
      {1, {{.target = Target::Hash}}, {chevron("#")}},
      {1, {{.target = Target::Next, .disabled = true}}, {chevron(next, "page-link disable-paginate")}},
      {1, {{.target = Target::Next, .chevron = false}}, {"<a class=\"page-link\" href=\"" + next + "\">Weiter</a>"}},
      {2, {{.target = Target::FirstPage}}, {chevron("?limit=2")}},
      {2, {{.target = Target::SamePage}}, {chevron("?page=2&amp;limit=2")}},
      {3, {{.target = Target::Page, .page = 1}}, {chevron("?page=1&amp;limit=2")}},
      {1, {{.target = Target::OtherHost}}, {chevron("https://127.0.0.1:{port}" + elsewhere)}},
      {1, {{.target = Target::OtherPort}}, {chevron("https://localhost:{port+1}" + elsewhere)}},
      {1, {{.target = Target::OtherScheme}}, {chevron("http://localhost:{port}" + elsewhere)}},
      {1, {{.target = Target::UserInfo}}, {chevron("https://kunde@localhost:{port}" + elsewhere)}},
      {1, {{.target = Target::Fragment}}, {chevron(next + "#bestellungen")}},
      {1, {{.target = Target::DetailPath}}, {chevron("/konto_tracking_detail.htm?page=2&amp;limit=2")}},
      {1, {NextLink::exact("//localhost/x?a=1&b=2")}, {chevron("//localhost/x?a=1&amp;b=2")}},
      {1, {}, {}},
      {2,
       {{.target = Target::QueryOnly}, {.target = Target::FirstPage}, {.target = Target::Next}},
       {chevron("?page=3&amp;limit=2"), chevron("/konto_tracking.htm?limit=2"),
        chevron("/konto_tracking.htm?page=3&amp;limit=2")},
       qvx::portal::PaginationLinks::AbsolutePath},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    Scenario scenario = orders_scenario(5);
    scenario.page_size_cap = 2;
    scenario.pagination_links = c.style;
    // The key is the page number counted from 1. The list takes the place of the link the portal
    // would have written for that page.
    scenario.next_links[c.page] = c.links;
    Portal portal(scenario);
    Browser browser;
    browser.log_in(portal, kCustomer, kPassword);
    std::string expected;
    for (const auto& link : c.hrefs_and_classes) {
      // The port is known only after the portal has started, so it is filled in here. "{port}"
      // does not match inside "{port+1}" because of the closing brace, so the order of the two
      // replacements does not matter.
      std::string text = replace_all(link, "{port}", std::to_string(portal.port()));
      text = replace_all(text, "{port+1}", std::to_string(portal.port() + 1));
      expected += "          <li class=\"page-item\">" + text + "</li>\n";
    }
    Reply page = browser.get(portal.url("/konto_tracking.htm?page=" + std::to_string(c.page) + "&limit=50"));
    EXPECT_EQ(next_links_of(page.body, 3), expected);
    // Only the chosen page changes.
    std::size_t other = c.page == 1 ? 2 : 1;
    Reply unchanged = browser.get(portal.url("/konto_tracking.htm?page=" + std::to_string(other) + "&limit=50"));
    EXPECT_EQ(next_links_of(unchanged.body, 3),
              "          <li class=\"page-item\"><a href=\"" +
                  std::string(c.style == qvx::portal::PaginationLinks::AbsolutePath ? "/konto_tracking.htm" : "") +
                  "?page=" + std::to_string(other + 1) +
                  "&amp;limit=2\" class=\"page-link\"><i class=\"fas fa-chevron-right\"></i></a></li>\n");
  }
}

// The page without orders, read with the program's own parser and selectors: only the
// block of the shop's empty result, as direct children, and no enabled next link make
// an empty list trustworthy.
TEST(PortalOverview, EmptyResultBlockAsTheProgramFindsIt) {
  struct Case {
    const char* name;
    bool block;
    std::vector<NextLink> links;
    // True only when the block is present and no enabled next link exists; either condition alone
    // is not enough.
    bool verified;
  };
  const std::vector<Case> cases = {
      {"the shop's empty result", true, {}, true},
      {"no block", false, {}, false},
      {"block, but an enabled next link", true, {{.target = NextLink::Target::Hash}}, false},
      {"block and a disabled next link", true, {{.target = NextLink::Target::Next, .disabled = true}}, true},
  };
  // The block has to be a later sibling of the order filter at exactly this depth. The same block
  // elsewhere in the page does not match.
  const html::Selector block_selector(".tracking-order-container > .row > .col-12 > .order-filter ~ .mt-20");
  // Looks for the chevron icon inside a link that has an href and lacks the disabled class. A link
  // to "#" therefore counts as enabled, which is why the third case is not verified.
  const html::Selector enabled_next(
      ".tracking-order-pagination .pagination a[href]:not(.disable-paginate) i.fa-chevron-right");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario = orders_scenario(0);
    scenario.empty_result_block = c.block;
    // Without links in the case the map stays untouched, so the first two cases see what the
    // portal does by itself.
    if (!c.links.empty()) scenario.next_links[1] = c.links;
    Portal portal(scenario);
    Browser browser;
    browser.log_in(portal, kCustomer, kPassword);
    Reply page = browser.get(portal.url("/konto_tracking.htm?limit=50"));
    ASSERT_EQ(page.status, 200);
    auto document = html::Document::parse(page.body);
    bool block_found = false;
    for (auto block : document.select(block_selector)) {
      bool heading = false;
      bool sentence = false;
      // Looks at direct children only, so a heading or sentence buried deeper does not count. Both
      // must be in the same block: one block with the heading and another with the sentence would
      // not do.
      for (auto child : block.children()) {
        heading = heading || (child.tag() == "h1" && html::normalized_text(child) == "ERGEBNISSE (0)");
        sentence = sentence || (child.tag() == "p" && html::normalized_text(child) ==
                                                          "Keine Ergebnisse gefunden! Bitte verwenden sie eine "
                                                          "andere Auftragsnummer.");
      }
      block_found = block_found || (heading && sentence);
    }
    EXPECT_EQ(block_found, c.block);
    EXPECT_EQ(block_found && document.select(enabled_next).empty(), c.verified);
    EXPECT_TRUE(document.select(html::Selector(".tracking-order-body")).empty());
  }
}

// Each row variant, read as the program reads a row: labelled pairs, the status entry
// of the items grid and the detail link.
TEST(PortalOverview, RowsWithMissingOrOddFields) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // What an unchanged order 4711 of 5 March 2024 shows, in page order. The order matters, because
  // the lists are compared element by element and with_date() changes the entry at index 2.
  const Pairs usual = {{"Bestell-Nr.:", "4711"}, {"Auftrags-Nr.:", "A-4711"}, {"Eingangsdatum:", "05.03.2024"},
                       {"Referenz:", ""}};
  auto without = [&](const std::string& label) {
    Pairs pairs = usual;
    std::erase_if(pairs, [&](const auto& pair) { return pair.first == label; });
    return pairs;
  };
  // Expects the text just as the portal writes it, valid or not. A year_month_day can hold 31
  // February, so the portal can print "31.02.2024" and leave the refusal to the reader of the
  // page.
  auto with_date = [&](const std::string& date) {
    Pairs pairs = usual;
    pairs[2].second = date;
    return pairs;
  };
  struct Case {
    std::string name;
    // Applied to a fresh order in each round, so one case does not leak into the next.
    std::function<void(Order&)> change;
    Pairs pairs;
    std::string status = "Versendet";  // "<absent>", "<no value>" or the value text
    std::size_t detail_links = 1;
  };
  const std::vector<Case> cases = {
      {"as the shop writes it", [](Order&) {}, usual},
      {"no order number", [](Order& o) { o.without_pair("Bestell-Nr."); }, without("Bestell-Nr.:")},
      {"no job number", [](Order& o) { o.without_pair("Auftrags-Nr."); }, without("Auftrags-Nr.:")},
      {"no date", [](Order& o) { o.without_pair("Eingangsdatum"); }, without("Eingangsdatum:")},
      {"a day the month lacks", [](Order& o) { o.date = year{2024} / 2 / 31; }, with_date("31.02.2024")},
      {"another date form", [](Order& o) { o.date_text = "2024-03-05"; }, with_date("2024-03-05")},
      {"empty pair first",
       [](Order& o) { o.add_pair_before("Eingangsdatum", {"Eingangsdatum", ""}); },
       {usual[0], usual[1], {"Eingangsdatum:", ""}, usual[2], usual[3]}},
      {"labels without colon",
       [](Order& o) { o.label_suffix = ""; },
       {{"Bestell-Nr.", "4711"}, {"Auftrags-Nr.", "A-4711"}, {"Eingangsdatum", "05.03.2024"}, {"Referenz", ""}}},
      {"space before the colon",
       [](Order& o) { o.label_suffix = " :"; },
       {{"Bestell-Nr. :", "4711"}, {"Auftrags-Nr. :", "A-4711"}, {"Eingangsdatum :", "05.03.2024"},
        {"Referenz :", ""}}},
      {"no status", [](Order& o) { o.status_entry = Order::StatusEntry::Absent; }, usual, "<absent>"},
      {"status without value", [](Order& o) { o.status_entry = Order::StatusEntry::WithoutValue; }, usual,
       "<no value>"},
      {"empty status", [](Order& o) { o.status = ""; }, usual, ""},
      {"no detail link", [](Order& o) { o.detail_link = false; }, usual, "Versendet", 0},
  };
  const html::Selector row_selector(".tracking-order-body");
  const html::Selector pair_selector(".order-label-value-container .clearfix");
  const html::Selector label_selector(".order-label");
  const html::Selector value_selector(".order-value");
  const html::Selector grid_selector(".tracking-order-items .col-4");
  const html::Selector link_selector(".order-action-links a[title='Auftragsdetails ansehen'][href]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario = orders_scenario(0);
    Order order = Order::make("4711", year{2024} / 3 / 5);
    c.change(order);
    scenario.orders.push_back(order);
    Portal portal(scenario);
    Browser browser;
    browser.log_in(portal, kCustomer, kPassword);
    auto document = html::Document::parse(browser.get(portal.url("/konto_tracking.htm?limit=50")).body);
    auto rows = document.select(row_selector);
    ASSERT_EQ(rows.size(), 1u);
    Pairs pairs;
    for (auto pair : rows[0].select(pair_selector)) {
      // Each pair is expected to have both elements, with or without text: the empty reference
      // still has its value element. Pairs are taken in document order, so an inserted duplicate
      // shows up in its place.
      pairs.emplace_back(html::normalized_text(*pair.select_first(label_selector)),
                         html::normalized_text(*pair.select_first(value_selector)));
    }
    EXPECT_EQ(pairs, c.pairs);
    // Stays at this marker if no entry of the grid has the status label. A status element without
    // text gives an empty string, and a missing value element gives "<no value>", so the three
    // cases remain distinct.
    std::string status = "<absent>";
    for (auto entry : rows[0].select(grid_selector)) {
      auto label = entry.select_first(label_selector);
      // The grid holds other entries as well. The status label carries no colon here, unlike the
      // labels of the pairs above, and the first entry that matches decides.
      if (!label || html::normalized_text(*label) != "Auftragsstatus") continue;
      auto value = entry.select_first(value_selector);
      status = value ? html::normalized_text(*value) : "<no value>";
      break;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(rows[0].select(link_selector).size(), c.detail_links);
  }
}

// Edits a running portal between two requests of one browser. The new status and the added invoice
// must show at once, and the login must survive the edit.
TEST(PortalOverview, ScenarioChangesBetweenRunsShowOnTheNextRequest) {
  Scenario scenario = orders_scenario(2);
  Portal portal(scenario);
  Browser browser;
  browser.log_in(portal, kCustomer, kPassword);
  EXPECT_TRUE(browser.get(portal.url("/konto_tracking_detail.htm?nId=4702")).contains("<b class=\"order-value\">Versendet</b>"));
  portal.modify_scenario([](Scenario& s) {
    s.order("4702").status = "Storniert";
    // Only the order gets the new invoice and no PDF is registered for it; the portal still serves
    // one, as the request for 9000-2 below shows.
    s.order("4702").invoices.push_back(InvoiceButton::final_invoice("9000-2"));
  });
  Reply detail = browser.get(portal.url("/konto_tracking_detail.htm?nId=4702"));
  EXPECT_TRUE(detail.contains("<b class=\"order-value\">Storniert</b>"));
  EXPECT_TRUE(detail.contains("onclick=\"showRechnung('9000-2', '')\""));
  EXPECT_EQ(browser.get(portal.url("/auftrag_rechnung.htm?j=9000-2")).status, 200) << "the new invoice is served";
  EXPECT_TRUE(browser.get(portal.url("/konto_tracking.htm")).contains(kLoggedIn)) << "the session survives";
  // An unknown order number throws inside the callback, and the exception reaches the caller of
  // modify_scenario(), so a typing error in a test does not pass unnoticed.
  EXPECT_THROW(portal.modify_scenario([](Scenario& s) { s.order("1"); }), std::out_of_range);
}

TEST(PortalDetail, ButtonsCarryTheInvoiceScripts) {
  Scenario scenario = orders_scenario(0);
  Order order = Order::make("4711", year{2024} / 3 / 5,
                            {InvoiceButton::final_invoice("12345-1"), InvoiceButton::preliminary("12345-0"),
                             InvoiceButton::unsupported_session("12345-2"), InvoiceButton::malformed("12345-3")});
  // Differs from the order number on purpose: the detail page is found by this id, so asking for
  // 901 succeeds and 902 gives a 404.
  order.n_id = "901";
  scenario.orders.push_back(order);
  Portal portal(scenario);
  Browser browser;
  browser.log_in(portal, kCustomer, kPassword);
  Reply page = browser.get(portal.url("/konto_tracking_detail.htm?nId=901"));
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.contains(kLoggedIn));
  EXPECT_TRUE(page.contains("<div class=\"order-action-links mt-25\">\n              <button type=\"button\" "
                            "class=\"remove-hover-effect mb-15 p-0\" onclick=\"showRechnung('12345-1', '')\">\n"
                            "                <i class=\"fas fa-envelope-open-text\"></i>\n"
                            "                <span>Rechnung aufrufen</span>"));
  // The preliminary button writes its attributes in another order than the final one above, with
  // onclick first. A reader of the page must not depend on the order of attributes.
  EXPECT_TRUE(page.contains("<button onclick=\"showRechnung('12345-0', '')\" class=\"remove-hover-effect mb-15 "
                            "p-0\" type=\"button\">\n                <i class=\"preliminary-invoice-icon\"><img"));
  EXPECT_TRUE(page.contains("<span>vorläufige Rechnung aufrufen</span>"));
  EXPECT_TRUE(page.contains("onclick=\"showRechnung('12345-2', 'a1b2c3')\""));
  // The malformed script lacks the second argument altogether, whereas the one above has it filled
  // with a session value.
  EXPECT_TRUE(page.contains("onclick=\"showRechnung('12345-3')\""));
  EXPECT_EQ(browser.get(portal.url("/konto_tracking_detail.htm?nId=902")).status, 404);
}

// Every direct button of the action row as the program sees it: its icon, its first
// label span's text and its script; the print button left out.
TEST(PortalDetail, ButtonVariantsAsTheProgramFindsThem) {
  using Label = InvoiceButton::Label;
  struct Case {
    std::string name;
    std::vector<InvoiceButton> buttons;
    std::vector<std::string> seen;  // "<icon> | <label> | <onclick or ->"
    std::string fragment = {};      // written into the page exactly
  };
  const std::string final_1 = "final | Rechnung aufrufen | showRechnung('1-1', '')";
  // Each case lists what a reader should find, duplicates and odd scripts included, because it is
  // left to the program to refuse or merge them. A case with a fragment also pins the raw markup,
  // since the normalized text alone would hide how the label was written.
  const std::vector<Case> cases = {
      {"final and preliminary",
       {InvoiceButton::final_invoice("1-1"), InvoiceButton::preliminary("1-0")},
       {final_1, "preliminary | vorläufige Rechnung aufrufen | showRechnung('1-0', '')"}},
      {"two finals and one twice",
       {InvoiceButton::final_invoice("1-1"), InvoiceButton::final_invoice("1-2"), InvoiceButton::final_invoice("1-1")},
       {final_1, "final | Rechnung aufrufen | showRechnung('1-2', '')", final_1}},
      {"label words in inner elements",
       {InvoiceButton::final_invoice("1-1").labelled(Label::Nested)},
       {final_1},
       "<span><span>Rechnung</span><em>aufrufen</em></span>"},
      {"label padded with line breaks and no-break spaces",
       {InvoiceButton::preliminary("1-0").labelled(Label::Padded)},
       {"preliminary | vorläufige Rechnung aufrufen | showRechnung('1-0', '')"},
       "vorläufige&nbsp;\n \u00A0Rechnung&nbsp;\n \u00A0aufrufen\u00A0&nbsp;"},
      {"capital in the wrong place",
       {InvoiceButton::final_invoice("1-1").labelled(Label::WrongCase)},
       {"final | Rechnung Aufrufen | showRechnung('1-1', '')"}},
      {"a grandchild of the action row",
       {InvoiceButton::final_invoice("1-1").wrapped()},
       {},
       "<div class=\"invoice-action\">\n              <button type=\"button\" class=\"remove-hover-effect mb-15 "
       "p-0\" onclick=\"showRechnung('1-1', '')\">"},
      {"no invoice button", {}, {}},
      {"scripts the program must refuse",
       {InvoiceButton::unrecognized("1-1"), InvoiceButton::malformed("1-2"), InvoiceButton::unsupported_session("1-3"),
        InvoiceButton::without_onclick(InvoiceButton::Kind::Preliminary)},
       {"final | Rechnung aufrufen | openInvoice('1-1', '')", "final | Rechnung aufrufen | showRechnung('1-2')",
        "final | Rechnung aufrufen | showRechnung('1-3', 'a1b2c3')", "preliminary | vorläufige Rechnung aufrufen | -"}},
  };
  const html::Selector container_selector(".order-action-links.mt-25");
  // The :scope part ties the match to direct children of the action row. A wrapped button sits one
  // level deeper and is not found, so its case expects an empty list.
  const html::Selector button_selector(":scope > button.remove-hover-effect.mb-15.p-0");
  const html::Selector final_icon("i.fas.fa-envelope-open-text");
  const html::Selector preliminary_icon("i.preliminary-invoice-icon img");
  const html::Selector span_selector("span");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario = orders_scenario(0);
    scenario.orders.push_back(Order::make("4711", year{2024} / 3 / 5, c.buttons));
    Portal portal(scenario);
    Browser browser;
    browser.log_in(portal, kCustomer, kPassword);
    Reply page = browser.get(portal.url("/konto_tracking_detail.htm?nId=4711"));
    ASSERT_EQ(page.status, 200);
    auto document = html::Document::parse(page.body);
    std::vector<std::string> seen;
    for (auto container : document.select(container_selector)) {
      for (auto button : container.select(button_selector)) {
        // The print button matches the same selector, so its script is what sets it apart.
        if (button.attribute("onclick") == "window.print()") continue;
        std::string icon = button.select_first(final_icon)         ? "final"
                           : button.select_first(preliminary_icon) ? "preliminary"
                                                                   : "other";
        // Takes the outermost first span. With nested label elements its normalized text still
        // reads "Rechnung aufrufen", although the markup has no space between the inner elements.
        auto span = button.select_first(span_selector);
        seen.push_back(icon + " | " + (span ? html::normalized_text(*span) : "<no span>") + " | " +
                       std::string(button.attribute("onclick").value_or("-")));
      }
    }
    EXPECT_EQ(seen, c.seen);
    if (!c.fragment.empty()) {
      EXPECT_TRUE(page.contains(c.fragment)) << page.body;
    }
  }
}

// Covers a listed invoice with default headers, one registered with two Content-Disposition
// headers and sent in chunks, one that is HTML without that header, and an unknown number that
// gives a 404.
TEST(PortalInvoice, PdfWithItsContentDispositionHeaders) {
  Scenario scenario = orders_scenario(1);  // lists invoice 9000-1
  Pdf twice = Pdf::for_invoice("777-1");
  // for_invoice() already brings one such header for 777-1, so the answer carries two with
  // different file names.
  twice.content_disposition.push_back("attachment; filename=\"Rechnung_777-2.pdf\"");
  twice.chunked = true;
  twice.body = Pdf::pdf_bytes("groß", 20'000);
  scenario.pdfs["777-1"] = twice;
  Pdf bare;
  bare.body = "<html>kein PDF</html>";
  bare.content_type = "text/html";
  // The key is the decoded invoice number. The request further down writes it as "a+b%26c", so the
  // portal has to decode both the plus sign and the escaped ampersand.
  scenario.pdfs["a b&c"] = bare;
  Portal portal(scenario);
  Browser browser;

  // This request comes before the login; the same address is fetched again afterwards and then
  // delivers the PDF.
  Reply logged_out = browser.get(portal.url("/auftrag_rechnung.htm?j=9000-1"));
  EXPECT_FALSE(logged_out.contains("%PDF-")) << "invoices only for a session";

  browser.log_in(portal, kCustomer, kPassword);
  Reply listed = browser.get(portal.url("/auftrag_rechnung.htm?j=9000-1"));
  EXPECT_EQ(listed.status, 200);
  EXPECT_TRUE(listed.has_header("Content-Type: application/pdf"));
  EXPECT_TRUE(listed.has_header("Content-Disposition: attachment; filename=\"Rechnung_9000-1.pdf\""));
  EXPECT_EQ(listed.body.rfind("%PDF-", 0), 0u);

  Reply chunked = browser.get(portal.url("/auftrag_rechnung.htm?j=777-1"));
  EXPECT_TRUE(chunked.has_header("Transfer-Encoding: chunked"));
  EXPECT_TRUE(chunked.has_header("Content-Disposition: attachment; filename=\"Rechnung_777-1.pdf\""));
  EXPECT_TRUE(chunked.has_header("Content-Disposition: attachment; filename=\"Rechnung_777-2.pdf\""));
  EXPECT_EQ(chunked.body, twice.body);
  EXPECT_EQ(chunked.body.size(), 20'000u);

  Reply html = browser.get(portal.url("/auftrag_rechnung.htm?j=a+b%26c"));
  EXPECT_TRUE(html.has_header("Content-Type: text/html"));
  EXPECT_EQ(html.body, "<html>kein PDF</html>");
  // rfind() with position 0 tests for a prefix, so this says that no header line starts with that
  // name.
  for (const auto& header : html.headers) EXPECT_NE(header.rfind("Content-Disposition", 0), 0u);

  EXPECT_EQ(browser.get(portal.url("/auftrag_rechnung.htm?j=1-1")).status, 404);
}

// Resident memory of this process (server threads included), in bytes.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads "VmRSS:", then blanks, a number and "kB". Cutting off six characters leaves
    // the number, stoul skips the blanks and stops before the unit, and 1024 turns the kilobytes
    // into bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  // Reached where that file or line does not exist. Baseline and peak are then both 0 and the
  // measured growth is 0.
  return 0;
}

// Downloads large generated PDFs and checks each piece as it arrives against the same generator,
// so neither side has to hold the file. Portal and browser share this process, so its resident
// memory covers both.
TEST(PortalInvoice, GeneratedPdfsStreamCompleteWithoutBeingHeld) {
  struct Case {
    const char* id;
    std::uint64_t size;
    bool chunked;
  };
  // One case announces 64 MiB with a Content-Length, the other sends 24 MiB plus 7 bytes in
  // chunks. The odd 7 bytes make the end fall inside a block.
  for (const Case& c : {Case{"500-1", 64ull << 20, false}, Case{"500-2", (24ull << 20) + 7, true}}) {
    SCOPED_TRACE(c.id);
    Scenario scenario = orders_scenario(1);
    Pdf pdf = Pdf::generated(c.id, c.size);
    pdf.chunked = c.chunked;
    scenario.pdfs[c.id] = pdf;
    Portal portal(scenario);
    Browser browser;
    browser.log_in(portal, kCustomer, kPassword);

    const qvx::portal::GeneratedBytes expected(c.id);
    qvx::portal::Sha256 digest;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> first_difference;
    // Taken after the portal has started and the login is done, so their memory is not counted as
    // growth. The peak starts at the same value, which keeps the unsigned difference below from
    // wrapping.
    const std::size_t baseline = resident_bytes();
    std::size_t peak = baseline;
    std::uint64_t next_sample = 0;
    Reply reply = browser.get_streamed(portal.url("/auftrag_rechnung.htm?j=" + std::string(c.id)),
                                       [&](std::string_view data) {
                                         // The offset is the number of bytes received so far, so
                                         // the pieces may have any size. After the first mismatch
                                         // the comparison stops and the position found is kept for
                                         // the message.
                                         if (!first_difference && data != expected.bytes(received, data.size())) {
                                           first_difference = received;
                                         }
                                         digest.update(data);
                                         received += data.size();
                                         // Samples at the first piece and then about every 2 MiB,
                                         // which avoids reading the status file for each of the
                                         // many small pieces.
                                         if (received >= next_sample) {
                                           peak = std::max(peak, resident_bytes());
                                           next_sample += 2 << 20;
                                         }
                                       });
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(received, c.size);
    EXPECT_FALSE(first_difference) << "first wrong byte at " << *first_difference;
    EXPECT_EQ(digest.hex_digest(), expected.sha256(c.size));
    EXPECT_EQ(expected.bytes(0, 5), "%PDF-");
    EXPECT_TRUE(reply.has_header(c.chunked ? "Transfer-Encoding: chunked"
                                           : "Content-Length: " + std::to_string(c.size)));
    EXPECT_TRUE(reply.has_header("Content-Disposition: attachment; filename=\"Rechnung_" + std::string(c.id) +
                                 ".pdf\""));
    // A server that built the body first would have held all of it at once.
    if (kResidentMemoryShowsWhatIsHeld) {
      // The bound of 16 MiB is below both file sizes, 64 and 24 MiB, so holding either body whole
      // would exceed it.
      EXPECT_LT(peak - baseline, std::size_t{16} << 20) << "resident memory grew while streaming";
    }
  }
  // Different seeds, different filler; the same seed, the same bytes at every offset.
  EXPECT_NE(qvx::portal::GeneratedBytes("1-1").bytes(100, 64), qvx::portal::GeneratedBytes("1-2").bytes(100, 64));
  const qvx::portal::GeneratedBytes one("1-1");
  // Offset 70,000 lies in the second block of 65,536 bytes, so this also shows that bytes can be
  // generated from the middle without the part before them.
  EXPECT_EQ(one.bytes(0, 200'000).substr(70'000, 100), one.bytes(70'000, 100));
  EXPECT_NE(one.bytes(0, 64), one.bytes(65'536, 64)) << "every 64 KiB block carries its own number";
}

// Each case is one invoice whose answer a download test may need; fetched with plain
// libcurl, what arrives must be exactly what was asked for.
TEST(PortalInvoice, PerInvoiceAnswersArriveAsAsked) {
  const qvx::portal::GeneratedBytes bytes_of_7("7-1");
  struct Case {
    std::string name;
    Pdf pdf;
    long status = 200;
    // When false, libcurl must report an error, while the status and the part of the body that
    // arrived are still checked.
    bool complete = true;
    std::vector<std::string> headers = {};        // each must be among the answer's
    std::vector<std::string> absent_headers = {};  // name prefixes that must not appear
    // Unset means the body is not compared. An empty string does compare and demands that no body
    // came.
    std::optional<std::string> body = {};
    std::vector<std::size_t> first_reads = {};  // libcurl's first pieces, exactly
  };
  // Takes the PDF by value, changes the copy and returns it, so a case can be written as one
  // expression.
  auto with = [](Pdf pdf, auto&& change) {
    change(pdf);
    return pdf;
  };
  std::vector<Case> cases = {
      {.name = "signature split 2+3 over two chunks",
       .pdf = with(Pdf::generated("7-1", 100),
                   [](Pdf& p) {
                     p.chunked = true;
                     // The signature "%PDF-" has five bytes, so these sizes split it in two. The
                     // remaining 95 bytes follow as one piece, which gives the expected reads 2, 3
                     // and 95.
                     p.pieces = {2, 3};
                     // The pause keeps the pieces from being merged on the way; without it libcurl
                     // might hand over several at once and the read sizes would not match.
                     p.piece_delay = milliseconds(150);
                   }),
       .headers = {"Transfer-Encoding: chunked"},
       .body = bytes_of_7.bytes(0, 100),
       .first_reads = {2, 3, 95}},
      {.name = "split without chunking",
       .pdf = with(Pdf::generated("7-1", 100),
                   [](Pdf& p) {
                     // The empty piece in the middle must leave no trace: the reads are 1, 4 and
                     // 95, and the announced length is still 100.
                     p.pieces = {1, 0, 4};
                     p.piece_delay = milliseconds(150);
                   }),
       .headers = {"Content-Length: 100"},
       .body = bytes_of_7.bytes(0, 100),
       .first_reads = {1, 4, 95}},
      {.name = "slow: 1000 bytes at a time",
       .pdf = with(Pdf::generated("7-1", 2500),
                   [](Pdf& p) {
                     // Unlike a list of pieces, which shapes the start, this size applies to the
                     // whole body: 2500 bytes arrive as 1000, 1000 and 500.
                     p.piece_size = 1000;
                     p.piece_delay = milliseconds(100);
                   }),
       .body = bytes_of_7.bytes(0, 2500),
       .first_reads = {1000, 1000, 500}},
      {.name = "cut off",
       .pdf = with(Pdf::generated("7-1", 5000), [](Pdf& p) { p.cut_after_bytes = 1234; }),
       .complete = false,
       .body = bytes_of_7.bytes(0, 1234)},
      {.name = "shorter than a signature",
       .pdf = Pdf::generated("7-1", 4),
       .headers = {"Content-Length: 4"},
       .body = "%PDF"},
      {.name = "HTML instead",
       .pdf = Pdf::page(200, "text/html; charset=UTF-8", "<html><body>Fehler</body></html>"),
       .headers = {"Content-Type: text/html; charset=UTF-8"},
       .absent_headers = {"Content-Disposition"},
       .body = "<html><body>Fehler</body></html>"},
      {.name = "partial content",
       .pdf = with(Pdf::generated("7-1", 10), [](Pdf& p) { p.status = 206; }),
       .status = 206,
       .body = bytes_of_7.bytes(0, 10)},
      {.name = "two content types and odd bytes",
       .pdf = with(Pdf::for_invoice("7-1"),
                   [](Pdf& p) {
                     // The byte E9 alone is not valid UTF-8, so this shows that header values
                     // travel as raw bytes.
                     p.content_type = "Application/PDF; name=\"R\xE9\"";
                     // Adds a second Content-Type next to the one above and does not replace it;
                     // both are expected in the answer.
                     p.headers = {{"Content-Type", "text/plain"}};
                     p.content_disposition = {"Attachment; FILENAME=Rechnung_7-1.pdf", "filename*=UTF-8''a.pdf"};
                   }),
       .headers = {"Content-Type: Application/PDF; name=\"R\xE9\"", "Content-Type: text/plain",
                   "Content-Disposition: Attachment; FILENAME=Rechnung_7-1.pdf",
                   "Content-Disposition: filename*=UTF-8''a.pdf"}},
      {.name = "no content type",
       .pdf = with(Pdf::generated("7-1", 10), [](Pdf& p) { p.content_type.reset(); }),
       .absent_headers = {"Content-Type"}},
      {.name = "redirected",
       .pdf = Pdf::redirect("https://127.0.0.1:1/auftrag_rechnung.htm?j=7-1", 301),
       .status = 301,
       .headers = {"Location: https://127.0.0.1:1/auftrag_rechnung.htm?j=7-1", "Content-Length: 0"},
       .absent_headers = {"Content-Type", "Content-Disposition"},
       .body = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario = orders_scenario(1);
    // No order lists invoice 7-1. An entry in this map is enough for the portal to serve it.
    scenario.pdfs["7-1"] = c.pdf;
    Portal portal(scenario);
    Browser browser;
    browser.log_in(portal, kCustomer, kPassword);
    Reply reply = browser.get(portal.url("/auftrag_rechnung.htm?j=7-1"));
    EXPECT_EQ(reply.code == CURLE_OK, c.complete) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, c.status);
    for (const auto& header : c.headers) EXPECT_TRUE(reply.has_header(header)) << header;
    for (const auto& name : c.absent_headers) {
      for (const auto& header : reply.headers) EXPECT_NE(header.rfind(name + ":", 0), 0u) << header;
    }
    if (c.body) {
      EXPECT_EQ(reply.body, *c.body);
    }
    // Stops here if fewer pieces arrived than expected, because the loop below would index past
    // the end. Further pieces are allowed and not compared.
    ASSERT_GE(reply.reads.size(), c.first_reads.size());
    for (std::size_t i = 0; i < c.first_reads.size(); ++i) EXPECT_EQ(reply.reads[i], c.first_reads[i]) << i;
  }
}

TEST(PortalInvoice, FaultsAndCountsPerInvoice) {
  Scenario scenario = orders_scenario(2);  // invoices 9000-1 and 9001-1
  // Lifts the login requirement for invoices, so this browser gets them without a session.
  scenario.invoices_need_login = false;
  Portal portal(scenario);
  Browser browser;  // not logged in
  // The whole query has to match: "j=9001-1" gets the 503, while "j=9001-1&x=1" and the other
  // invoice are answered as usual.
  portal.set_fault(Fault::status_code("/auftrag_rechnung.htm", 503).for_query("j=9001-1"));
  EXPECT_EQ(browser.get(portal.url("/auftrag_rechnung.htm?j=9000-1")).status, 200);
  EXPECT_EQ(browser.get(portal.url("/auftrag_rechnung.htm?j=9001-1")).status, 503);
  EXPECT_EQ(browser.get(portal.url("/auftrag_rechnung.htm?j=9001-1&x=1")).status, 200);
  browser.get(portal.url("/konto_tracking.htm"));
  // Requests answered by a fault count too, so the three invoice requests above give 3.
  EXPECT_EQ(portal.request_count("/auftrag_rechnung.htm"), 3u);
  EXPECT_EQ(portal.request_count("/konto_tracking.htm"), 1u);
  ASSERT_EQ(portal.requests_to("/auftrag_rechnung.htm").size(), 3u);
  EXPECT_EQ(portal.requests_to("/auftrag_rechnung.htm")[1].query, "j=9001-1");
}

TEST(PortalFaults, ChangeTheAnswerOnDemand) {
  Portal portal(orders_scenario(1));
  Browser browser;
  browser.log_in(portal, kCustomer, kPassword);
  const std::string overview = portal.url("/konto_tracking.htm");

  // This 301 comes without a Location header, so libcurl has nowhere to go and returns it as the
  // final answer, although up to five redirects were allowed.
  portal.set_fault(Fault::status_code("/konto_tracking.htm", 301).fire_times(1));
  Reply moved = browser.get(overview, 5);
  EXPECT_EQ(moved.status, 301);
  for (const auto& header : moved.headers) EXPECT_NE(header.rfind("Location", 0), 0u);

  portal.set_fault(Fault::redirect_chain("/konto_tracking.htm", 3));
  Reply chained = browser.get(overview + "?limit=50", 10);
  EXPECT_EQ(chained.code, CURLE_OK);
  EXPECT_EQ(chained.status, 200);
  // The chain ends where it began, with the query kept. The allowance of 10 in the call is more
  // than the three redirects need.
  EXPECT_EQ(chained.final_url, overview + "?limit=50");
  long redirects = 0;
  EXPECT_TRUE(chained.contains("Meine Bestellungen"));
  // Drops the hops of the first chain, so the count below covers only the chain of nine.
  portal.clear_requests();
  portal.set_fault(Fault::redirect_chain("/konto_tracking.htm", 9));
  browser.get(overview, 20);
  for (const auto& request : portal.requests()) redirects += request.path == "/weiterleitung.htm" ? 1 : 0;
  EXPECT_EQ(redirects, 8) << "nine redirects: eight hops and the way back";

  portal.set_fault(Fault::redirect("/konto_tracking.htm", "http://localhost:1/x").fire_times(1));
  Reply away = browser.get(overview);
  EXPECT_EQ(away.status, 302);
  EXPECT_TRUE(away.has_header("Location: http://localhost:1/x"));

  // The connection ends after 100 bytes of the body, so libcurl reports an error and the reply
  // holds exactly those 100 bytes.
  portal.set_fault(Fault::cut_body("/auftrag_rechnung.htm", 100).fire_times(1));
  Reply cut = browser.get(portal.url("/auftrag_rechnung.htm?j=9000-1"));
  EXPECT_NE(cut.code, CURLE_OK);
  EXPECT_EQ(cut.body.size(), 100u);

  // The headers of a fault take the place of the answer's own header of the same name. The count
  // of two below proves it: a third Content-Type would be the portal's usual one.
  Fault two_types = Fault::header("/auftrag_rechnung.htm", "Content-Type", "application/octet-stream");
  two_types.headers.push_back({"Content-Type", "application/pdf"});
  portal.set_fault(std::move(two_types).fire_times(1));
  Reply typed = browser.get(portal.url("/auftrag_rechnung.htm?j=9000-1"));
  auto octet = std::ranges::find(typed.headers, "Content-Type: application/octet-stream");
  ASSERT_NE(octet, typed.headers.end());
  // Makes sure there is an entry after the first match before it is read.
  ASSERT_NE(octet + 1, typed.headers.end());
  EXPECT_EQ(*(octet + 1), "Content-Type: application/pdf") << "both, in the order given";
  EXPECT_EQ(std::ranges::count_if(typed.headers, [](const std::string& h) { return h.rfind("Content-Type", 0) == 0; }),
            2)
      << "and no other of that name";

  // The fault fires once, yet the session it ended is gone for good, so the next page, which has
  // no fault, also shows the login form.
  portal.set_fault(Fault::expire_session_at("/konto_tracking_detail.htm").fire_times(1));
  EXPECT_TRUE(browser.get(portal.url("/konto_tracking_detail.htm?nId=4701")).contains("name=\"formLogin\""));
  EXPECT_TRUE(browser.get(overview).contains("name=\"formLogin\"")) << "the session stays ended";
}

TEST(PortalFaults, RequestNumberSelectsOneRequest) {
  Portal portal(orders_scenario(1));
  Browser browser;
  Fault second;
  // Counted from 1. The fault names no path, and it hits the second of three equal requests and
  // leaves its neighbours alone.
  second.request_number = 2;
  second.status = 500;
  portal.set_fault(second);
  EXPECT_EQ(browser.get(portal.base_url()).status, 200);
  EXPECT_EQ(browser.get(portal.base_url()).status, 500);
  EXPECT_EQ(browser.get(portal.base_url()).status, 200);
}

// Combines a Latin-1 header and Latin-1 bytes with a UTF-8 byte order mark, which contradict each
// other. A reader that trusts the mark and one that trusts the header decode the umlauts
// differently.
TEST(PortalPages, Latin1PagesWithByteOrderMark) {
  Scenario scenario = orders_scenario(1);
  scenario.page_style.content_type = "text/html; charset=ISO-8859-1";
  scenario.page_style.encoding = qvx::portal::PageEncoding::Latin1;
  scenario.page_style.utf8_bom = true;
  Portal portal(scenario);
  Browser browser;
  browser.get(portal.base_url());
  Reply rejected = browser.post(
      portal.base_url(), "kundennr=1&kundenpasswort=2&DoLogin=1&CurrentUrl=%2F&kundenholensubmit=");
  EXPECT_TRUE(rejected.has_header("Content-Type: text/html; charset=ISO-8859-1"));
  EXPECT_EQ(rejected.body.rfind("\xEF\xBB\xBF<!DOCTYPE html>", 0), 0u);
  // The byte FC is ü in Latin-1, where UTF-8 would need the two bytes C3 BC.
  EXPECT_TRUE(rejected.contains("keine g\xFCltigen Kundendaten"));
}

TEST(PortalPages, Windows1252PagesCarryRealWindows1252Bytes) {
  Scenario scenario = orders_scenario(0);
  Order order = Order::make("4711", year{2024} / 3 / 5, {InvoiceButton::preliminary("1-0")});
  // The quotation marks, the euro sign and the dash exist in windows-1252 but not in Latin-1, so a
  // portal that merely wrote Latin-1 would fail here. The omega exists in neither.
  order.reference = "Flyer „Sommer“ für 5 € – Ω";
  scenario.orders.push_back(order);
  scenario.page_style = qvx::portal::PageStyle::windows_1252();
  Portal portal(scenario);
  Browser browser;
  browser.log_in(portal, kCustomer, kPassword);
  Reply page = browser.get(portal.url("/konto_tracking.htm?limit=50"));
  EXPECT_TRUE(page.has_header("Content-Type: text/html; charset=windows-1252"));
  EXPECT_TRUE(page.contains("<meta charset=\"windows-1252\">"));
  EXPECT_TRUE(page.contains("<span class=\"order-value\">Flyer \x84Sommer\x93 f\xFCr 5 \x80 \x96 ?</span>"))
      << "a character windows-1252 lacks becomes a question mark";
  EXPECT_FALSE(page.contains("\xE2\x82\xAC")) << "no UTF-8 left";
  // The program's decoder, built from the standard's index, reads back what was meant.
  std::string decoded = quorvane_downloader::platform::encoding::decode(page.body, "windows-1252");
  EXPECT_NE(decoded.find("Flyer „Sommer“ für 5 € – ?"), std::string::npos);
  EXPECT_NE(decoded.find("<span class=\"login-state-text\">Sie sind angemeldet</span>"), std::string::npos);
  Reply detail = browser.get(portal.url("/konto_tracking_detail.htm?nId=4711"));
  EXPECT_TRUE(detail.contains("<span>vorl\xE4ufige Rechnung aufrufen</span>"));
  // The literals are split because a hex escape takes in every hex digit that follows. The c of
  // "ck" and the b of "bersicht" would otherwise become part of the number.
  EXPECT_TRUE(detail.contains("Zur\xFC" "ck zur \xDC" "bersicht"));
}

TEST(PortalSession, EndsAfterTheConfiguredNumberOfRequests) {
  Scenario scenario = orders_scenario(1);  // order 4701 with invoice 9000-1
  // The login itself does not use up the limit: the overview, the detail page and the invoice are
  // the three requests allowed, and the fourth gets the login form.
  scenario.session_request_limit = 3;
  Portal portal(scenario);
  Browser browser;
  browser.log_in(portal, kCustomer, kPassword);
  EXPECT_TRUE(browser.get(portal.url("/konto_tracking.htm?limit=50")).contains(kLoggedIn));
  EXPECT_TRUE(browser.get(portal.url("/konto_tracking_detail.htm?nId=4701")).contains(kLoggedIn));
  EXPECT_EQ(browser.get(portal.url("/auftrag_rechnung.htm?j=9000-1")).body.rfind("%PDF-", 0), 0u);
  // Asks twice to show that the session stays ended and does not fail for a single request only.
  for (int i = 0; i < 2; ++i) {
    Reply after = browser.get(portal.url("/konto_tracking.htm?limit=50"));
    EXPECT_TRUE(after.contains("name=\"formLogin\"")) << "request " << 4 + i;
    EXPECT_FALSE(after.contains("Sie sind angemeldet"));
  }
  browser.log_in(portal, kCustomer, kPassword);
  EXPECT_TRUE(browser.get(portal.url("/konto_tracking.htm")).contains(kLoggedIn)) << "a new login counts afresh";
}

// The same running portal is refused by one browser and accepted by the other. The certificate is
// therefore valid under its own CA, and trust alone makes the difference.
TEST(PortalServer, UntrustedCertificateFailsVerification) {
  qvx::portal::Options options;
  options.certificate = qvx::portal::Certificate::Untrusted;
  Portal portal(orders_scenario(0), options);
  Browser trusting_ours;
  EXPECT_EQ(trusting_ours.get(portal.base_url()).code, CURLE_PEER_FAILED_VERIFICATION);
  Browser trusting_theirs(std::string(QVX_PKI_DIR) + "/untrusted-ca.pem");
  EXPECT_EQ(trusting_theirs.get(portal.base_url()).status, 200);
}

// The certificate that the program's check of the host name is tried with: from
// the trusted CA and sound in every other way, but issued for another name.
TEST(PortalServer, WrongHostCertificateIsValidForItsOwnNameOnly) {
  qvx::portal::Options options;
  options.certificate = qvx::portal::Certificate::WrongHost;
  // The portal builds its base URL with this name, so the second browser has to be told where the
  // name leads before it can connect.
  options.host = "wrong.invalid";
  Portal portal(orders_scenario(0), options);
  Browser at_localhost;
  // The issuer is trusted here, so the failure comes from the name: the certificate was not issued
  // for localhost.
  EXPECT_EQ(at_localhost.get("https://localhost:" + std::to_string(portal.port()) + "/").code,
            CURLE_PEER_FAILED_VERIFICATION);
  Browser at_its_name;
  at_its_name.resolve("wrong.invalid", portal.port());
  EXPECT_EQ(at_its_name.get(portal.base_url()).status, 200);
}

TEST(PortalServer, KeepsConnectionsAliveAndRejectsJunk) {
  Portal portal(orders_scenario(0));
  Browser browser;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(browser.get(portal.base_url()).status, 200);
  // One connection for three requests shows that neither side closed it in between.
  EXPECT_EQ(portal.connections_accepted(), 1u);
  auto seen = portal.requests();
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].arrived, seen[i].arrived);

  // The text goes into the request line unchanged and gives "GET /x / HTTP/1.1", which has one
  // part too many, hence the 400. DELETE below is well formed but not served, hence the 405.
  Reply junk = browser.request("GET /x", portal.base_url());
  EXPECT_EQ(junk.status, 400);
  EXPECT_EQ(browser.request("DELETE", portal.base_url()).status, 405);
}

TEST(PortalServer, StopsWhileAnAnswerIsStalled) {
  // Declared outside the block so that it outlives the portal. The portal is destroyed at the
  // closing brace while the client is still waiting for the rest of its answer.
  std::future<CURLcode> pending;
  {
    Portal portal(orders_scenario(0));
    // Sends 10 bytes and then pauses for ten minutes, far longer than the test should take, so
    // stopping the portal must not wait for the pause to end.
    portal.set_fault(Fault::stall_body("/", 10, minutes(10)));
    // The async policy guarantees a thread of its own; a deferred call would not send its request
    // until get(), and the wait below would not end. The URL is copied because the portal is gone
    // before the client finishes.
    pending = std::async(std::launch::async, [url = portal.base_url()] {
      Browser browser;
      return browser.get(url).code;
    });
    // Waits until the request is in, so the portal stops with the answer half sent.
    while (portal.requests().empty()) std::this_thread::sleep_for(milliseconds(10));
  }
  // Waits for the client thread. The body was cut short, so an error code is the expected outcome.
  EXPECT_NE(pending.get(), CURLE_OK);
}

}  // namespace
