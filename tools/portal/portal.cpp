#include "portal.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "http_server.h"
#include "pages.h"
#include "platform/ascii.h"

namespace qvx::portal {
namespace {

constexpr std::string_view kRootPath = "/";
constexpr std::string_view kOverviewPath = "/konto_tracking.htm";
constexpr std::string_view kDetailPath = "/konto_tracking_detail.htm";
constexpr std::string_view kInvoicePath = "/auftrag_rechnung.htm";
// Intermediate address of redirect chains. handle() answers it before it looks at faults or
// sessions.
constexpr std::string_view kHopPath = "/weiterleitung.htm";
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

// The cast keeps bytes above 0x7F from arriving as negative numbers. Callers take a negative
// result to mean that the character is no hex digit.
int hex_value(char c) { return quorvane_downloader::platform::ascii::hex_value(static_cast<unsigned char>(c)); }

// application/x-www-form-urlencoded decoding: "+" is a space, "%XX" a byte, anything
// else (a stray "%" included) stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // One pass decodes each character once, so "%2B" gives a literal "+" and not a space. "%41"
    // gives 4 * 16 + 1 = 65, the letter "A". The check on i + 2 leaves a cut-off "%4" at the end
    // as it is.
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an encoded "%26" or "%3D" stays part of its name or
// value. Only the first "=" separates: "a=b=c" gives the value "b=c". A piece without "=" gets an
// empty value, and empty pieces are skipped, so "a=1&&b" gives two pairs.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    pairs.emplace_back(form_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string{} : form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

// The first pair of that name wins when a name is repeated, and the comparison is case-sensitive.
// A name without a value is found with an empty string, which differs from not being found.
std::optional<std::string> pair_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Zero counts as no number, as does whatever parse_digits rejects, so callers can put their own
// default in place with value_or and never divide by or count from zero.
std::optional<std::size_t> positive_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto value = quorvane_downloader::platform::ascii::parse_digits(*text, 1, 6);
  if (!value || *value == 0) return std::nullopt;
  return *value;
}

std::optional<std::string> header_value(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (quorvane_downloader::platform::ascii::iequals(header.name, name)) return header.value;
  }
  return std::nullopt;
}

// Goes through every Cookie header in turn and returns the first match. Unlike the header name,
// the cookie name is case-sensitive. The value is everything after the first "=" up to the
// semicolon, neither decoded nor unquoted.
std::optional<std::string> cookie_value(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (!quorvane_downloader::platform::ascii::iequals(header.name, "Cookie")) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      auto semicolon = rest.find(';');
      std::string_view piece = rest.substr(0, semicolon);
      rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
      while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
      auto eq = piece.find('=');
      if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
        return std::string(piece.substr(eq + 1));
      }
    }
  }
  return std::nullopt;
}

// Session ids an attacker could not guess, as a real shop's would be.
std::string new_session_id() {
  // 16 bytes become 32 hex digits, high half first: byte 0xA3 is written as "a3". If the generator
  // fails, the exception prevents an id made from uninitialised bytes.
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a session id");
  static constexpr char digits[] = "0123456789abcdef";
  std::string id;
  for (unsigned char byte : bytes) {
    id += digits[byte >> 4];
    id += digits[byte & 15];
  }
  return id;
}

// Every character of the page must be in Latin-1; others become "?" as the shop's
// own conversion would write them.
std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out += text[i++];
      continue;
    }
    // The lead byte gives the length of the sequence. Two-byte sequences are the only ones that
    // can hold Latin-1 characters: "ü" is C3 BC, so (0x03 << 6) | 0x3C = 0xFC. A longer one, such
    // as "€" with three bytes, is replaced as a whole by one "?".
    std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : 2;
    if (length == 2 && i + 1 < text.size()) {
      unsigned code = ((byte & 0x1fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3fu);
      out += code <= 0xff ? static_cast<char>(code) : '?';
    } else {
      out += '?';
    }
    // May step past the end when the text stops inside a sequence; the loop condition then ends
    // the conversion.
    i += length;
  }
  return out;
}

// The next code point of UTF-8 text, or none for a broken sequence (one byte is
// then skipped). The pages are our own, so this need not be more careful.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  // `at` must be less than text.size(). It moves forward on every path, so a loop over the text
  // comes to an end even on broken input.
  auto byte = static_cast<unsigned char>(text[at]);
  std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
  if (length == 0 || at + length > text.size()) {
    ++at;
    return std::nullopt;
  }
  // The shift gives the payload mask of the lead byte: 0x1F, 0x0F and 0x07 for two, three and four
  // bytes. For "€" (E2 82 AC) the code grows from 0x2 to 0x82 to 0x20AC.
  char32_t code = length == 1 ? byte : byte & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3fu);
  at += length;
  return code;
}

// windows-1252 as the WHATWG Encoding Standard indexes it: 0x80 to 0x9F hold
// typographic characters ("€", "„", "“"...), the five holes map to the C1 controls of
// the same number, and everything else below 0x100 is Latin-1.
std::string utf8_to_windows_1252(std::string_view text) {
  // The position in the table plus 0x80 is the output byte: U+20AC at index 0 becomes 0x80, U+201E
  // at index 4 becomes 0x84. Entries must therefore keep their places.
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    auto code = next_code_point(text, at);
    if (!code) {
      out += '?';
    } else if (*code < 0x80 || (*code >= 0xA0 && *code <= 0xFF)) {
      out += static_cast<char>(*code);
    } else {
      // The cast drops the upper bits, so U+120AC would be found as U+20AC. The range check on the
      // next line turns such a code point into "?".
      const auto* found = std::ranges::find(kHigh, static_cast<char16_t>(*code));
      out += *code <= 0xFFFF && found != std::end(kHigh) ? static_cast<char>(0x80 + (found - kHigh)) : '?';
    }
  }
  return out;
}

