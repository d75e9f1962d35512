/*
 * Checks the sentences VendorError::message() builds, the reason phrases behind its HTTP errors,
 * and how an order discovery error wraps its cause. Two tests walk tables of an error or status
 * and its full expected text; the third builds two nested layers by hand and looks through them
 * with innermost(), source() and comparison.
 */
#include "vendor/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane_downloader {
namespace {

using Kind = VendorError::Kind;

// The text is compared whole, so punctuation and inserted values count as well.
struct MessageCase {
  VendorError error;
  std::string message;
};

// Every variant once, so a changed or missing sentence shows up here.
std::vector<MessageCase> message_cases() {
  // Kinds without data use the constructor directly. Those that carry a status, a year, a field
  // name or a nested cause are made by their named functions.
  return {
      {VendorError(Kind::ClientInitialization), "Could not initialize the connection to Quorvane."},
      {VendorError(Kind::CredentialsRejected), "The customer number/email or password was rejected."},
      {VendorError(Kind::UnexpectedResponse), "Quorvane returned an unrecognized page."},
      {VendorError::http_status(404), "Quorvane returned HTTP 404 Not Found."},
      {VendorError(Kind::Timeout), "The connection to Quorvane timed out."},
      {VendorError(Kind::Network), "Could not connect to Quorvane or read its response."},
      {VendorError(Kind::UnsupportedRedirect), "Quorvane returned an unsupported redirect."},
      {VendorError(Kind::InvalidDateRange), "The requested order date range is invalid."},
      {VendorError::invalid_year(-42), "The requested calendar year -42 is invalid."},
      {VendorError::malformed_order("detail link"), "An order is missing or has an invalid detail link."},
      {VendorError(Kind::UnexpectedOrderSequence), "The order overview is not sorted newest first."},
      {VendorError(Kind::UnsafeOrderLink), "Quorvane returned an unsafe order overview link."},
      {VendorError(Kind::PaginationLoop), "Quorvane returned a repeating order overview link."},
      {VendorError(Kind::MissingInvoiceAction),
       "The order detail page does not contain a recognized invoice action."},
      {VendorError(Kind::UnrecognizedInvoiceAction), "The order detail page contains an unrecognized invoice action."},
      {VendorError(Kind::MalformedInvoiceAction), "The order detail page contains a malformed invoice action."},
      {VendorError::order_discovery("A-17", "https://portal.example/konto_tracking_detail.htm?id=17",
                                    VendorError::http_status(500)),
       "Could not discover invoices for order A-17 (https://portal.example/konto_tracking_detail.htm?id=17): "
       "Quorvane returned HTTP 500 Internal Server Error."},
      {VendorError(Kind::UnsupportedInvoiceSessionArgument),
       "The invoice action contains an unsupported session argument."},
      {VendorError(Kind::UnsafeInvoiceLink), "The invoice download URL is unsafe or malformed."},
      {VendorError(Kind::UnexpectedInvoiceContentType), "Quorvane returned an unexpected invoice content type."},
  };
}

TEST(VendorErrorTest, EveryVariantHasItsSentence) {
  for (const MessageCase& c : message_cases()) {
    // The kind is printed as a number to tell which row failed.
    EXPECT_EQ(c.error.message(), c.message) << "variant " << static_cast<int>(c.error.kind());
  }
}

TEST(VendorErrorTest, HttpStatusUsesRegistryPhraseOrUnknownMarker) {
  struct Case {
    std::uint16_t status;
    std::string message;
  };
  // These rows cover phrases of the current registry: 413 is "Content Too Large", not the older
  // "Payload Too Large".
  const Case cases[] = {
      {204, "Quorvane returned HTTP 204 No Content."},
      {301, "Quorvane returned HTTP 301 Moved Permanently."},
      {413, "Quorvane returned HTTP 413 Content Too Large."},
      {429, "Quorvane returned HTTP 429 Too Many Requests."},
      {503, "Quorvane returned HTTP 503 Service Unavailable."},
      {511, "Quorvane returned HTTP 511 Network Authentication Required."},
      // Registered only as unused, or not registered at all.
      {306, "Quorvane returned HTTP 306 <unknown status code>."},
      {418, "Quorvane returned HTTP 418 <unknown status code>."},
      {299, "Quorvane returned HTTP 299 <unknown status code>."},
      {599, "Quorvane returned HTTP 599 <unknown status code>."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VendorError::http_status(c.status).message(), c.message);
  }
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  // An unknown status gives an empty phrase here; the "<unknown status code>" marker appears in
  // message().
  EXPECT_TRUE(http_reason_phrase(509).empty());
}

TEST(VendorErrorTest, NestedOrderDiscoveryKeepsEveryLayerAndFindsInnermost) {
  // Three levels in total: order 1 wraps order 2, which wraps the timeout.
  const VendorError inner = VendorError::order_discovery("2", "u2", VendorError(Kind::Timeout));
  const VendorError outer = VendorError::order_discovery("1", "u1", inner);
  // Each order layer puts its prefix before the message of its cause, so the text reads from the
  // outside in and ends with the timeout's sentence.
  EXPECT_EQ(outer.message(),
            "Could not discover invoices for order 1 (u1): Could not discover invoices for order 2 (u2): "
            "The connection to Quorvane timed out.");
  // innermost() goes down both layers to the timeout, while source() goes down one and gives order
  // 2.
  EXPECT_EQ(outer.innermost(), VendorError(Kind::Timeout));
  EXPECT_EQ(outer.source(), inner);
  // Number and link are equal here, so the difference must come from the nested cause: comparison
  // looks inside it. The next check shows the same for the status.
  EXPECT_NE(outer, VendorError::order_discovery("1", "u1", VendorError(Kind::Network)));
  EXPECT_NE(VendorError::http_status(500), VendorError::http_status(502));
}

}  // namespace
}  // namespace quorvane_downloader
