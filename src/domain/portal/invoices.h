#pragma once

// Order detail pages and invoice links: the invoice buttons of a page, the
// download URL of an invoice, and the rule that decides whether a download's
// file name may be trusted. All of it is pure: the request for a detail page,
// VendorClient::discover_order_invoices, lives with the session, and which
// portal URLs are trusted is decided in portal/links.h.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/date.h"
#include "platform/html.h"
#include "platform/http.h"
#include "platform/url.h"
#include "portal/error.h"
#include "invoice.h"
#include "portal/links.h"
#include "portal/orders.h"

namespace quorvane_downloader {

inline constexpr std::string_view kOrderKey = "nId";
inline constexpr std::string_view kInvoiceFilenamePrefix = "Rechnung_";
inline constexpr std::string_view kInvoiceFilenameSuffix = ".pdf";
// Order numbers inside portal error messages are cut to this many characters.
inline constexpr std::size_t kMaxDiagnosticOrderNumberCharacters = 80;

// Why no invoice number could be taken from a download's headers; the download
// then falls back to a name made from the invoice id.
enum class InvoiceFilenameIssue {
  Missing,
  ConflictingHeaders,
  MalformedHeader,
  ConflictingFilenames,
  UnsupportedExtendedFilename,
  UnsafeFilename,
  UnrecognizedFormat,
  TooLong,
};
// The reason as the fallback warning words it ("the response did not include a
// filename"), in English: the log takes it so, the terminal looks it up.
std::string_view message(InvoiceFilenameIssue issue);

// The final invoices of a decoded detail page, in page order, duplicates kept; an
// empty list when the page shows only a preliminary invoice. Fails with
// UnexpectedResponse (not logged in), MissingInvoiceAction, UnrecognizedInvoiceAction,
// MalformedInvoiceAction or UnsupportedInvoiceSessionArgument.
std::expected<std::vector<Invoice>, VendorError> parse_invoice_page(std::string_view html,
                                                                   const platform::Url& base_url, Date order_date);
std::expected<std::vector<Invoice>, VendorError> parse_invoice_page(const platform::html::Document& document,
                                                                   const platform::Url& base_url, Date order_date);

// The invoice id of a button script of the exact form showRechnung('<id>', '').
// Fails with UnrecognizedInvoiceAction, MalformedInvoiceAction or
// UnsupportedInvoiceSessionArgument.
std::expected<std::string, VendorError> parse_invoice_onclick(std::string_view script);

// `text` must start with an apostrophe; the literal runs to the next one.
// Returns the literal and what follows its closing apostrophe, or MalformedInvoiceAction.
std::expected<std::pair<std::string_view, std::string_view>, VendorError> parse_single_quoted_literal(
    std::string_view text);

// The download URL of an invoice id on the portal origin: path /auftrag_rechnung.htm,
// the one query pair j=<id> form-encoded. MalformedInvoiceAction for an empty id or
// one with a control character or a backslash.
std::expected<platform::Url, VendorError> invoice_url(const platform::Url& base_url, std::string_view id);

// The invoice's id gives a download URL and its download URL is safe for that id.
bool is_safe_invoice_url(const Invoice& invoice, const platform::Url& base_url);

// The invoice number of Content-Disposition "attachment; filename=Rechnung_<n>.pdf",
// or why there is none usable.
std::expected<std::string, InvoiceFilenameIssue> invoice_number_from_headers(
    const std::vector<platform::HttpHeader>& headers);

// Wraps `error` as OrderDiscovery with the order's diagnostic number and a
// detail URL that keeps only the nId pair, so that no session parameter of the
// real URL reaches a message or the log.
VendorError order_discovery_error(const Order& order, const platform::Url& base_url, VendorError error);

// Control characters replaced by U+FFFD; more than 80 characters cut to 80 and "…".
std::string diagnostic_order_number(std::string_view order_number);

}  // namespace quorvane_downloader