struct Session {
  // Stays with the session id: a logout clears the flag but keeps the session, so the same cookie
  // can log in again.
  bool logged_in = false;
  // Counted by route() while the scenario sets a session_request_limit. A logout does not reset
  // it; a new session id starts again at zero.
  std::size_t answered = 0;  // requests answered while logged in
};

struct Chain {
  // The original request target with its query, where the last redirect leads back to.
  std::string target;
  // Number of redirects in the whole chain, including the first one, which the fault itself sends.
  int hops = 0;
};

// The name of the certificate's .pem and .key files in the PKI folder (make-pki).
std::string certificate_file_name(Certificate certificate) {
  switch (certificate) {
    case Certificate::Trusted: return "server";
    case Certificate::Untrusted: return "untrusted-server";
    case Certificate::WrongHost: return "wrong-host-server";
  }
  throw std::invalid_argument("unknown certificate");
}

}  // namespace

// ---------------------------------------------------------------------------

InvoiceButton InvoiceButton::final_invoice(std::string id) {
  // An empty `onclick` makes pages.cpp write the usual showRechnung call for the id.
  return {.kind = Kind::Final, .id = std::move(id), .onclick = {}};
}
InvoiceButton InvoiceButton::preliminary(std::string id) {
  return {.kind = Kind::Preliminary, .id = std::move(id), .onclick = {}};
}
InvoiceButton InvoiceButton::unrecognized(std::string id) {
  // The script is built before `id` is moved from; the other way round it would contain an empty
  // id. The button keeps its id, so invoice() still serves a PDF for it although the script calls
  // a function the page does not define.
  std::string script = "openInvoice('" + id + "', '')";
  return {.kind = Kind::Final, .id = std::move(id), .onclick = std::move(script)};
}
InvoiceButton InvoiceButton::malformed(std::string id) {
  // One argument instead of the usual two. As above, the script has to be built before the id is
  // moved.
  std::string script = "showRechnung('" + id + "')";
  return {.kind = Kind::Final, .id = std::move(id), .onclick = std::move(script)};
}
InvoiceButton InvoiceButton::unsupported_session(std::string id, std::string session) {
  // The second argument is what default_onclick leaves empty. The page's own script would pass it
  // on as the "s" parameter.
  std::string script = "showRechnung('" + id + "', '" + session + "')";
  return {.kind = Kind::Final, .id = std::move(id), .onclick = std::move(script)};
}
InvoiceButton InvoiceButton::raw(Kind kind, std::string onclick) {
  return {.kind = kind, .id = {}, .onclick = std::move(onclick)};
}
InvoiceButton InvoiceButton::without_onclick(Kind kind) {
  // The flag is needed because an empty `onclick` by itself stands for the default script, not for
  // a missing attribute.
  InvoiceButton button{.kind = kind, .id = {}, .onclick = {}};
  button.omit_onclick = true;
  return button;
}
// Works on a temporary and returns a reference to that same object, so calls can be chained. The
// result has to be copied or moved from within the same full expression; a reference kept longer
// would dangle.
InvoiceButton&& InvoiceButton::labelled(Label style) && {
  label = style;
  return std::move(*this);
}
InvoiceButton&& InvoiceButton::wrapped() && {
  grandchild = true;
  return std::move(*this);
}

// A missing reference still gives its pair, with an empty value. date_text replaces the formatted
// date, so an order can show a date text that its `date` would not produce.
std::vector<Order::Pair> Order::standard_pairs() const {
  return {
      {"Bestell-Nr.", order_number},
      {"Auftrags-Nr.", job_number},
      {"Eingangsdatum", date_text.value_or(format_date(date))},
      {"Referenz", reference.value_or("")},
  };
}

Order& Order::without_pair(std::string_view label) {
  // The first edit freezes the standard pairs into an explicit list. Later changes to
  // order_number, date or reference then no longer show in the page's pairs, so set those fields
  // first.
  if (!pairs) pairs = standard_pairs();
  std::erase_if(*pairs, [&](const Pair& pair) { return pair.label == label; });
  return *this;
}

Order& Order::add_pair_before(std::string_view label, Pair pair) {
  if (!pairs) pairs = standard_pairs();
  // When no pair has that label, the search ends at end() and the new pair is appended. With
  // repeated labels it goes before the first.
  auto at = std::ranges::find_if(*pairs, [&](const Pair& p) { return p.label == label; });
  pairs->insert(at, std::move(pair));
  return *this;
}

NextLink NextLink::exact(std::string href) {
  NextLink link;
  link.target = Target::Exact;
  link.href = std::move(href);
  return link;
}

PageStyle PageStyle::windows_1252() {
  // The three settings belong together: what the header declares, how the bytes are encoded and
  // what the meta element declares. Changing just one of them makes a page that contradicts
  // itself.
  PageStyle style;
  style.content_type = "text/html; charset=windows-1252";
  style.encoding = PageEncoding::Windows1252;
  style.meta_charset = "windows-1252";
  return style;
}

// Returns a reference into `orders`, to be used before orders are added or removed. An unknown
// number throws, so a mistyped one does not go unnoticed.
Order& Scenario::order(std::string_view order_number) {
  for (auto& order : orders) {
    if (order.order_number == order_number) return order;
  }
  throw std::out_of_range("no order " + std::string(order_number) + " in the scenario");
}

