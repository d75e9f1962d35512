/*
 * Turns an order's detail page into the final invoices it offers, builds and checks their download
 * URLs, and reads an invoice number out of a download's Content-Disposition header. On the page
 * path, data runs from button to onclick script, from script to id, and from id through
 * invoice_url to an Invoice; the first failure ends the whole page, so a caller gets the full list
 * or an error. The id rule is applied twice, when the script is read and when the URL is built.
 * The header path shares nothing with this and reports an InvoiceFilenameIssue instead of a
 * VendorError. A further function wraps a failure with an order number and URL reduced for
 * diagnostics.
 */
#include "portal/invoices.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "platform/invariant.h"
#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/translation.h"
#include "platform/utf8.h"
#include "paths.h"
#include "portal/page_state.h"

namespace quorvane_downloader {

namespace {

namespace ascii = platform::ascii;

using platform::Url;
using platform::html::Document;
using platform::html::Element;
using platform::html::Selector;

// ---------------------------------------------------------------------------
// Detail page literals

constexpr std::string_view kContainerSelector = ".order-action-links.mt-25";
// The child combinator takes buttons directly below the container and none nested deeper. A button
// has one parent, so nested containers cannot yield the same button twice.
constexpr std::string_view kButtonSelector = ":scope > button.remove-hover-effect.mb-15.p-0";
constexpr std::string_view kFinalIconSelector = "i.fas.fa-envelope-open-text";
constexpr std::string_view kPreliminaryIconSelector = "i.preliminary-invoice-icon img";
constexpr std::string_view kLabelSelector = "span";
constexpr std::string_view kFinalLabel = "Rechnung aufrufen";
// This text ends with the whole of kFinalLabel, so labels have to be compared in full: a substring
// test would take a preliminary button's label for a final one.
constexpr std::string_view kPreliminaryLabel = "vorläufige Rechnung aufrufen";
constexpr std::string_view kScriptAttribute = "onclick";
constexpr std::string_view kScriptFunction = "showRechnung";

constexpr std::string_view kInvalidSelector = "valid invoice selector";

struct Selectors {
  Selector container{kContainerSelector, kInvalidSelector};
  Selector button{kButtonSelector, kInvalidSelector};
  Selector final_icon{kFinalIconSelector, kInvalidSelector};
  Selector preliminary_icon{kPreliminaryIconSelector, kInvalidSelector};
  Selector label{kLabelSelector, kInvalidSelector};
};

// The local static compiles the selectors on the first call, with initialization that is
// thread-safe in C++, and later pages and buttons share the result.
const Selectors& selectors() {
  static const Selectors compiled;
  return compiled;
}

// ---------------------------------------------------------------------------
// Content-Disposition

constexpr std::string_view kContentDispositionHeader = "Content-Disposition";
constexpr std::array<std::string_view, 2> kDispositionTypes = {"inline", "attachment"};
constexpr std::string_view kFilenameParameter = "filename";
constexpr std::string_view kExtendedFilenameParameter = "filename*";
// The longest name whose number still fits our own file name.
constexpr std::size_t kMaxRecognizedFilenameBytes =
    kInvoiceFilenamePrefix.size() + kMaxInvoiceNumberBytes + kInvoiceFilenameSuffix.size();

constexpr std::string_view kInvalidPath = "valid invoice path";
constexpr std::string_view kInvalidDetailPath = "valid detail path";

VendorError error(VendorError::Kind kind) { return VendorError(kind); }

// Header values here are visible ASCII by the time they are trimmed, so a space is all there is.
constexpr std::string_view kSpace = " ";

// The script must go on with `token` after optional white space; what follows it.
std::optional<std::string_view> expect_token(std::string_view text, char token) {
  // White space is skipped before the token but not after it: " ( 'A1'" with '(' gives " 'A1'". A
  // caller that needs the next character must skip white space again.
  text = platform::skip_white_space(text);
  if (text.empty() || text.front() != token) return std::nullopt;
  return text.substr(1);
}

// An id goes into a URL, a file name and the history: nothing in it may steer a
// terminal or a log line, and a backslash is never part of a real one.
bool is_acceptable_invoice_id(std::string_view id) {
  // An apostrophe is not tested here. An id read from a script cannot contain one, because
  // parse_single_quoted_literal ends the literal at the first it meets.
  return !id.empty() && !platform::has_control_character(id) && !id.contains('\\');
}

// The button has the icon and one of its labels reads exactly `label`.
bool is_labelled_button(Element button, const Selector& icon, std::string_view label) {
  if (!button.select_first(icon)) return false;
  const auto labels = button.select(selectors().label);
  return std::ranges::any_of(labels, [&](Element span) { return platform::html::normalized_text(span) == label; });
}

// By the time this is called the button has been recognized by icon and label, so a button without
// a script is an error rather than something to skip: skipping it would drop an invoice silently.
std::expected<std::string, VendorError> button_invoice_id(Element button) {
  const auto script = button.attribute(kScriptAttribute);
  if (!script) return std::unexpected(error(VendorError::Kind::MalformedInvoiceAction));
  return parse_invoice_onclick(*script);
}

}  // namespace

std::string_view message(InvoiceFilenameIssue issue) {
  switch (issue) {
    case InvoiceFilenameIssue::Missing:
      // TRANSLATORS: each "the response ..." is the {reason} in "Used fallback
      // filename {filename} because {reason}.".
      return platform::translatable("the response did not include a filename");
    case InvoiceFilenameIssue::ConflictingHeaders:
      return platform::translatable("the response included conflicting filename headers");
    case InvoiceFilenameIssue::MalformedHeader:
      return platform::translatable("the response filename header was malformed");
    case InvoiceFilenameIssue::ConflictingFilenames:
      return platform::translatable("the response included conflicting filenames");
    case InvoiceFilenameIssue::UnsupportedExtendedFilename:
      return platform::translatable("the response used an unsupported extended filename");
    case InvoiceFilenameIssue::UnsafeFilename:
      return platform::translatable("the response filename was unsafe");
    case InvoiceFilenameIssue::UnrecognizedFormat:
      return platform::translatable("the response filename format was unrecognized");
    case InvoiceFilenameIssue::TooLong:
      return platform::translatable("the response filename was too long");
  }
  // Each enumerator returns above, so only a value outside the enumeration gets here. Without a
  // default case, compilers that check switches can point out an enumerator added later.
  panic("unknown invoice filename issue");
}

// ---------------------------------------------------------------------------
// Detail page

std::expected<std::vector<Invoice>, VendorError> parse_invoice_page(std::string_view html, const Url& base_url,
                                                                   Date order_date) {
  return parse_invoice_page(Document::parse(html), base_url, order_date);
}

std::expected<std::vector<Invoice>, VendorError> parse_invoice_page(const Document& document, const Url& base_url,
                                                                   Date order_date) {
  // An expired session shows the login form: nothing on it may pass for an order.
  if (page_state(document) != PageState::LoggedIn) {
    return std::unexpected(error(VendorError::Kind::UnexpectedResponse));
  }

  // Ids are gathered first and URLs built afterwards, so that a script error in a later button is
  // reported before any URL work is done.
  std::vector<std::string> ids;
  bool preliminary_seen = false;
  for (const Element container : document.select(selectors().container)) {
    for (const Element button : container.select(selectors().button)) {
      // A button with the final icon but another label may still be the preliminary one.
      if (is_labelled_button(button, selectors().final_icon, kFinalLabel)) {
        auto id = button_invoice_id(button);
        if (!id) return std::unexpected(id.error());
        ids.push_back(std::move(*id));
      } else if (is_labelled_button(button, selectors().preliminary_icon, kPreliminaryLabel)) {
        // A preliminary invoice is not downloaded, but it tells an order without a
        // final invoice yet from a page we failed to read; its script must be sound too.
        if (auto id = button_invoice_id(button); !id) return std::unexpected(id.error());
        preliminary_seen = true;
      }
    }
  }
  // Three outcomes meet here: with final buttons the list is filled, with only preliminary ones
  // the function goes on and returns an empty list as a success, and with neither it fails.
  // Callers must therefore not treat an empty list as an error.
  if (ids.empty() && !preliminary_seen) return std::unexpected(error(VendorError::Kind::MissingInvoiceAction));

  std::vector<Invoice> invoices;
  invoices.reserve(ids.size());
  for (auto& id : ids) {
    auto url = invoice_url(base_url, id);
    if (!url) return std::unexpected(url.error());
    // The id is moved only now because invoice_url above still had to read it.
    invoices.push_back(Invoice{std::move(id), std::move(*url), order_date});
  }
  return invoices;
}

std::expected<std::string, VendorError> parse_invoice_onclick(std::string_view script) {
  const auto malformed = std::unexpected(error(VendorError::Kind::MalformedInvoiceAction));

  // For "showRechnung('A1', '');" the text left over shrinks step by step: "('A1', '');" after the
  // name, "'A1', '');" after the parenthesis, ", '');" after the id, ");" after the empty second
  // literal, ";" after the closing parenthesis, and finally nothing.
  std::string_view rest = platform::trim_white_space(script);
  // This is a prefix test. A script that calls some other function is unrecognized, while
  // "showRechnungX('A1', '')" passes here and fails as malformed at the missing parenthesis.
  if (!rest.starts_with(kScriptFunction)) {
    return std::unexpected(error(VendorError::Kind::UnrecognizedInvoiceAction));
  }
  rest.remove_prefix(kScriptFunction.size());

  auto after_open = expect_token(rest, '(');
  if (!after_open) return malformed;
  auto id = parse_single_quoted_literal(platform::skip_white_space(*after_open));
  if (!id) return std::unexpected(id.error());
  if (!is_acceptable_invoice_id(id->first)) return malformed;

  auto after_comma = expect_token(id->second, ',');
  if (!after_comma) return malformed;
  auto session = parse_single_quoted_literal(platform::skip_white_space(*after_comma));
  if (!session) return std::unexpected(session.error());
  // The portal only ever writes an empty one; a session id here would be a
  // download the cookie jar alone cannot repeat.
  if (!session->first.empty()) {
    return std::unexpected(error(VendorError::Kind::UnsupportedInvoiceSessionArgument));
  }

  auto after_close = expect_token(session->second, ')');
  if (!after_close) return malformed;
  rest = platform::skip_white_space(*after_close);
  // One semicolon is optional. A second one, or a further statement behind it, leaves text over
  // and makes the script malformed, so a button that does more than this one call is refused.
  if (rest.starts_with(';')) rest = platform::skip_white_space(rest.substr(1));
  if (!rest.empty()) return malformed;
  // The literals are views into the caller's script; the copy lets the id outlive it.
  return std::string(id->first);
}

std::expected<std::pair<std::string_view, std::string_view>, VendorError> parse_single_quoted_literal(
    std::string_view text) {
  // The page script has no escapes inside these literals, so the next apostrophe ends it.
  if (!text.starts_with('\'')) return std::unexpected(error(VendorError::Kind::MalformedInvoiceAction));
  // The search starts behind the opening apostrophe. For "'A1', ''" the closing one is at 3, which
  // gives "A1" and the rest ", ''". The text "''" gives an empty literal, which is a success here:
  // whether empty is allowed is up to the caller.
  const auto close = text.find('\'', 1);
  if (close == std::string_view::npos) return std::unexpected(error(VendorError::Kind::MalformedInvoiceAction));
  return std::pair{text.substr(1, close - 1), text.substr(close + 1)};
}

// ---------------------------------------------------------------------------
// URLs

std::expected<Url, VendorError> invoice_url(const Url& base_url, std::string_view id) {
  if (!is_acceptable_invoice_id(id)) return std::unexpected(error(VendorError::Kind::MalformedInvoiceAction));
  // An absolute path drops whatever path, query and fragment the base URL has.
  auto url = Url::parse(kInvoicePath, &base_url);
  // The path is a constant, so failing to resolve it is treated as a broken invariant, not as a
  // VendorError that a portal answer could cause.
  invariant(url.has_value(), kInvalidPath);
  // Form encoding keeps the id inside its one value: "A&1" is written as j=A%261 and cannot start
  // a second pair. is_safe_invoice_download_url relies on this when it decodes the query and
  // expects exactly one pair.
  const std::array<std::pair<std::string, std::string>, 1> query{{{std::string(kInvoiceQueryKey), std::string(id)}}};
  url->set_query(platform::serialize_form_urlencoded(query));
  return std::move(*url);
}

bool is_safe_invoice_url(const Invoice& invoice, const Url& base_url) {
  // The first test is about the id alone. The second merely compares the id with the decoded
  // query, so an empty id would match a URL ending in "?j=" if the first test were left out.
  return invoice_url(base_url, invoice.id).has_value() &&
         is_safe_invoice_download_url(invoice.download_url, invoice.id, base_url);
}

// ---------------------------------------------------------------------------
// Invoice number of a download

std::expected<std::string, InvoiceFilenameIssue> invoice_number_from_headers(
    const std::vector<platform::HttpHeader>& headers) {
  const auto fail = [](InvoiceFilenameIssue issue) { return std::unexpected(issue); };

  // The optional also records that a header was found. A second Content-Disposition header is a
  // conflict even if its value is identical, since the two are never compared.
  std::optional<std::string_view> value;
  for (const auto& header : headers) {
    if (!ascii::iequals(header.name, kContentDispositionHeader)) continue;
    if (value) return fail(InvoiceFilenameIssue::ConflictingHeaders);
    value = header.value;
  }
  if (!value) return fail(InvoiceFilenameIssue::Missing);
  // An empty value passes this test, because there is no character to object to; it is refused
  // further down, where it yields a single segment.
  if (!std::ranges::all_of(*value, ascii::is_visible)) {
    return fail(InvoiceFilenameIssue::MalformedHeader);
  }

  // "attachment; filename=Rechnung_7.pdf" splits into "attachment" and " filename=Rechnung_7.pdf".
  // Quotes are not considered, so a semicolon inside a quoted name cuts it in two and the half
  // with the unclosed quote is refused as malformed. A trailing semicolon leaves an empty segment,
  // which fails for want of an equals sign.
  std::vector<std::string_view> segments;
  for (std::string_view rest = *value;;) {
    const auto semicolon = rest.find(';');
    segments.push_back(rest.substr(0, semicolon));
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  const auto type = ascii::trim(segments.front(), kSpace);
  // A type with nothing behind it, such as a bare "attachment", counts as malformed and not as
  // Missing, which is kept for an answer without the header.
  if (std::ranges::none_of(kDispositionTypes, [&](std::string_view known) { return ascii::iequals(type, known); }) ||
      segments.size() == 1) {
    return fail(InvoiceFilenameIssue::MalformedHeader);
  }

  std::optional<std::string_view> filename;
  // Parameters are judged from left to right and the first problem decides the issue reported.
  // Names other than filename are refused too, so "attachment; size=5; filename=Rechnung_7.pdf"
  // gives no number.
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const auto equals = segments[i].find('=');
    if (equals == std::string_view::npos) return fail(InvoiceFilenameIssue::MalformedHeader);
    const auto name = ascii::trim(segments[i].substr(0, equals), kSpace);
    const auto parameter = ascii::trim(segments[i].substr(equals + 1), kSpace);
    if (ascii::iequals(name, kExtendedFilenameParameter)) return fail(InvoiceFilenameIssue::UnsupportedExtendedFilename);
    if (!ascii::iequals(name, kFilenameParameter)) return fail(InvoiceFilenameIssue::MalformedHeader);
    if (filename) return fail(InvoiceFilenameIssue::ConflictingFilenames);
    if (parameter.empty()) return fail(InvoiceFilenameIssue::MalformedHeader);
    if (parameter.front() == '"') {
      // A quoted string without escapes: anything that would need unescaping is refused.
      if (parameter.size() < 2 || parameter.back() != '"') return fail(InvoiceFilenameIssue::MalformedHeader);
      // The size test above must come first: a lone quote is both first and last character, and
      // subtracting 2 from its size of 1 would wrap. Two quotes give an empty name, which is
      // refused later as an unrecognized format.
      const auto inner = parameter.substr(1, parameter.size() - 2);
      if (inner.find_first_of("\"\\") != std::string_view::npos) return fail(InvoiceFilenameIssue::MalformedHeader);
      filename = inner;
    } else {
      if (parameter.find('"') != std::string_view::npos) return fail(InvoiceFilenameIssue::MalformedHeader);
      filename = parameter;
    }
  }
  if (!filename) return fail(InvoiceFilenameIssue::MalformedHeader);

  // The general file name limit is tested before the content, so an overlong name is TooLong
  // whatever it contains. The tighter limit below applies only to names that already have our
  // prefix and suffix.
  if (filename->size() > platform::kMaximumFileNameBytes) return fail(InvoiceFilenameIssue::TooLong);
  if (filename->find_first_of("/\\") != std::string_view::npos || *filename == "." || *filename == "..") {
    return fail(InvoiceFilenameIssue::UnsafeFilename);
  }
  // Prefix and suffix take 9 and 4 bytes, so anything below 13 is refused before the subtraction
  // for the number can wrap. "Rechnung_.pdf" is exactly 13 and passes with an empty number, which
  // is left to is_recognized_invoice_number.
  if (filename->size() < kInvoiceFilenamePrefix.size() + kInvoiceFilenameSuffix.size() ||
      !filename->starts_with(kInvoiceFilenamePrefix) || !filename->ends_with(kInvoiceFilenameSuffix)) {
    return fail(InvoiceFilenameIssue::UnrecognizedFormat);
  }
  if (filename->size() > kMaxRecognizedFilenameBytes) return fail(InvoiceFilenameIssue::TooLong);
  // "Rechnung_7.pdf" has 14 bytes: 14 - 9 - 4 leaves 1 byte from offset 9, the number "7".
  const auto number = filename->substr(
      kInvoiceFilenamePrefix.size(), filename->size() - kInvoiceFilenamePrefix.size() - kInvoiceFilenameSuffix.size());
  if (!is_recognized_invoice_number(number)) return fail(InvoiceFilenameIssue::UnrecognizedFormat);
  return std::string(number);
}

// ---------------------------------------------------------------------------
// Diagnostics

VendorError order_discovery_error(const Order& order, const Url& base_url, VendorError error) {
  // Rebuilt from the base URL rather than cut down from the real one, so that
  // nothing but the order's nId can come along from it.
  auto url = Url::parse(kDetailPath, &base_url);
  invariant(url.has_value(), kInvalidDetailPath);
  // Resolving an absolute path against a base URL takes over the base's user name and password, so
  // both have to be cleared explicitly before the URL goes into an error.
  url->set_username("");
  url->set_password("");
  url->set_query(std::nullopt);
  url->set_fragment(std::nullopt);
  const auto pairs = platform::parse_form_urlencoded(order.detail_url.query().value_or(""));
  // The first nId pair wins and is encoded again on its own: "s=x&nId=5" becomes "nId=5". Without
  // such a pair the URL stays without a query. The iterator points into pairs, which must stay
  // alive until the query has been serialized.
  const auto order_key = std::ranges::find_if(pairs, [](const auto& pair) { return pair.first == kOrderKey; });
  if (order_key != pairs.end()) {
    url->set_query(platform::serialize_form_urlencoded(std::span(&*order_key, 1)));
  }
  return VendorError::order_discovery(diagnostic_order_number(order.order_number), url->href(), std::move(error));
}

std::string diagnostic_order_number(std::string_view order_number) {
  return platform::neutralized_prefix(order_number, kMaxDiagnosticOrderNumberCharacters);
}

}  // namespace quorvane_downloader
