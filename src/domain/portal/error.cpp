/*
 * Turns each kind of portal failure into a sentence for the user and a stable code for the log.
 * One table maps a kind to both texts; the factories store the details that some kinds carry, and
 * message() puts them into the translated template. An order discovery error wraps the error that
 * caused it. The log accessors look through that wrapper to the cause, except for the order
 * number, which only the wrapper knows.
 */
#include "portal/error.h"

#include "logging.h"
#include "platform/http_status.h"
#include "platform/invariant.h"
#include "platform/translation.h"

#include <fmt/format.h>

#include <utility>

namespace quorvane_downloader {

namespace {

// What the user reads (in English, looked up by message()) and what the log
// records, for each kind. A text with {name} placeholders is a template that
// message() fills; an empty log code means the kind passes on the code of the
// error it wraps.
struct KindText {
  // Stays in English here; translation happens in message(), so the language is looked up when the
  // text is shown and not when the error arises.
  std::string_view message;
  std::string_view log_code;
};

// Without a default case, a compiler can report a kind that has no texts yet. The placeholder
// names in the templates must match the argument names that message() passes.
KindText kind_text(VendorError::Kind kind) {
  using Kind = VendorError::Kind;
  using platform::translatable;
  switch (kind) {
    case Kind::ClientInitialization:
      return {translatable("Could not initialize the connection to Quorvane."), "vendor_client_initialization"};
    case Kind::CredentialsRejected:
      return {translatable("The customer number/email or password was rejected."), "credentials_rejected"};
    case Kind::UnexpectedResponse:
      return {translatable("Quorvane returned an unrecognized page."), "unexpected_vendor_response"};
    case Kind::HttpStatus:
      return {translatable("Quorvane returned HTTP {status}."), "vendor_http_status"};
    case Kind::Timeout:
      return {translatable("The connection to Quorvane timed out."), "vendor_timeout"};
    case Kind::Network:
      return {translatable("Could not connect to Quorvane or read its response."), "vendor_network"};
    case Kind::UnsupportedRedirect:
      return {translatable("Quorvane returned an unsupported redirect."), "vendor_redirect"};
    case Kind::InvalidDateRange:
      return {translatable("The requested order date range is invalid."), "invalid_date_range"};
    case Kind::InvalidYear:
      return {translatable("The requested calendar year {year} is invalid."), "invalid_year"};
    case Kind::MalformedOrder:
      return {translatable("An order is missing or has an invalid {field}."), "malformed_order"};
    case Kind::UnexpectedOrderSequence:
      return {translatable("The order overview is not sorted newest first."), "unexpected_order_sequence"};
    case Kind::UnsafeOrderLink:
      return {translatable("Quorvane returned an unsafe order overview link."), "unsafe_order_link"};
    case Kind::PaginationLoop:
      return {translatable("Quorvane returned a repeating order overview link."), "pagination_loop"};
    case Kind::MissingInvoiceAction:
      return {translatable("The order detail page does not contain a recognized invoice action."),
              "missing_invoice_action"};
    case Kind::UnrecognizedInvoiceAction:
      return {translatable("The order detail page contains an unrecognized invoice action."),
              "unrecognized_invoice_action"};
    case Kind::MalformedInvoiceAction:
      return {translatable("The order detail page contains a malformed invoice action."), "malformed_invoice_action"};
    case Kind::OrderDiscovery:
      return {translatable("Could not discover invoices for order {order} ({link}): {reason}"), ""};
    case Kind::UnsupportedInvoiceSessionArgument:
      return {translatable("The invoice action contains an unsupported session argument."),
              "unsupported_invoice_session_argument"};
    case Kind::UnsafeInvoiceLink:
      return {translatable("The invoice download URL is unsafe or malformed."), "unsafe_invoice_link"};
    case Kind::UnexpectedInvoiceContentType:
      return {translatable("Quorvane returned an unexpected invoice content type."), "unexpected_invoice_content_type"};
  }
  panic("unknown portal error");
}

// Shown in place of a reason phrase for codes the registry does not name (the
// registry's phrases are the protocol's own words, shown as they are).
constexpr std::string_view kUnknownStatusPhrase = platform::translatable("<unknown status code>");

}  // namespace

// Leaves the details at their defaults. Kinds whose message or log entry needs a detail are built
// by the factories below; above all OrderDiscovery, because innermost() and message() dereference
// its source.
VendorError::VendorError(Kind kind) : kind_(kind) {}

// The reason does not appear in the user's sentence; it is handed out by logged_reason() for the
// log.
VendorError VendorError::client_initialization(std::string reason) {
  VendorError error(Kind::ClientInitialization);
  error.text_ = std::move(reason);
  return error;
}

VendorError VendorError::http_status(std::uint16_t status) {
  VendorError error(Kind::HttpStatus);
  error.status_ = status;
  return error;
}

VendorError VendorError::invalid_year(std::int32_t year) {
  VendorError error(Kind::InvalidYear);
  error.year_ = year;
  return error;
}

// text_ holds a different thing for each kind: the reason for ClientInitialization, the field name
// here and the order number for OrderDiscovery. Check kind_ before reading it.
VendorError VendorError::malformed_order(std::string_view field) {
  VendorError error(Kind::MalformedOrder);
  error.text_ = std::string(field);
  return error;
}

VendorError VendorError::order_discovery(std::string order_number, std::string detail_url, VendorError source) {
  VendorError error(Kind::OrderDiscovery);
  error.text_ = std::move(order_number);
  error.url_ = std::move(detail_url);
  // Copies of the error share this one source; it is const, so no copy can change it for the
  // others.
  error.source_ = std::make_shared<const VendorError>(std::move(source));
  return error;
}

// Follows the sources until it reaches an error that is not a wrapper, however many are nested;
// for an unwrapped error that is the error itself. The reference points into this error or its
// sources and must not outlive them.
const VendorError& VendorError::innermost() const {
  const VendorError* error = this;
  while (error->kind_ == Kind::OrderDiscovery) error = error->source_.get();
  return *error;
}

std::string VendorError::message() const {
  // The template is known only at run time because it may be a translation, hence fmt::runtime
  // below. Arguments are passed by name, so a translation can place them in any order. A
  // placeholder name that is not passed makes fmt throw.
  const std::string_view text = platform::tr(kind_text(kind_).message);
  switch (kind_) {
    case Kind::HttpStatus: {
      std::string_view phrase = platform::http_reason_phrase(status_);
      if (phrase.empty()) phrase = platform::tr(kUnknownStatusPhrase);
      // Status 404 reads "404 Not Found" within the sentence. The code is padded to three digits,
      // so 7 would be shown as 007.
      return fmt::format(fmt::runtime(text), fmt::arg("status", fmt::format("{:03} {}", status_, phrase)));
    }
    case Kind::InvalidYear:
      return fmt::format(fmt::runtime(text), fmt::arg("year", year_));
    case Kind::MalformedOrder:
      // The field name is stored untranslated and looked up here, so the whole sentence comes out
      // in one language.
      return fmt::format(fmt::runtime(text), fmt::arg("field", platform::tr(text_)));
    case Kind::OrderDiscovery:
      // The reason is the wrapped error's own full message, produced by the same method, so nested
      // wrappers print their whole chain.
      return fmt::format(fmt::runtime(text), fmt::arg("order", text_), fmt::arg("link", url_),
                         fmt::arg("reason", source_->message()));
    default:
      return std::string(text);
  }
}

bool operator==(const VendorError& a, const VendorError& b) {
  if (a.kind_ != b.kind_ || a.status_ != b.status_ || a.year_ != b.year_ || a.text_ != b.text_ || a.url_ != b.url_) {
    return false;
  }
  // Reached when at least one side wraps nothing: two empty sources are equal, and an empty one
  // never equals a present one. Otherwise the wrapped errors are compared by content, so two
  // errors built separately can still be equal.
  if (!a.source_ || !b.source_) return a.source_ == b.source_;
  return *a.source_ == *b.source_;
}

// A timeout while reading an order's page is logged as vendor_timeout, the code of the wrapped
// error, because the wrapper's own code is empty.
std::string_view VendorError::log_code() const {
  if (kind_ == Kind::OrderDiscovery) return source().log_code();
  return kind_text(kind_).log_code;
}

// An order discovery error caused by HTTP 503 gives 503 here; a cause of another kind gives
// nothing, so a default status is not logged as if the server had sent it.
std::optional<std::uint16_t> VendorError::logged_http_status() const {
  const VendorError& last = innermost();
  if (last.kind() == Kind::HttpStatus) return last.status();
  return std::nullopt;
}

// The kind is checked first because text_ means something else for other kinds. An empty reason
// counts as none.
std::optional<std::string> VendorError::logged_reason() const {
  const VendorError& last = innermost();
  if (last.kind() != Kind::ClientInitialization || last.reason().empty()) return std::nullopt;
  return last.reason();
}

// Reads this error and not the innermost one, since the number is stored on the wrapper. It passes
// through safe_context before it is handed to the log.
std::optional<std::string> VendorError::logged_order_number() const {
  if (kind_ != Kind::OrderDiscovery) return std::nullopt;
  return logging::safe_context(order_number());
}

}  // namespace quorvane_downloader