Order Order::make(std::string order_number, std::chrono::year_month_day date,
                  std::vector<InvoiceButton> invoices) {
  Order order;
  // The number is read twice before it is moved into the order on its third use. For "4711" the
  // job number is "A-4711" and n_id is "4711".
  order.job_number = "A-" + order_number;
  order.n_id = order_number;
  order.order_number = std::move(order_number);
  order.date = date;
  order.status = "Versendet";
  order.invoices = std::move(invoices);
  return order;
}

std::string Pdf::pdf_bytes(std::string_view title, std::size_t size) {
  // A complete one-page PDF with a correct cross-reference table, so that a viewer
  // opens what the demo downloads.
  std::string text = "BT /F1 18 Tf 72 760 Td (" + std::string(title) + ") Tj ET";
  // Objects are numbered by their place in this list, starting at 1, and refer to each other by
  // number ("2 0 R" is the second), so the order is fixed. Length counts the text stream without
  // the line ends around it. The title stands unescaped between parentheses and must not contain
  // unbalanced ones or a backslash.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> "
      "/Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream",
  };
  // The bytes above 0x7F in the second line are the usual sign that a PDF holds binary data. The
  // two lines take 15 bytes, so object 1 starts at offset 15.
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  // Padding goes into a comment before the cross-reference table, which keeps it valid.
  std::string tail_probe = "xref\n0 6\n0000000000 65535 f \n" + std::string(5 * 20, ' ') +
                           "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n0000000000\n%%EOF\n";
  // The 2 stands for "%" and the line end around the padding. The result is then exactly `size`
  // bytes long; a smaller request is ignored and the PDF keeps its natural length.
  if (size > pdf.size() + tail_probe.size() + 2) {
    std::size_t padding = size - pdf.size() - tail_probe.size() - 2;
    pdf += '%';
    pdf += std::string(padding, 'x');
    pdf += '\n';
  }
  std::size_t xref = pdf.size();
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    std::string number = std::to_string(offset);
    // Ten digits and the ten characters after them make the 20-byte entry the format requires;
    // offset 15 is written as 0000000015.
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  std::string start = std::to_string(xref);
  pdf += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::string(10 - start.size(), '0') + start +
         "\n%%EOF\n";
  return pdf;
}

// Used for configured PDFs and also by invoice() as the default for an id that belongs to an order
// but has no entry in `pdfs`.
Pdf Pdf::for_invoice(std::string_view id) {
  Pdf pdf;
  pdf.body = pdf_bytes("Rechnung " + std::string(id));
  pdf.content_disposition = {"attachment; filename=\"Rechnung_" + std::string(id) + ".pdf\""};
  return pdf;
}

Pdf Pdf::with_bytes_after_end_marker(std::string_view id, std::size_t count) {
  Pdf pdf = for_invoice(id);
  // pdf_bytes ends with the marker and one line end.
  pdf.body.pop_back();
  // The original line end was removed first, so `count` is the exact number of bytes after the
  // marker: 0 ends the file right after it, and 1 gives the same body as for_invoice.
  pdf.body.append(count, '\n');
  return pdf;
}

Pdf Pdf::without_end_marker(std::string_view id) {
  constexpr std::string_view kEndLine = "%%EOF\n";
  Pdf pdf = for_invoice(id);
  // Cuts the six bytes of the last line. The rest, including the startxref offset, stays intact.
  pdf.body.resize(pdf.body.size() - kEndLine.size());
  return pdf;
}

// Stores just the size and a seed; `body` stays empty. invoice() turns the two into a source that
// makes the bytes piece by piece, so a large file never has to be in memory as a whole.
Pdf Pdf::generated(std::string_view id, std::uint64_t size) {
  Pdf pdf;
  pdf.generated_size = size;
  pdf.generated_seed = std::string(id);
  pdf.content_disposition = {"attachment; filename=\"Rechnung_" + std::string(id) + ".pdf\""};
  return pdf;
}

Pdf Pdf::redirect(std::string location, int code) {
  Pdf pdf;
  pdf.status = code;
  // Without this reset, invoice() would send the default content type along with the redirect.
  pdf.content_type.reset();
  pdf.redirect_to = std::move(location);
  return pdf;
}

Pdf Pdf::page(int status, std::string content_type, std::string body) {
  Pdf pdf;
  pdf.status = status;
  pdf.content_type = std::move(content_type);
  pdf.body = std::move(body);
  return pdf;
}

Fault Fault::status_code(std::string path, int code, std::optional<std::string> body) {
  Fault fault;
  fault.path = std::move(path);
  fault.status = code;
  fault.body = std::move(body);
  return fault;
}
// An ordinary status fault with a Location header. It bypasses route(), so the redirected request
// changes no session.
Fault Fault::redirect(std::string path, std::string location, int code) {
  Fault fault = status_code(std::move(path), code);
  fault.headers.push_back({"Location", std::move(location)});
  return fault;
}
Fault Fault::redirect_chain(std::string path, int hops) {
  Fault fault;
  fault.path = std::move(path);
  fault.redirect_hops = hops;
  // The last hop leads back to the path where the fault fired. Without the limit of one it would
  // fire again there and start the next chain, and the client would never arrive.
  fault.times = 1;
  return fault;
}
Fault Fault::delay(std::string path, std::chrono::milliseconds delay) {
  Fault fault;
  fault.path = std::move(path);
  fault.delay_before_head = delay;
  return fault;
}
Fault Fault::stall_body(std::string path, std::size_t after_bytes, std::chrono::milliseconds stall) {
  Fault fault;
  fault.path = std::move(path);
  fault.stall_after_bytes = after_bytes;
  fault.stall = stall;
  return fault;
}
Fault Fault::cut_body(std::string path, std::size_t after_bytes) {
  Fault fault;
  fault.path = std::move(path);
  fault.cut_after_bytes = after_bytes;
  return fault;
}
Fault Fault::cut_head(std::string path, std::size_t after_bytes) {
  Fault fault;
  fault.path = std::move(path);
  fault.cut_head_after_bytes = after_bytes;
  return fault;
}
// Replaces the headers of that name in the response. An empty value removes them without adding
// one, as handle() skips empty values when it appends.
Fault Fault::header(std::string path, std::string name, std::string value) {
  Fault fault;
  fault.path = std::move(path);
  fault.headers.push_back({std::move(name), std::move(value)});
  return fault;
}
// The session is removed before the request is routed, so this very request is already treated as
// logged out.
Fault Fault::expire_session_at(std::string path) {
  Fault fault;
  fault.path = std::move(path);
  fault.expire_session = true;
  return fault;
}
// Fills the body with spaces up to `size`. A body that is already longer is not shortened.
Fault Fault::padded_body(std::string path, std::uint64_t size) {
  Fault fault;
  fault.path = std::move(path);
  fault.padded_to_bytes = size;
  return fault;
}
Fault Fault::with_early_hints(std::string path, std::vector<Header> headers) {
  Fault fault;
  fault.path = std::move(path);
  fault.early_hints = std::move(headers);
  return fault;
}

