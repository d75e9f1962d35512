#pragma once

// The stand-in Quorvane portal: an HTTPS/1.1 server on 127.0.0.1 that answers the
// pages, forms and downloads the program relies on, from a scenario the test
// chooses, with faults on demand and a log of every request it received.
//
//   using namespace std::chrono;
//   qvx::portal::Scenario scenario;
//   scenario.customers.push_back({"100200", "geheim"});
//   scenario.orders.push_back(qvx::portal::Order::make(
//       "4711", year{2024} / 3 / 5, {qvx::portal::InvoiceButton::final_invoice("12345-1")}));
//   qvx::portal::Portal portal(scenario);
//   // ... point a client at portal.base_url() ...
//   portal.set_fault(qvx::portal::Fault::status_code("/konto_tracking.htm", 500));
//   auto seen = portal.requests();
//   std::size_t detail_pages = portal.request_count("/konto_tracking_detail.htm");
//
// Where to look for a variant: invoice answers (size, status, headers, pieces, cuts,
// redirects) in Pdf; button forms in InvoiceButton; odd order rows in Order; next
// links per page, empty results, session limits and page encodings in Scenario;
// anything on any path, once or always, in Fault.
//
// Everything here is thread-safe: the server runs its own threads, the test reads
// the log and changes faults and the scenario while it runs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvx::portal {

using Clock = std::chrono::steady_clock;

struct Header {
  std::string name;
  std::string value;
};

// ---------------------------------------------------------------------------
// Scenario

struct Customer {
  std::string identifier;  // customer number or e-mail address, compared exactly
  std::string password;
};

// One button in the action row of an order's detail page.
struct InvoiceButton {
  enum class Kind {
    Final,        // envelope icon, "Rechnung aufrufen"
    Preliminary,  // preliminary icon, "vorläufige Rechnung aufrufen"
    Other,        // an unrelated action button (reorder, ...), never an invoice
  };
  Kind kind = Kind::Final;
  std::string id;
  // The button's onclick attribute. Empty: the shop's usual showRechnung('<id>', '').
  // Set to a value: written as given (HTML-escaped), for malformed scripts.
  std::optional<std::string> onclick;
  bool omit_onclick = false;  // no onclick attribute at all

  // How the label span is written.
  enum class Label {
    Plain,      // <span>Rechnung aufrufen</span>
    Nested,     // the words in inner elements with no space between them
    Padded,     // line breaks and no-break spaces around and between the words
    WrongCase,  // "Rechnung Aufrufen", "vorläufige Rechnung Aufrufen"
  };
  Label label = Label::Plain;
  std::optional<std::string> label_html = {};  // set: written raw inside the span instead
  bool grandchild = false;  // wrapped in a div: not a direct child of the action row

  static InvoiceButton final_invoice(std::string id);
  static InvoiceButton preliminary(std::string id);
  // A final-invoice button whose script calls another function.
  static InvoiceButton unrecognized(std::string id);
  // A final-invoice button whose script has one argument only.
  static InvoiceButton malformed(std::string id);
  // A final-invoice button whose script carries a session argument.
  static InvoiceButton unsupported_session(std::string id, std::string session = "a1b2c3");
  // A final-invoice button with exactly this onclick text.
  static InvoiceButton raw(Kind kind, std::string onclick);
  // A button of this kind without any onclick attribute.
  static InvoiceButton without_onclick(Kind kind = Kind::Final);

  //   InvoiceButton::final_invoice("1-1").labelled(InvoiceButton::Label::Nested)
  InvoiceButton&& labelled(Label style) &&;
  InvoiceButton&& wrapped() &&;  // grandchild = true
};

struct Order {
  std::string order_number;
  std::string job_number;
  std::chrono::year_month_day date{};
  std::optional<std::string> reference;
  std::string status;
  std::string n_id;  // the detail page is /konto_tracking_detail.htm?nId=<n_id>
  std::vector<InvoiceButton> invoices;
  // The row's detail link href. Empty: "/konto_tracking_detail.htm?nId=<n_id>".
  std::optional<std::string> detail_href;

