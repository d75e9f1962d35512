/*
 * Checks the text a VendorError shows the user and the fields it hands to the log. One table of
 * errors and sentences, message_cases(), feeds both the message test and the log code test, which
 * pairs its rows by position with a list of codes. The other tests take wrapped order errors
 * apart: the message names every layer, the log code and HTTP status come from the innermost
 * error, and the logged order number comes from the outermost. The last test covers
 * logging::safe_context, which shortens a text and replaces its control characters.
 */
#include "portal/error.h"

#include <gtest/gtest.h>

#include "logging.h"
#include "platform/http_status.h"

#include <string>
#include <vector>

namespace quorvane_downloader {
namespace {

using Kind = VendorError::Kind;

struct MessageCase {
  VendorError error;
  std::string message;
};

// Every variant once, so a changed or missing sentence shows up here.
std::vector<MessageCase> message_cases() {
  // Variants without data are built from a Kind alone; the others go through a factory that takes
  // the data shown in the sentence, such as -42 for the calendar year. The log code test depends
  // on the order of these rows.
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
    EXPECT_EQ(c.error.message(), c.message) << "variant " << static_cast<int>(c.error.kind());
  }
}

TEST(VendorErrorTest, HttpStatusUsesRegistryPhraseOrUnknownMarker) {
  struct Case {
    std::uint16_t status;
    std::string message;
  };
  // A code without a phrase still gives a full sentence. Nothing is derived from the hundreds
  // digit: 299 lies in the success range and shows the marker all the same.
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
  // For 509 the lookup gives an empty phrase and not the marker, so code that prints a phrase
  // directly has to handle the empty case itself.
  EXPECT_EQ(platform::http_reason_phrase(404), "Not Found");
  EXPECT_TRUE(platform::http_reason_phrase(509).empty());
}

TEST(VendorErrorTest, NestedOrderDiscoveryKeepsEveryLayerAndFindsInnermost) {
  // Order 1 wraps order 2, which wraps a timeout. source() goes down one layer and gives the order
  // 2 error, while innermost() follows the chain to its end and gives the timeout.
  const VendorError inner = VendorError::order_discovery("2", "u2", VendorError(Kind::Timeout));
  const VendorError outer = VendorError::order_discovery("1", "u1", inner);
  EXPECT_EQ(outer.message(),
            "Could not discover invoices for order 1 (u1): Could not discover invoices for order 2 (u2): "
            "The connection to Quorvane timed out.");
  EXPECT_EQ(outer.innermost(), VendorError(Kind::Timeout));
  EXPECT_EQ(outer.source(), inner);
  // Equality takes in the wrapped error and the status code, not just the kind: this pair shares
  // its kind, order number and link and still differs.
  EXPECT_NE(outer, VendorError::order_discovery("1", "u1", VendorError(Kind::Network)));
  EXPECT_NE(VendorError::http_status(500), VendorError::http_status(502));
}

TEST(VendorErrorLogFieldsTest, CodesFollowTheVariantAndLookThroughOrderDiscovery) {
  // Entry i is the code for row i of message_cases(), so the two lists must be changed together.
  const std::string_view codes[] = {
      "vendor_client_initialization", "credentials_rejected", "unexpected_vendor_response", "vendor_http_status",
      "vendor_timeout", "vendor_network", "vendor_redirect", "invalid_date_range", "invalid_year",
      "malformed_order", "unexpected_order_sequence", "unsafe_order_link", "pagination_loop",
      "missing_invoice_action", "unrecognized_invoice_action", "malformed_invoice_action",
      "vendor_http_status",  // the OrderDiscovery case below wraps an HttpStatus
      "unsupported_invoice_session_argument", "unsafe_invoice_link", "unexpected_invoice_content_type",
  };
  const std::vector<MessageCase> cases = message_cases();
  // Has to be an ASSERT: the loop runs over the cases and indexes codes with the same i, so a
  // longer case list would read past the end of the array.
  ASSERT_EQ(cases.size(), std::size(codes));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].error.log_code(), codes[i]) << "variant " << i;
  }
  const VendorError twice_wrapped = VendorError::order_discovery(
      "1", "u1", VendorError::order_discovery("2", "u2", VendorError(Kind::MissingInvoiceAction)));
  EXPECT_EQ(twice_wrapped.log_code(), "missing_invoice_action");
}