Fault&& Fault::on_request(std::size_t number) && {
  // Compared with the running number of all requests, not with a count per path. The number goes
  // on across clear_requests and includes the hops of redirect chains.
  request_number = number;
  return std::move(*this);
}
Fault&& Fault::fire_times(std::size_t count) && {
  // Counted down in handle() at each match. At zero the fault stays in the list but is passed
  // over, so a later one can match.
  times = count;
  return std::move(*this);
}
Fault&& Fault::for_query(std::string exact_query) && {
  // Compared with the raw text after the "?", without decoding, so parameter order and
  // percent-encoding have to be the same as in the request.
  query = std::move(exact_query);
  return std::move(*this);
}

std::filesystem::path Options::default_pki_dir() {
#ifdef QVX_PORTAL_PKI_DIR
  // A build can set the folder by this macro; without it the path is relative to the working
  // directory.
  return QVX_PORTAL_PKI_DIR;
#else
  return "pki";
#endif
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return header_value(headers, name);
}

std::optional<std::string> RecordedRequest::form_field(std::string_view name) const {
  // Decodes the body whatever Content-Type the request had, whereas route() accepts a login form
  // only with the proper type.
  return pair_value(form_pairs(body), name);
}

std::optional<std::string> RecordedRequest::cookie(std::string_view name) const {
  return cookie_value(headers, name);
}

std::string format_date(std::chrono::year_month_day date) {
  // Pads day and month to two digits but leaves the year as it is: 5 March 2024 becomes
  // "05.03.2024".
  auto two = [](unsigned value) { return (value < 10 ? "0" : "") + std::to_string(value); };
  return two(static_cast<unsigned>(date.day())) + "." + two(static_cast<unsigned>(date.month())) + "." +
         std::to_string(static_cast<int>(date.year()));
}

// ---------------------------------------------------------------------------

struct Portal::Impl {
  Scenario scenario;
  Options options;
  mutable std::mutex mutex;
  // Emptied by clear_requests, while request_count below goes on, so request numbers stay unique
  // for the portal's lifetime.
  std::vector<RecordedRequest> log;
  std::size_t request_count = 0;
  std::vector<Fault> faults;
  // Keyed by session id. A map keeps its elements in place when others are added, so the pointer
  // from session_of stays valid until that very session is erased.
  std::map<std::string, Session> sessions;
  std::map<std::string, Chain> chains;
  std::size_t next_chain = 1;
  // Null until the constructor has built it; until then origin() falls back to the configured
  // port.
  std::unique_ptr<http::Server> server;

  std::string origin() const {
    return "https://" + options.host + ":" + std::to_string(server ? server->port() : options.port);
  }

  http::Response handle(const http::Request& request);
  http::Response route(const http::Request& request, const std::string& path,
                       const std::string& query, std::vector<Header>& set_cookies);
  http::Response html(int status, std::string page) const;
  http::Response overview(const std::string& query) const;
  std::string next_link_href(const NextLink& link, std::size_t page, std::size_t size,
                             const std::function<std::string(std::size_t)>& href) const;
  http::Response invoice(const std::string& query, bool logged_in) const;
  Session* session_of(const std::vector<Header>& headers);
  std::string start_session(std::vector<Header>& set_cookies, bool logged_in);
};

http::Response Portal::Impl::html(int status, std::string page) const {
  const PageStyle& style = scenario.page_style;
  http::Response response;
  response.status = status;
  if (style.meta_charset != "utf-8") {
    // The layout writes the meta element for UTF-8 pages.
    constexpr std::string_view kUtf8Meta = "<meta charset=\"utf-8\">";
    // The replacement comes before the encoding step, while the page is still UTF-8 as layout()
    // wrote it. A style without meta_charset removes the element altogether.
    if (auto at = page.find(kUtf8Meta); at != std::string::npos) {
      page.replace(at, kUtf8Meta.size(),
                   style.meta_charset ? "<meta charset=\"" + pages::escape(*style.meta_charset) + "\">" : "");
    }
  }
  if (style.encoding == PageEncoding::Latin1) page = utf8_to_latin1(page);
  if (style.encoding == PageEncoding::Windows1252) page = utf8_to_windows_1252(page);
  // The mark has to be added after the conversions, as both would turn it into a "?".
  if (style.utf8_bom) page.insert(0, "\xEF\xBB\xBF");
  response.body = std::move(page);
  if (style.content_type) response.headers.push_back({"Content-Type", *style.content_type});
  response.headers.push_back({"Cache-Control", "no-store, no-cache, must-revalidate"});
  return response;
}