  // How the row is written, for rows the program must refuse or read with care:
  struct Pair {
    std::string label;  // written with `label_suffix` after it
    std::string value;
  };
  // The row's labelled values in order. None: standard_pairs(), from the fields above.
  std::optional<std::vector<Pair>> pairs = {};
  std::string label_suffix = ":";        // also "", " :", "::"
  std::optional<std::string> date_text = {};  // written instead of the date: "2024-03-05", ""
  enum class StatusEntry {
    Shown,         // "Auftragsstatus" with `status` as its value (which may be empty)
    Absent,        // no "Auftragsstatus" entry in the grid
    WithoutValue,  // the label without a value element
  };
  StatusEntry status_entry = StatusEntry::Shown;
  bool detail_link = true;  // false: the row has no detail link

  // Bestell-Nr., Auftrags-Nr., Eingangsdatum and Referenz from the fields above.
  std::vector<Pair> standard_pairs() const;
  // Both start from the current pairs (standard_pairs() when none were set), so call
  // them after the fields they copy are final:
  //   Order::make("4711", date).without_pair("Bestell-Nr.")
  //   order.add_pair_before("Eingangsdatum", {"Eingangsdatum", ""})  // an empty one first
  Order& without_pair(std::string_view label);
  Order& add_pair_before(std::string_view label, Pair pair);  // at the end if no such label

  // An order with job number "A-<order number>", status "Versendet" and the order
  // number as nId; change the fields a test cares about.
  static Order make(std::string order_number, std::chrono::year_month_day date,
                    std::vector<InvoiceButton> invoices = {});
};

// What /auftrag_rechnung.htm?j=<id> answers for one invoice.
//
//   scenario.pdfs["1-1"] = Pdf::generated("1-1", 1ull << 30);   // 1 GiB, streamed
//   Pdf split = Pdf::generated("1-2", 100);
//   split.chunked = true;
//   split.pieces = {2, 3};                    // "%P", then "DF-", then the rest
//   split.piece_delay = milliseconds(20);     // so that the client reads them apart
//   scenario.pdfs["1-3"] = Pdf::redirect("/auftrag_rechnung.htm?j=1-1");
struct Pdf {
  std::string body;
  // Empty: no Content-Type header at all.
  std::optional<std::string> content_type = "application/pdf";
  // One Content-Disposition header per entry; empty vector: none.
  std::vector<std::string> content_disposition;
  bool chunked = false;  // Transfer-Encoding: chunked instead of Content-Length
  // Neither Content-Length nor chunked: the body ends with the connection, closed with
  // a TLS close_notify, or without one when `cut_after_bytes` is set (also to the
  // full size: every byte sent, and still no proof that it was all).
  bool close_delimited = false;

  // The status line; none: 200, or 302 with `redirect_to`.
  std::optional<int> status = {};
  // Sent after Content-Type and Content-Disposition, written exactly (a second
  // Content-Type, odd bytes, anything).
  std::vector<Header> headers = {};
  // Set: `body` is ignored and the body is `generated_size` bytes of
  // GeneratedBytes(generated_seed), produced while it is sent, never held whole.
  std::optional<std::uint64_t> generated_size = {};
  std::string generated_seed = {};
  // How the body is written: first in writes (chunks, when chunked) of exactly these
  // sizes, then in writes of `piece_size` (0: large ones), waiting `piece_delay`
  // between two writes.
  std::vector<std::size_t> pieces = {};
  std::size_t piece_size = 0;
  std::chrono::milliseconds piece_delay{0};
  // Write this much of the body, then drop the connection without a TLS close. With
  // `chunked`, the full size sends every chunk but not the terminating one.
  std::optional<std::uint64_t> cut_after_bytes = {};
  // Answer with `Location: <redirect_to>` (written exactly) and no body instead.
  std::optional<std::string> redirect_to = {};

  // A small valid PDF with `attachment; filename="Rechnung_<id>.pdf"`.
  static Pdf for_invoice(std::string_view id);
  // for_invoice, with exactly `count` bytes (line ends) after its end-of-file marker
  // "%%EOF", where PDF readers allow up to 1,024.
  static Pdf with_bytes_after_end_marker(std::string_view id, std::size_t count);
  // for_invoice cut off just before its end-of-file marker, as a truncated file is.
  static Pdf without_end_marker(std::string_view id);
  // Bytes that start with the PDF signature and are `size` long.
  static std::string pdf_bytes(std::string_view title, std::size_t size = 0);
  // `size` generated bytes seeded with the id (see GeneratedBytes), with
  // `attachment; filename="Rechnung_<id>.pdf"`. Any size, also below 5 bytes.
  static Pdf generated(std::string_view id, std::uint64_t size);
  // A redirect of the download: `code` with `Location: <location>`.
  static Pdf redirect(std::string location, int code = 302);
  // Any other answer: this status, content type and body, no Content-Disposition.
  static Pdf page(int status, std::string content_type, std::string body);
};

