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

#include "portal.h"

namespace {

using namespace std::chrono;
using qvx::portal::Fault;
using qvx::portal::InvoiceButton;
using qvx::portal::Order;
using qvx::portal::Pdf;
using qvx::portal::Portal;
using qvx::portal::Scenario;

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::string> headers;  // "Name: value", as received
  std::string final_url;
  std::vector<std::size_t> reads;  // the size of every piece libcurl handed over
  std::function<void(std::string_view)> sink;  // set: the body goes here instead of `body`

  bool has_header(const std::string& line) const {
    for (const auto& header : headers) {
      if (header == line) return true;
    }
    return false;
  }
  bool contains(const std::string& text) const { return body.find(text) != std::string::npos; }
};

// A browser-like session: one handle, one cookie jar, connections reused.
class Browser {
 public:
  explicit Browser(const std::string& ca_file = std::string(QVX_PKI_DIR) + "/ca.pem")
      : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "portal-test/1");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Browser::on_body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Browser::on_header);
  }
  ~Browser() { curl_easy_cleanup(curl_); }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  Reply get(const std::string& url, long follow = 0) {
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    return perform(url, follow, nullptr);
  }

  Reply post(const std::string& url, const std::string& form, struct curl_slist* headers = nullptr) {
    curl_easy_setopt(curl_, CURLOPT_COPYPOSTFIELDS, form.c_str());
    return perform(url, 0, headers);
  }

  // The body is handed to `sink` piece by piece and never kept.
  Reply get_streamed(const std::string& url, std::function<void(std::string_view)> sink) {
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    return perform(url, 0, nullptr, std::move(sink));
  }

  Reply request(const std::string& method, const std::string& url) {
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    Reply reply = perform(url, 0, nullptr);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
    return reply;
  }

  void log_in(const Portal& portal, const std::string& identifier, const std::string& password) {
    get(portal.base_url());
    char* id = curl_easy_escape(curl_, identifier.c_str(), 0);
    char* pw = curl_easy_escape(curl_, password.c_str(), 0);
    post(portal.base_url(), std::string("kundennr=") + id + "&kundenpasswort=" + pw +
                                "&DoLogin=1&CurrentUrl=%2F&kundenholensubmit=");
    curl_free(id);
    curl_free(pw);
  }

 private:
  Reply perform(const std::string& url, long follow, struct curl_slist* headers,
                std::function<void(std::string_view)> sink = {}) {
    Reply reply;
    reply.sink = std::move(sink);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, follow > 0 ? 1L : 0L);
    curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, follow);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply);
    reply.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    char* final_url = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &final_url);
    if (final_url) reply.final_url = final_url;
    return reply;
  }

  static size_t on_body(char* data, size_t, size_t size, void* user) {
    auto* reply = static_cast<Reply*>(user);
    reply->reads.push_back(size);
    if (reply->sink) {
      reply->sink(std::string_view(data, size));
    } else {
      reply->body.append(data, size);
    }
    return size;
  }
  static size_t on_header(char* data, size_t, size_t size, void* user) {
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) static_cast<Reply*>(user)->headers.clear();  // a new answer
    if (!line.empty()) static_cast<Reply*>(user)->headers.push_back(line);
    return size;
  }

  CURL* curl_;
};

constexpr char kCustomer[] = "100200";
constexpr char kPassword[] = "geheim 1ä";
constexpr char kLoggedIn[] = "<span class=\"login-state-text\">Sie sind angemeldet</span>";
constexpr char kLogoutForm[] = "<form name=\"formLogout\" action=\"/\" method=\"post\"";
constexpr char kRejection[] =
    "<li class=\"warning-item\">Es konnten leider keine gültigen Kundendaten gefunden werden.\n"
    "                  Bitte prüfen Sie Ihre Eingabe.</li>";