// The pointer is valid while the mutex is held and the session is not erased. Null means no cookie
// or an unknown id, and both make the client a new visitor.
Session* Portal::Impl::session_of(const std::vector<Header>& headers) {
  auto id = cookie_value(headers, kSessionCookie);
  if (!id) return nullptr;
  auto it = sessions.find(*id);
  return it == sessions.end() ? nullptr : &it->second;
}

std::string Portal::Impl::start_session(std::vector<Header>& set_cookies, bool logged_in) {
  std::string id = new_session_id();
  // Overwriting is no concern with random ids; `answered` starts at zero. The cookie goes into
  // `set_cookies`, which handle() adds to whatever response route() returns.
  sessions[id] = Session{logged_in};
  set_cookies.push_back({"Set-Cookie", std::string(kSessionCookie) + "=" + id +
                                           "; path=/; secure; HttpOnly; SameSite=Lax"});
  return id;
}

http::Response Portal::Impl::overview(const std::string& query) const {
  auto pairs = form_pairs(query);
  // The order matters: the requested or default size first, then the shop's cap, then at least 1,
  // because the page count below divides by it.
  std::size_t size = positive_number(pair_value(pairs, "limit")).value_or(scenario.default_page_size);
  if (scenario.page_size_cap) size = std::min(size, *scenario.page_size_cap);
  size = std::max<std::size_t>(size, 1);
  std::size_t page = positive_number(pair_value(pairs, "page")).value_or(1);
  std::size_t total = scenario.orders.size();
  // Rounds up: 25 orders at size 10 give (25 + 9) / 10 = 3 pages, and no orders still give one.
  // This local does not hide the namespace in names such as pages::overview_page, since a lookup
  // before "::" ignores variables.
  std::size_t pages = std::max<std::size_t>((total + size - 1) / size, 1);

  std::vector<const Order*> shown;
  // Page 3 of the 25 orders runs from index 20 to 24. A page past the last shows no orders and is
  // answered with status 200 all the same.
  for (std::size_t i = (page - 1) * size; i < std::min(total, page * size) && page <= pages; ++i) {
    shown.push_back(&scenario.orders[i]);
  }

  std::function<std::string(std::size_t)> href = [&](std::size_t target) {
    // Carries the size really used, so after a capped request the links show the cap and not the
    // limit the client asked for.
    std::string query_text = "?page=" + std::to_string(target) + "&limit=" + std::to_string(size);
    switch (scenario.pagination_links) {
      case PaginationLinks::RelativeQuery: return query_text;
      case PaginationLinks::AbsolutePath: return std::string(kOverviewPath) + query_text;
      case PaginationLinks::AbsoluteUrl: return origin() + std::string(kOverviewPath) + query_text;
    }
    return query_text;
  };
  using pages::PaginationLink;
  std::vector<PaginationLink> links;
  auto overrides = scenario.next_links.find(page);
  if (total > 0 || overrides != scenario.next_links.end()) {
    // On page 1 the left arrow points to page 1 itself and is marked disabled. An overview with no
    // orders gets no pagination row unless next links are configured for that page.
    links.push_back(PaginationLink::arrow(href(page > 1 ? page - 1 : 1), "fa-chevron-left", page <= 1));
    for (std::size_t p = 1; p <= pages; ++p) links.push_back(PaginationLink::page(href(p), p, p == page));
  }
  if (overrides != scenario.next_links.end()) {
    // Configured links take the place of the usual right arrow for this page. An empty list gives
    // no next link at all, and several entries give several.
    for (const NextLink& next : overrides->second) {
      PaginationLink link = PaginationLink::arrow(next_link_href(next, page, size, href), "fa-chevron-right",
                                                  next.disabled);
      if (!next.chevron) {
        // overview_page writes the label only for links without an icon, so the icon has to go for
        // "Weiter" to appear.
        link.icon.clear();
        link.label = "Weiter";
      }
      links.push_back(std::move(link));
    }
  } else if (total > 0) {
    if (page < pages) {
      links.push_back(PaginationLink::arrow(scenario.next_link_href.value_or(href(page + 1)),
                                            "fa-chevron-right", false));
    } else {
      // Also reached for page numbers past the last one. The cases are different ways to say that
      // nothing follows: a disabled link to the same page, a bare "#", or no link.
      switch (scenario.last_page_next_link) {
        case LastPageNextLink::DisabledClass:
          links.push_back(PaginationLink::arrow(href(page), "fa-chevron-right", true));
          break;
        case LastPageNextLink::HashHref:
          links.push_back(PaginationLink::arrow("#", "fa-chevron-right", false));
          break;
        case LastPageNextLink::Absent:
          break;
      }
    }
  }
  return html(200, pages::overview_page(shown, links, scenario.empty_result_block));
}