// The bytes of generated PDFs: "%PDF-1.7\n", a binary comment line and an end-of-file
// marker line, then filler that repeats every 64 KiB except for the block number
// stamped at the start of each block, so that a lost, repeated or reordered block
// shows. The filler carries a "\n%%EOF\n" line every 512 bytes: a body of any size
// from 21 bytes on has its end marker within the 1,024 bytes PDF readers allow after
// it. The byte at an offset depends on the seed and the offset only: a shorter body is
// a prefix of a longer one, and a cut-off download can be checked against its first
// bytes.
class GeneratedBytes {
 public:
  explicit GeneratedBytes(std::string_view seed);
  // Writes the `size` bytes starting at `offset` to `out`.
  void fill(std::uint64_t offset, char* out, std::size_t size) const;
  std::string bytes(std::uint64_t offset, std::size_t size) const;
  // Lower-case hex SHA-256 of the first `size` bytes, computed in pieces.
  std::string sha256(std::uint64_t size) const;

 private:
  std::shared_ptr<const std::string> pattern_;
};

// SHA-256 over data fed in pieces, for checking a streamed body without keeping it.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // Lower-case hex; ends the computation.
  std::string hex_digest();

 private:
  void* context_;
};

enum class PaginationLinks {
  RelativeQuery,  // href="?page=2&amp;limit=10"
  AbsolutePath,   // href="/konto_tracking.htm?page=2&amp;limit=10"
  AbsoluteUrl,    // href="https://localhost:<port>/konto_tracking.htm?page=2&amp;limit=10"
};

enum class LastPageNextLink {
  DisabledClass,  // class="disable-paginate" with a real href
  HashHref,       // href="#"
  Absent,         // no next link
};

// One next-page link of an overview page, where a test replaces the usual one.
//   scenario.next_links[2] = {{.target = NextLink::Target::FirstPage}};   // loops back
//   scenario.next_links[1] = {{.target = NextLink::Target::OtherHost},
//                             {.target = NextLink::Target::Next, .chevron = false}};
struct NextLink {
  enum class Target {
    Next,         // the next page, as the scenario's pagination_links writes it
    Hash,         // "#"
    QueryOnly,    // "?page=<next>&limit=<size>", whatever pagination_links says
    FirstPage,    // the first page as the program asks for it: path and "limit" only
    SamePage,     // the page being shown, by number: a loop from page 2 on
    Page,         // page number `page`, by number
    OtherHost,    // "https://127.0.0.1:<port>/konto_tracking.htm?page=..."
    OtherPort,    // "https://localhost:<port + 1>/konto_tracking.htm?page=..."
    OtherScheme,  // "http://localhost:<port>/konto_tracking.htm?page=..."
    UserInfo,     // "https://kunde@localhost:<port>/konto_tracking.htm?page=..."
    Fragment,     // the next page with "#bestellungen"
    DetailPath,   // "/konto_tracking_detail.htm?page=<next>&limit=<size>"
    Exact,        // `href`, written as given
  };
  Target target = Target::Next;
  std::size_t page = 0;  // with Page
  std::string href = {};  // with Exact
  bool disabled = false;  // class "disable-paginate"
  bool chevron = true;    // false: the text "Weiter" instead of the chevron-right icon

  static NextLink exact(std::string href);
};

enum class PageEncoding {
  Utf8,
  Latin1,  // pages are written as ISO-8859-1 bytes (every character must fit)
  // Real windows-1252 bytes: "€" is 0x80, "„" 0x84, "“" 0x93; a character the
  // encoding lacks becomes "?".
  Windows1252,
};