Scenario orders_scenario(int count) {
  Scenario scenario;
  scenario.customers.push_back({kCustomer, kPassword});
  for (int i = 0; i < count; ++i) {
    scenario.orders.push_back(Order::make(std::to_string(4700 + count - i), year{2024} / 3 / (20 - i),
                                          {InvoiceButton::final_invoice(std::to_string(9000 + i) + "-1")}));
  }
  return scenario;
}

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
  ASSERT_GE(seen.size(), 6u);
  EXPECT_FALSE(seen[0].cookie("PHPSESSID"));
  ASSERT_TRUE(seen[1].cookie("PHPSESSID"));
  EXPECT_EQ(seen[4].form_field("kundenpasswort"), kPassword);
  EXPECT_EQ(seen[4].header("user-agent"), "portal-test/1");
  ASSERT_TRUE(seen[5].cookie("PHPSESSID"));
  EXPECT_NE(seen[5].cookie("PHPSESSID"), seen[1].cookie("PHPSESSID"));

  portal.expire_sessions();
  EXPECT_TRUE(browser.get(portal.url("/konto_tracking.htm")).contains("name=\"formLogin\""));
}

TEST(PortalLogin, LoginWithoutTheStartPageCookieIsNotAccepted) {
  Portal portal(orders_scenario(1));
  Browser browser;
  browser.post(portal.base_url(),
               "kundennr=100200&kundenpasswort=geheim+1%C3%A4&DoLogin=1&CurrentUrl=%2F&kundenholensubmit=");
  EXPECT_FALSE(browser.get(portal.url("/konto_tracking.htm")).contains("Sie sind angemeldet"));
}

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