std::string Portal::Impl::next_link_href(const NextLink& link, std::size_t page, std::size_t size,
                                         const std::function<std::string(std::size_t)>& href) const {
  // Built independently of pagination_links, so the targets that change host, port, scheme or path
  // differ from a regular next address in just that part.
  std::string next_query = "?page=" + std::to_string(page + 1) + "&limit=" + std::to_string(size);
  std::string path_and_query = std::string(kOverviewPath) + next_query;
  std::string port = std::to_string(server ? server->port() : options.port);
  switch (link.target) {
    case NextLink::Target::Next: return href(page + 1);
    case NextLink::Target::Hash: return "#";
    case NextLink::Target::QueryOnly: return next_query;
    // Leaves out the page parameter, and overview() takes a missing one as page 1.
    case NextLink::Target::FirstPage: {
      // Rewritten to the program's own page size, this is the very URL it started from.
      std::string limit = "limit=" + std::to_string(size);
      switch (scenario.pagination_links) {
        case PaginationLinks::RelativeQuery: return "?" + limit;
        case PaginationLinks::AbsolutePath: return std::string(kOverviewPath) + "?" + limit;
        case PaginationLinks::AbsoluteUrl: return origin() + std::string(kOverviewPath) + "?" + limit;
      }
      return "?" + limit;
    }
    case NextLink::Target::SamePage: return href(page);
    case NextLink::Target::Page: return href(link.page);
    case NextLink::Target::OtherHost: return "https://127.0.0.1:" + port + path_and_query;
    case NextLink::Target::OtherPort:
      // The modulo keeps the number within 16 bits: 8443 becomes 8444, and 65535 becomes 0.
      return "https://" + options.host + ":" + std::to_string((std::stoul(port) + 1) % 65536) + path_and_query;
    case NextLink::Target::OtherScheme: return "http://" + options.host + ":" + port + path_and_query;
    case NextLink::Target::UserInfo: return "https://kunde@" + options.host + ":" + port + path_and_query;
    // The fragment is added to the regular next address, so the link still leads to the next page.
    case NextLink::Target::Fragment: return href(page + 1) + "#bestellungen";
    case NextLink::Target::DetailPath: return std::string(kDetailPath) + next_query;
    case NextLink::Target::Exact: return link.href;
  }
  return link.href;
}

http::Response Portal::Impl::invoice(const std::string& query, bool logged_in) const {
  // Answered with status 200 like the other pages that need a login, so a client has to look at
  // the content to notice that it got no invoice.
  if (!logged_in && scenario.invoices_need_login) return html(200, pages::login_page(false));
  auto id = pair_value(form_pairs(query), "j");
  if (!id) return html(404, pages::not_found_page(true));
  std::optional<Pdf> pdf;
  // A configured entry wins, even for an id that no order mentions. Otherwise an id is known if an
  // invoice button carries it; buttons of kind Other do not count.
  if (auto it = scenario.pdfs.find(*id); it != scenario.pdfs.end()) {
    pdf = it->second;
  } else {
    for (const auto& order : scenario.orders) {
      for (const auto& button : order.invoices) {
        if (button.kind != InvoiceButton::Kind::Other && button.id == *id) pdf = Pdf::for_invoice(*id);
      }
    }
  }
  if (!pdf) return html(404, pages::not_found_page(true));
  http::Response response;
  // An explicit status comes first, then 302 if there is a target, then 200.
  response.status = pdf->status.value_or(pdf->redirect_to ? 302 : 200);
  response.chunked = pdf->chunked;
  response.close_delimited = pdf->close_delimited;
  if (pdf->content_type) response.headers.push_back({"Content-Type", *pdf->content_type});
  for (const auto& value : pdf->content_disposition) response.headers.push_back({"Content-Disposition", value});
  if (pdf->redirect_to) response.headers.push_back({"Location", *pdf->redirect_to});
  response.headers.push_back({"Cache-Control", "private"});
  response.headers.insert(response.headers.end(), pdf->headers.begin(), pdf->headers.end());
  // Redirects leave here without a body, so the settings for pieces and cuts below do not apply to
  // them.
  if (pdf->redirect_to) return response;
  if (pdf->generated_size) {
    // The pattern is made once here and shared by every piece the server writes.
    GeneratedBytes bytes(pdf->generated_seed);
    response.body_source = http::BodySource{
        *pdf->generated_size,
        [bytes](std::uint64_t offset, char* out, std::size_t size) { bytes.fill(offset, out, size); }};
  } else {
    response.body = std::move(pdf->body);
  }
  response.pieces = pdf->pieces;
  response.piece_size = pdf->piece_size;
  response.piece_delay = pdf->piece_delay;
  if (pdf->cut_after_bytes) {
    response.cut_after_bytes = static_cast<std::size_t>(*pdf->cut_after_bytes);
    // The client is still owed the rest of the body at this point, so the connection cannot carry
    // another response.
    response.close = true;
  }
  return response;
}