struct PageStyle {
  // The Content-Type header of HTML pages, written exactly; empty: no header.
  std::optional<std::string> content_type = "text/html; charset=UTF-8";
  PageEncoding encoding = PageEncoding::Utf8;
  bool utf8_bom = false;  // EF BB BF before the page (after encoding)
  // The page's <meta charset>; empty: no such element.
  std::optional<std::string> meta_charset = "utf-8";

  // windows-1252 bytes, named in the header and in the meta element.
  static PageStyle windows_1252();
};

struct Scenario {
  std::vector<Customer> customers;
  // Listed on the overview in exactly this order: newest first is the test's job,
  // so that a test can also break it.
  std::vector<Order> orders;
  // Invoices without an entry here get Pdf::for_invoice(id) if some order lists them.
  std::map<std::string, Pdf> pdfs;

  std::size_t default_page_size = 10;        // when the query has no usable "limit"
  std::optional<std::size_t> page_size_cap;  // the shop never lists more per page
  PaginationLinks pagination_links = PaginationLinks::RelativeQuery;
  LastPageNextLink last_page_next_link = LastPageNextLink::DisabledClass;
  // When set, every enabled next-page link points here, written as given: a link back
  // to a page already shown, to another host, to the detail path, with a fragment...
  std::optional<std::string> next_link_href;
  PageStyle page_style;
  // Per overview page (1-based): the next-page links written instead of the usual one,
  // in this order, also on a page without orders; an empty vector: none at all.
  std::map<std::size_t, std::vector<NextLink>> next_links = {};
  // A page without orders shows the "ERGEBNISSE (0)" block; false: just nothing.
  bool empty_result_block = true;

  // After a good login the answer to the post is a 302 to "/konto_tracking.htm"
  // instead of a page.
  bool redirect_after_login = false;
  // A good login replaces the session cookie with a new session id, as careful shops do.
  bool rotate_session_on_login = true;
  // Invoices are served only to a logged-in session. False: to anyone, so that a plain
  // `curl -o` can fetch one for comparison.
  bool invoices_need_login = true;
  // A logged-in session answers this many requests after the login, then ends: the
  // next request finds the login form, as after expire_sessions().
  std::optional<std::size_t> session_request_limit = {};

  // The demo: customer "100200" / "demo-passwort", a dozen orders over this and the
  // previous year (relative to `today`), pages of 5, final and preliminary invoices,
  // one malformed button.
  static Scenario demo(std::chrono::year_month_day today);

  // The order with this order number; throws std::out_of_range when there is none.
  // Between two runs of the program, a test changes what the shop shows:
  //   portal.modify_scenario([](Scenario& s) {
  //     s.order("4711").status = "Storniert";
  //     s.order("4711").invoices.push_back(InvoiceButton::final_invoice("12345-2"));
  //   });
  Order& order(std::string_view order_number);
};

inline constexpr std::string_view kSessionCookie = "PHPSESSID";

// ---------------------------------------------------------------------------
// Faults: change the answer to matching requests.

struct Fault {
  // Which requests: every condition that is set must hold.
  std::optional<std::string> path;            // the exact path, e.g. "/konto_tracking.htm"
  std::optional<std::size_t> request_number;  // 1-based over all requests received
  std::optional<std::size_t> times;           // fires this often, then is spent; empty: always
  std::optional<std::string> query = {};      // the exact query, without "?", e.g. "j=12345-1"

  // What it does; the normal answer is built first, then changed:
  bool expire_session = false;           // drop the caller's session before answering
  std::optional<int> status;             // answer with this status (and `body`) instead
  std::optional<std::string> body;       // with `status`: the body (default: empty)
  std::vector<Header> headers;           // set these headers, replacing same-named ones
                                         // (a name given twice is sent twice);
                                         // an empty value removes the header
  int redirect_hops = 0;                 // same-origin 302 hops before the normal answer
  std::chrono::milliseconds delay_before_head{0};
  // An interim 103 answer with these headers of its own before the real one.
  std::optional<std::vector<Header>> early_hints;
  std::optional<std::size_t> stall_after_bytes;  // write this much of the body, then wait
  std::chrono::milliseconds stall{0};            // ... this long before the rest
  std::optional<std::size_t> cut_after_bytes;    // write this much of the body, then close
  std::optional<std::size_t> cut_head_after_bytes;  // write this much of the head, then close
  bool chunked = false;                          // send the body chunked
  bool close_delimited = false;                  // no Content-Length: the close ends it
  bool user_canceled_at_end = false;             // ... after the alert user_canceled, not close_notify
  // The normal body, then spaces up to this many bytes, produced while it is sent:
  // a page of any size that never sits in memory.
  std::optional<std::uint64_t> padded_to_bytes;