TEST(VendorErrorLogFieldsTest, HttpStatusAndOrderNumberDerivation) {
  // The tab turns into U+FFFD in the logged number. The expected text writes that character as its
  // three UTF-8 bytes and starts a new literal before the 1, since a hex escape would take the 1
  // as a further digit.
  const VendorError wrapped_503 = VendorError::order_discovery("A\t1", "u", VendorError::http_status(503));
  const VendorError nested = VendorError::order_discovery("outer", "u", wrapped_503);
  EXPECT_EQ(VendorError::http_status(404).logged_http_status(), 404);
  EXPECT_EQ(wrapped_503.logged_http_status(), 503);
  EXPECT_EQ(nested.logged_http_status(), 503);
  EXPECT_EQ(VendorError(Kind::Timeout).logged_http_status(), std::nullopt);
  EXPECT_EQ(VendorError::order_discovery("1", "u", VendorError(Kind::Network)).logged_http_status(),
            std::nullopt);

  // Only the outermost order number names the order the user asked about.
  EXPECT_EQ(wrapped_503.logged_order_number(), "A\xEF\xBF\xBD" "1");
  // Status and number are taken from opposite ends of the same chain: nested logs 503 from the
  // innermost error but "outer" from the outermost.
  EXPECT_EQ(nested.logged_order_number(), "outer");
  EXPECT_EQ(VendorError::http_status(503).logged_order_number(), std::nullopt);
  EXPECT_EQ(VendorError::order_discovery(std::string(130, '9'), "u", VendorError(Kind::Network)).logged_order_number(),
            std::string(120, '9') + "\u2026");
}

TEST(VendorErrorLogFieldsTest, OnlyAClientInitializationCarriesAReason) {
  // The reason counts for equality, so this error differs from a plain ClientInitialization
  // although both give the same message. The text passed to malformed_order is no reason: it goes
  // into the message.
  const VendorError initialization = VendorError::client_initialization("curl made no handle");
  EXPECT_EQ(initialization.kind(), Kind::ClientInitialization);
  // The reason is the log's, never the user's.
  EXPECT_EQ(initialization.message(), "Could not initialize the connection to Quorvane.");
  EXPECT_EQ(initialization.log_code(), "vendor_client_initialization");
  EXPECT_EQ(initialization.logged_reason(), "curl made no handle");
  EXPECT_NE(initialization, VendorError(Kind::ClientInitialization));
  EXPECT_EQ(VendorError(Kind::ClientInitialization).logged_reason(), std::nullopt);
  EXPECT_EQ(VendorError(Kind::Network).logged_reason(), std::nullopt);
  EXPECT_EQ(VendorError::malformed_order("order date").logged_reason(), std::nullopt);
}

TEST(SafeContextTest, ShortensToCharactersAndReplacesControls) {
  const std::string umlauts_120 = [] {
    std::string text;
    for (int i = 0; i < 120; ++i) text += "\u00E4";
    return text;
  }();
  // The limit is 120 characters and the ellipsis comes on top, so 121 characters give 120 plus the
  // ellipsis. Controls are replaced one for one, DEL and U+009F included, while U+00A0 stays. The
  // NUL row passes a length of 4, as a string built from the literal alone would end at the NUL.
  const struct {
    std::string input;
    std::string output;
  } cases[] = {
      {"", ""},
      {std::string(120, 'x'), std::string(120, 'x')},
      {std::string(121, 'x'), std::string(120, 'x') + "\u2026"},
      // Counted in characters, not bytes: 120 two-byte characters fit.
      {umlauts_120, umlauts_120},
      {umlauts_120 + "y", umlauts_120 + "\u2026"},
      {"a\tb\nc\x7f\xC2\x9F\xC2\xA0", "a\uFFFDb\uFFFDc\uFFFD\uFFFD\u00A0"},
      {std::string("nul\0", 4), "nul\uFFFD"},
      // A control character beyond the cut is dropped with the rest.
      {std::string(120, 'x') + "\x01", std::string(120, 'x') + "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::safe_context(c.input), c.output) << c.input;
  }
}

}  // namespace
}  // namespace quorvane_downloader