http::Response Portal::Impl::route(const http::Request& request, const std::string& path,
                                   const std::string& query, std::vector<Header>& set_cookies) {
  if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
    http::Response response = html(405, pages::not_found_page(false));
    response.headers.push_back({"Allow", "GET, HEAD, POST"});
    return response;
  }
  Session* session = session_of(request.headers);
  bool logged_in = session != nullptr && session->logged_in;
  if (logged_in && scenario.session_request_limit) {
    // With a limit of 3, three logged-in requests are answered and the fourth finds its session
    // gone. Requests that a fault answers without route() are not counted.
    if (session->answered >= *scenario.session_request_limit) {
      // The cookie is present here, as `session` was found through it. Erasing destroys the
      // object, so the pointer is cleared right after.
      sessions.erase(*cookie_value(request.headers, kSessionCookie));
      session = nullptr;
      logged_in = false;
    } else {
      ++session->answered;
    }
  }

  if (path == kRootPath) {
    // Applies to a POST as well: its form is not read, and the client gets a fresh logged-out
    // session. A login therefore takes two requests, one to obtain the cookie and one to send the
    // form with it.
    if (session == nullptr) {
      start_session(set_cookies, false);
      return html(200, pages::login_page(false));
    }
    if (request.method != "POST") return html(200, logged_in ? pages::welcome_page() : pages::login_page(false));

    auto content_type = header_value(request.headers, "Content-Type").value_or("");
    // Cuts off parameters such as "; charset=UTF-8" before the type is compared.
    auto media_type = content_type.substr(0, content_type.find(';'));
    while (!media_type.empty() && media_type.back() == ' ') media_type.pop_back();
    // A body of any other type counts as an empty form, so neither login nor logout happens and
    // the page for the current state comes back.
    auto form = quorvane_downloader::platform::ascii::iequals(media_type, kFormContentType) ? form_pairs(request.body)
                                                        : std::vector<std::pair<std::string, std::string>>{};
    if (pair_value(form, "DoLogOut") == "1") {
      session->logged_in = false;
      return html(200, pages::login_page(false));
    }
    if (pair_value(form, "DoLogin") != "1") return html(200, logged_in ? pages::welcome_page() : pages::login_page(false));
    auto identifier = pair_value(form, "kundennr");
    auto password = pair_value(form, "kundenpasswort");
    bool good = identifier && password && std::ranges::any_of(scenario.customers, [&](const Customer& c) {
                  return c.identifier == *identifier && c.password == *password;
                });
    if (!good) {
      // A failed attempt also ends a login that the session already had.
      session->logged_in = false;
      return html(200, pages::login_page(true));
    }
    if (scenario.rotate_session_on_login) {
      // After this, `session` points to a destroyed object and must not be used again. The old
      // cookie is worthless, and the client has to take over the new one.
      sessions.erase(*cookie_value(request.headers, kSessionCookie));
      start_session(set_cookies, true);
    } else {
      session->logged_in = true;
    }
    if (scenario.redirect_after_login) {
      http::Response response = html(302, {});
      response.headers.push_back({"Location", std::string(kOverviewPath)});
      return response;
    }
    return html(200, pages::welcome_page());
  }
  if (path == kOverviewPath) {
    // No redirect and no error status: a logged-out client gets the login page under the address
    // it asked for.
    if (!logged_in) return html(200, pages::login_page(false));
    return overview(query);
  }
  if (path == kDetailPath) {
    if (!logged_in) return html(200, pages::login_page(false));
    auto n_id = pair_value(form_pairs(query), "nId");
    // A missing nId and one that matches no order both end in the 404 below.
    for (const auto& order : scenario.orders) {
      if (n_id && order.n_id == *n_id) return html(200, pages::detail_page(order));
    }
    return html(404, pages::not_found_page(true));
  }
  if (path == kInvoicePath) return invoice(query, logged_in);
  return html(404, pages::not_found_page(logged_in));
}

http::Response Portal::Impl::handle(const http::Request& request) {
  // Held for the whole request, so requests are handled one at a time and pointers into the maps
  // and vectors stay valid. Delays and stalls are merely noted in the response here, not waited
  // for under the lock.
  std::lock_guard lock(mutex);
  auto question = request.target.find('?');
  std::string path = request.target.substr(0, question);
  std::string query = question == std::string::npos ? std::string{} : request.target.substr(question + 1);

  RecordedRequest record;
  // Numbers start at 1. The record is logged before anything is decided, so requests that run into
  // a fault or a 404 are in the log too.
  record.number = ++request_count;
  record.connection = request.connection;
  record.arrived = request.arrived;
  record.connection_accepted = request.connection_accepted;
  record.method = request.method;
  record.target = request.target;
  record.path = path;
  record.query = query;
  record.headers = request.headers;
  record.body = request.body;
  log.push_back(record);

  // Comes before the search for faults, so a hop neither uses up a fault nor is changed by one.
  if (path == kHopPath) {
    auto pairs = form_pairs(query);
    auto chain = chains.find(pair_value(pairs, "kette").value_or(""));
    auto step = positive_number(pair_value(pairs, "schritt"));
    if (chain == chains.end() || !step) return html(404, pages::not_found_page(false));
    http::Response response = html(302, {});
    // The fault's own answer is the first redirect. With 3 hops it leads to step 1, step 1 leads
    // to step 2, and step 2 (2 + 1 >= 3) leads back to the target, which makes three redirects.
    bool last = static_cast<int>(*step) + 1 >= chain->second.hops;
    response.headers.push_back(
        {"Location", last ? chain->second.target
                          : std::string(kHopPath) + "?kette=" + chain->first + "&schritt=" + std::to_string(*step + 1)});
    // The Location was copied above, so the chain can go. Asking for one of its steps again then
    // gives a 404.
    if (last) chains.erase(chain);
    return response;
  }

  Fault* fault = nullptr;
  for (auto& candidate : faults) {
    // The first match in the order of set_fault wins, and at most one fault acts on a request. The
    // count is checked first and reduced only when all other conditions match as well.
    if (candidate.times && *candidate.times == 0) continue;
    if (candidate.path && *candidate.path != path) continue;
    if (candidate.query && *candidate.query != query) continue;
    if (candidate.request_number && *candidate.request_number != record.number) continue;
    fault = &candidate;
    if (fault->times) --*fault->times;
    break;
  }

  std::vector<Header> set_cookies;
  http::Response response;
  if (fault && fault->expire_session) {
    // Has to happen before route() looks up the session, so that the expiry affects this request.
    if (auto id = cookie_value(request.headers, kSessionCookie)) sessions.erase(*id);
  }
  if (fault && fault->redirect_hops > 0) {
    std::string id = std::to_string(next_chain++);
    chains[id] = Chain{request.target, fault->redirect_hops};
    response = html(302, {});
    response.headers.push_back({"Location", fault->redirect_hops == 1
                                                ? request.target
                                                : std::string(kHopPath) + "?kette=" + id + "&schritt=1"});
    // A single hop leads straight back to the target, so its chain would never be asked for.
    if (fault->redirect_hops == 1) chains.erase(id);
  } else if (fault && fault->status) {
    // The answer is made without route(): no login check, no session change, no new cookie.
    response.status = *fault->status;
    response.body = fault->body.value_or("");
    if (fault->body) response.headers.push_back({"Content-Type", "text/html; charset=UTF-8"});
  } else {
    response = route(request, path, query, set_cookies);
  }
  response.headers.insert(response.headers.end(), set_cookies.begin(), set_cookies.end());

  if (fault) {
    // All same-named headers go first, so that a fault can also send a header twice.
    for (const auto& header : fault->headers) {
      std::erase_if(response.headers, [&](const Header& h) { return quorvane_downloader::platform::ascii::iequals(h.name, header.name); });
    }
    for (const auto& header : fault->headers) {
      // Headers with an empty value were removed above and are not added again, which is how a
      // fault drops a header.
      if (!header.value.empty()) response.headers.push_back(header);
    }
    // Only what the fault sets, so that an invoice's own cut or pieces survive a fault
    // that merely adds a header.
    if (fault->delay_before_head.count() > 0) response.delay_before_head = fault->delay_before_head;
    if (fault->early_hints) response.early_hints = fault->early_hints;
    if (fault->stall_after_bytes) {
      response.stall_after_bytes = fault->stall_after_bytes;
      response.stall = fault->stall;
    }
    if (fault->cut_after_bytes) response.cut_after_bytes = fault->cut_after_bytes;
    if (fault->cut_head_after_bytes) response.cut_head_after_bytes = fault->cut_head_after_bytes;
    response.chunked = response.chunked || fault->chunked;
    response.close_delimited = response.close_delimited || fault->close_delimited;
    response.user_canceled_at_end = response.user_canceled_at_end || fault->user_canceled_at_end;
    // A response that already has a source, such as a generated PDF, is not padded.
    if (fault->padded_to_bytes && !response.body_source) {
      // The server calls the source after this function has returned, so the lambda shares
      // ownership of the page text.
      auto page = std::make_shared<const std::string>(std::move(response.body));
      response.body_source = http::BodySource{
          std::max<std::uint64_t>(*fault->padded_to_bytes, page->size()),
          [page](std::uint64_t offset, char* out, std::size_t size) {
            // Splits a piece that spans the end of the page. For a 100-byte page, a call with
            // offset 90 and size 50 copies min(50, 10) = 10 bytes and fills 40 with spaces; from
            // offset 100 on, everything is spaces.
            std::size_t from_page = offset < page->size() ? std::min<std::uint64_t>(size, page->size() - offset) : 0;
            if (from_page > 0) std::memcpy(out, page->data() + offset, from_page);
            std::memset(out + from_page, ' ', size - from_page);
          }};
    }
    if (fault->cut_after_bytes) response.close = true;
  }
  return response;
}