TEST(PortalOverview, PagesHonourTheCappedLimitAndLinkOnward) {
  struct Case {
    qvx::portal::PaginationLinks style;
    qvx::portal::LastPageNextLink last;
    std::string next_on_first;  // href of the enabled next link on page 1
    std::string next_on_last;   // the whole next link on the last page; empty: none
    std::optional<std::string> next_link_href = {};
  };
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

TEST(PortalDetail, ButtonsCarryTheInvoiceScripts) {
  Scenario scenario = orders_scenario(0);
  Order order = Order::make("4711", year{2024} / 3 / 5,
                            {InvoiceButton::final_invoice("12345-1"), InvoiceButton::preliminary("12345-0"),
                             InvoiceButton::unsupported_session("12345-2"), InvoiceButton::malformed("12345-3")});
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
  EXPECT_TRUE(page.contains("<button onclick=\"showRechnung('12345-0', '')\" class=\"remove-hover-effect mb-15 "
                            "p-0\" type=\"button\">\n                <i class=\"preliminary-invoice-icon\"><img"));
  EXPECT_TRUE(page.contains("<span>vorläufige Rechnung aufrufen</span>"));
  EXPECT_TRUE(page.contains("onclick=\"showRechnung('12345-2', 'a1b2c3')\""));
  EXPECT_TRUE(page.contains("onclick=\"showRechnung('12345-3')\""));
  EXPECT_EQ(browser.get(portal.url("/konto_tracking_detail.htm?nId=902")).status, 404);
}

TEST(PortalInvoice, PdfWithItsContentDispositionHeaders) {
  Scenario scenario = orders_scenario(1);  // lists invoice 9000-1
  Pdf twice = Pdf::for_invoice("777-1");
  twice.content_disposition.push_back("attachment; filename=\"Rechnung_777-2.pdf\"");
  twice.chunked = true;
  twice.body = Pdf::pdf_bytes("groß", 20'000);
  scenario.pdfs["777-1"] = twice;
  Pdf bare;
  bare.body = "<html>kein PDF</html>";
  bare.content_type = "text/html";
  scenario.pdfs["a b&c"] = bare;
  Portal portal(scenario);
  Browser browser;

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
  for (const auto& header : html.headers) EXPECT_NE(header.rfind("Content-Disposition", 0), 0u);

  EXPECT_EQ(browser.get(portal.url("/auftrag_rechnung.htm?j=1-1")).status, 404);
}

// Resident memory of this process (server threads included), in bytes.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(PortalInvoice, GeneratedPdfsStreamCompleteWithoutBeingHeld) {
  struct Case {
    const char* id;
    std::uint64_t size;
    bool chunked;
  };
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
    const std::size_t baseline = resident_bytes();
    std::size_t peak = baseline;
    std::uint64_t next_sample = 0;
    Reply reply = browser.get_streamed(portal.url("/auftrag_rechnung.htm?j=" + std::string(c.id)),
                                       [&](std::string_view data) {
                                         if (!first_difference && data != expected.bytes(received, data.size())) {
                                           first_difference = received;
                                         }
                                         digest.update(data);
                                         received += data.size();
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
    EXPECT_LT(peak - baseline, std::size_t{16} << 20) << "resident memory grew while streaming";
  }
  // Different seeds, different filler; the same seed, the same bytes at every offset.
  EXPECT_NE(qvx::portal::GeneratedBytes("1-1").bytes(100, 64), qvx::portal::GeneratedBytes("1-2").bytes(100, 64));
  const qvx::portal::GeneratedBytes one("1-1");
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
    bool complete = true;
    std::vector<std::string> headers = {};        // each must be among the answer's
    std::vector<std::string> absent_headers = {};  // name prefixes that must not appear
    std::optional<std::string> body = {};
    std::vector<std::size_t> first_reads = {};  // libcurl's first pieces, exactly
  };
  auto with = [](Pdf pdf, auto&& change) {
    change(pdf);
    return pdf;
  };
  std::vector<Case> cases = {
      {.name = "signature split 2+3 over two chunks",
       .pdf = with(Pdf::generated("7-1", 100),
                   [](Pdf& p) {
                     p.chunked = true;
                     p.pieces = {2, 3};
                     p.piece_delay = milliseconds(150);
                   }),
       .headers = {"Transfer-Encoding: chunked"},
       .body = bytes_of_7.bytes(0, 100),
       .first_reads = {2, 3, 95}},
      {.name = "split without chunking",
       .pdf = with(Pdf::generated("7-1", 100),
                   [](Pdf& p) {
                     p.pieces = {1, 0, 4};
                     p.piece_delay = milliseconds(150);
                   }),
       .headers = {"Content-Length: 100"},
       .body = bytes_of_7.bytes(0, 100),
       .first_reads = {1, 4, 95}},
      {.name = "slow: 1000 bytes at a time",
       .pdf = with(Pdf::generated("7-1", 2500),
                   [](Pdf& p) {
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
                     p.content_type = "Application/PDF; name=\"R\xE9\"";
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
    ASSERT_GE(reply.reads.size(), c.first_reads.size());
    for (std::size_t i = 0; i < c.first_reads.size(); ++i) EXPECT_EQ(reply.reads[i], c.first_reads[i]) << i;
  }
}

TEST(PortalInvoice, FaultsAndCountsPerInvoice) {
  Scenario scenario = orders_scenario(2);  // invoices 9000-1 and 9001-1
  scenario.invoices_need_login = false;
  Portal portal(scenario);
  Browser browser;  // not logged in
  portal.set_fault(Fault::status_code("/auftrag_rechnung.htm", 503).for_query("j=9001-1"));
  EXPECT_EQ(browser.get(portal.url("/auftrag_rechnung.htm?j=9000-1")).status, 200);
  EXPECT_EQ(browser.get(portal.url("/auftrag_rechnung.htm?j=9001-1")).status, 503);
  EXPECT_EQ(browser.get(portal.url("/auftrag_rechnung.htm?j=9001-1&x=1")).status, 200);
  browser.get(portal.url("/konto_tracking.htm"));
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

  portal.set_fault(Fault::status_code("/konto_tracking.htm", 301).fire_times(1));
  Reply moved = browser.get(overview, 5);
  EXPECT_EQ(moved.status, 301);
  for (const auto& header : moved.headers) EXPECT_NE(header.rfind("Location", 0), 0u);

  portal.set_fault(Fault::redirect_chain("/konto_tracking.htm", 3));
  Reply chained = browser.get(overview + "?limit=50", 10);
  EXPECT_EQ(chained.code, CURLE_OK);
  EXPECT_EQ(chained.status, 200);
  EXPECT_EQ(chained.final_url, overview + "?limit=50");
  long redirects = 0;
  EXPECT_TRUE(chained.contains("Meine Bestellungen"));
  portal.clear_requests();
  portal.set_fault(Fault::redirect_chain("/konto_tracking.htm", 9));
  browser.get(overview, 20);
  for (const auto& request : portal.requests()) redirects += request.path == "/weiterleitung.htm" ? 1 : 0;
  EXPECT_EQ(redirects, 8) << "nine redirects: eight hops and the way back";

  portal.set_fault(Fault::redirect("/konto_tracking.htm", "http://localhost:1/x").fire_times(1));
  Reply away = browser.get(overview);
  EXPECT_EQ(away.status, 302);
  EXPECT_TRUE(away.has_header("Location: http://localhost:1/x"));

  portal.set_fault(Fault::cut_body("/auftrag_rechnung.htm", 100).fire_times(1));
  Reply cut = browser.get(portal.url("/auftrag_rechnung.htm?j=9000-1"));
  EXPECT_NE(cut.code, CURLE_OK);
  EXPECT_EQ(cut.body.size(), 100u);

  Fault two_types = Fault::header("/auftrag_rechnung.htm", "Content-Type", "application/octet-stream");
  two_types.headers.push_back({"Content-Type", "application/pdf"});
  portal.set_fault(std::move(two_types).fire_times(1));
  Reply typed = browser.get(portal.url("/auftrag_rechnung.htm?j=9000-1"));
  auto octet = std::ranges::find(typed.headers, "Content-Type: application/octet-stream");
  ASSERT_NE(octet, typed.headers.end());
  ASSERT_NE(octet + 1, typed.headers.end());
  EXPECT_EQ(*(octet + 1), "Content-Type: application/pdf") << "both, in the order given";
  EXPECT_EQ(std::ranges::count_if(typed.headers, [](const std::string& h) { return h.rfind("Content-Type", 0) == 0; }),
            2)
      << "and no other of that name";

  portal.set_fault(Fault::expire_session_at("/konto_tracking_detail.htm").fire_times(1));
  EXPECT_TRUE(browser.get(portal.url("/konto_tracking_detail.htm?nId=4701")).contains("name=\"formLogin\""));
  EXPECT_TRUE(browser.get(overview).contains("name=\"formLogin\"")) << "the session stays ended";
}

TEST(PortalFaults, RequestNumberSelectsOneRequest) {
  Portal portal(orders_scenario(1));
  Browser browser;
  Fault second;
  second.request_number = 2;
  second.status = 500;
  portal.set_fault(second);
  EXPECT_EQ(browser.get(portal.base_url()).status, 200);
  EXPECT_EQ(browser.get(portal.base_url()).status, 500);
  EXPECT_EQ(browser.get(portal.base_url()).status, 200);
}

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
  EXPECT_TRUE(rejected.contains("keine g\xFCltigen Kundendaten"));
}

TEST(PortalServer, UntrustedCertificateFailsVerification) {
  qvx::portal::Options options;
  options.certificate = qvx::portal::Certificate::Untrusted;
  Portal portal(orders_scenario(0), options);
  Browser trusting_ours;
  EXPECT_EQ(trusting_ours.get(portal.base_url()).code, CURLE_PEER_FAILED_VERIFICATION);
  Browser trusting_theirs(std::string(QVX_PKI_DIR) + "/untrusted-ca.pem");
  EXPECT_EQ(trusting_theirs.get(portal.base_url()).status, 200);
}

TEST(PortalServer, KeepsConnectionsAliveAndRejectsJunk) {
  Portal portal(orders_scenario(0));
  Browser browser;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(browser.get(portal.base_url()).status, 200);
  EXPECT_EQ(portal.connections_accepted(), 1u);
  auto seen = portal.requests();
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].arrived, seen[i].arrived);

  Reply junk = browser.request("GET /x", portal.base_url());
  EXPECT_EQ(junk.status, 400);
  EXPECT_EQ(browser.request("DELETE", portal.base_url()).status, 405);
}

TEST(PortalServer, StopsWhileAnAnswerIsStalled) {
  std::future<CURLcode> pending;
  {
    Portal portal(orders_scenario(0));
    portal.set_fault(Fault::stall_body("/", 10, minutes(10)));
    pending = std::async(std::launch::async, [url = portal.base_url()] {
      Browser browser;
      return browser.get(url).code;
    });
    // Waits until the request is in, so the portal stops with the answer half sent.
    while (portal.requests().empty()) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_NE(pending.get(), CURLE_OK);
}

}  // namespace