  // Answer `code` with `body` (none: empty body) and no other change; a 3xx gets no Location.
  static Fault status_code(std::string path, int code, std::optional<std::string> body = {});
  // Answer `code` with `Location: <location>` (written exactly, relative or absolute).
  static Fault redirect(std::string path, std::string location, int code = 302);
  // `hops` same-origin redirects in a row, the last one back to the original target,
  // which is then answered normally. Fires once.
  static Fault redirect_chain(std::string path, int hops);
  static Fault delay(std::string path, std::chrono::milliseconds delay);
  static Fault stall_body(std::string path, std::size_t after_bytes, std::chrono::milliseconds stall);
  static Fault cut_body(std::string path, std::size_t after_bytes);
  static Fault cut_head(std::string path, std::size_t after_bytes);
  static Fault header(std::string path, std::string name, std::string value);
  static Fault expire_session_at(std::string path);
  static Fault padded_body(std::string path, std::uint64_t size);
  // The normal answer, after a 103 Early Hints that carries `headers`.
  static Fault with_early_hints(std::string path, std::vector<Header> headers);

  Fault&& on_request(std::size_t number) &&;
  Fault&& fire_times(std::size_t count) &&;
  Fault&& for_query(std::string exact_query) &&;
};

// ---------------------------------------------------------------------------
// The server

enum class Certificate {
  Trusted,    // server.pem/server.key, signed by ca.pem
  Untrusted,  // untrusted-server.pem/key, signed by a CA nothing trusts
  WrongHost,  // wrong-host-server.pem/key, signed by ca.pem for wrong.invalid only
};

struct Options {
  std::uint16_t port = 0;  // 0: an ephemeral port
  std::filesystem::path pki_dir = default_pki_dir();
  Certificate certificate = Certificate::Trusted;
  std::string host = "localhost";  // the host name in base_url()

  static std::filesystem::path default_pki_dir();
};

struct RecordedRequest {
  std::size_t number = 0;      // 1-based, in order of arrival
  std::size_t connection = 0;  // 1-based number of the connection it came on
  Clock::time_point arrived;   // when the first byte of the request was read
  // When its connection was accepted. A request on a new connection arrives after
  // the TLS handshake, so client-side start times precede `arrived` by varying amounts.
  Clock::time_point connection_accepted;
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // without "?"
  std::vector<Header> headers;
  std::string body;

  // The first header of that name (ASCII case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The value of a form field of a form-encoded body, decoded.
  std::optional<std::string> form_field(std::string_view name) const;
  // The value of a cookie sent in the Cookie header.
  std::optional<std::string> cookie(std::string_view name) const;
};

class Portal {
 public:
  // Starts serving before it returns. Throws std::runtime_error if the certificates
  // cannot be loaded or the port cannot be bound.
  explicit Portal(Scenario scenario, Options options = {});
  // Stops accepting, ends every connection (even ones stalled in a fault) and joins
  // all threads.
  ~Portal();
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  std::uint16_t port() const;
  // "https://localhost:<port>/"
  std::string base_url() const;
  // base_url() resolved with an absolute path (which may carry a query).
  std::string url(std::string_view path_and_query) const;

  std::vector<RecordedRequest> requests() const;
  // The requests whose path (without query) is exactly `path`, and how many there were.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t request_count(std::string_view path) const;
  void clear_requests();
  std::size_t connections_accepted() const;

  // Adds one. Faults are tried in the order added; the first that matches a request
  // (and is not spent) is the only one applied to it.
  void set_fault(Fault fault);
  void clear_faults();

  void expire_sessions();  // every session ends: pages show the login form again
  // Changes what the portal shows from the next request on: statuses, dates, buttons,
  // invoices, page sizes (see Scenario::order). Sessions and faults stay.
  void modify_scenario(const std::function<void(Scenario&)>& change);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The year, month and day as the shop writes a date: "05.03.2024".
std::string format_date(std::chrono::year_month_day date);

}  // namespace qvx::portal