// ---------------------------------------------------------------------------

Portal::Portal(Scenario scenario, Options options) : impl_(std::make_unique<Impl>()) {
  // Scenario and options must be in place before the server is built, since its threads may call
  // handle() from then on. The handler keeps a plain pointer to Impl, whose address does not
  // change while the Portal lives.
  impl_->scenario = std::move(scenario);
  impl_->options = std::move(options);
  const auto& dir = impl_->options.pki_dir;
  const std::string name = certificate_file_name(impl_->options.certificate);
  impl_->server = std::make_unique<http::Server>(
      dir / (name + ".pem"), dir / (name + ".key"), impl_->options.port,
      [impl = impl_.get()](const http::Request& request) { return impl->handle(request); });
}

Portal::~Portal() {
  // The server's threads call into the scenario, so they end before it goes.
  impl_->server.reset();
}

std::uint16_t Portal::port() const { return impl_->server->port(); }

std::string Portal::base_url() const { return impl_->origin() + "/"; }

std::string Portal::url(std::string_view path_and_query) const {
  // `path_and_query` has to begin with "/", as nothing is put between it and the port.
  return impl_->origin() + std::string(path_and_query);
}

std::vector<RecordedRequest> Portal::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy made under the lock, so the caller can read it while further requests come in.
  return impl_->log;
}

std::vector<RecordedRequest> Portal::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> matching;
  for (const auto& request : impl_->log) {
    // Compares the path without its query, so requests for different pages of the overview all
    // match.
    if (request.path == path) matching.push_back(request);
  }
  return matching;
}

// Counts what is in the log now, so it starts again at zero after clear_requests.
std::size_t Portal::request_count(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::ranges::count_if(impl_->log, [&](const RecordedRequest& request) { return request.path == path; }));
}

void Portal::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

std::size_t Portal::connections_accepted() const { return impl_->server->connections_accepted(); }

void Portal::set_fault(Fault fault) {
  std::lock_guard lock(impl_->mutex);
  // Appended at the end, so an earlier fault that matches the same request keeps precedence.
  impl_->faults.push_back(std::move(fault));
}

void Portal::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  // Redirect chains that have already begun are not affected and still run to their target.
  impl_->faults.clear();
}

void Portal::expire_sessions() {
  std::lock_guard lock(impl_->mutex);
  // Clients keep their cookies, but the ids are unknown from now on, so they are treated like new
  // visitors.
  impl_->sessions.clear();
}

void Portal::modify_scenario(const std::function<void(Scenario&)>& change) {
  std::lock_guard lock(impl_->mutex);
  // Runs under the mutex, which is not recursive. `change` must not call Portal methods that lock
  // it, nor wait for a request to this portal, or it would block forever.
  change(impl_->scenario);
}

}  // namespace qvx::portal
