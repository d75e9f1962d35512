/*
 * Checks how an invoice number is read from a download's Content-Disposition header, and how
 * invoice and detail URLs are built and vetted. The header side yields either the number or an
 * InvoiceFilenameIssue, which message() turns into text. On the URL side, invoice_url builds an
 * address from a base and an id, and the is_safe functions judge an address against the portal's
 * origin, with the download check also comparing the id. Many tests are tables of inputs whose
 * failure output names the row, and most URL tests share kBase as the portal.
 */
#include "vendor/invoices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvane_downloader {
namespace {

using namespace std::chrono;
using platform::HttpHeader;
using platform::Url;

// A text that doesn't parse fails the running test and yields a placeholder URL, so the caller
// still gets a value. The argument of value_or is evaluated on every call, not just on failure, so
// the placeholder itself must always parse.
Url parse(const std::string& text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(*Url::parse("https://invalid.example/"));
}

// No port is written, so the origin has the https default, 443: an explicit :443 matches it, while
// :444 or :8443 does not.
const Url kBase = parse("https://portal.example/");
constexpr Date kOrderDate = year{2024} / March / 5;

// ---------------------------------------------------------------------------
// Filename issues

TEST(InvoiceFilenameIssueTest, MessagesAreTheFallbackReasons) {
  // The texts are compared word for word, so rewording a message means changing it here as well.
  EXPECT_EQ(message(InvoiceFilenameIssue::Missing), "the response did not include a filename");
  EXPECT_EQ(message(InvoiceFilenameIssue::ConflictingHeaders), "the response included conflicting filename headers");
  EXPECT_EQ(message(InvoiceFilenameIssue::MalformedHeader), "the response filename header was malformed");
  EXPECT_EQ(message(InvoiceFilenameIssue::ConflictingFilenames), "the response included conflicting filenames");
  EXPECT_EQ(message(InvoiceFilenameIssue::UnsupportedExtendedFilename),
            "the response used an unsupported extended filename");
  EXPECT_EQ(message(InvoiceFilenameIssue::UnsafeFilename), "the response filename was unsafe");
  EXPECT_EQ(message(InvoiceFilenameIssue::UnrecognizedFormat), "the response filename format was unrecognized");
  EXPECT_EQ(message(InvoiceFilenameIssue::TooLong), "the response filename was too long");
}

// ---------------------------------------------------------------------------
// Invoice number from the download's headers

// "Rechnung_" + a number of `number_bytes` bytes + ".pdf".
std::string invoice_filename(std::size_t number_bytes) {
  // The fixed parts add 13 bytes, 9 for the prefix and 4 for the suffix, so 240 gives a name of
  // 253 bytes. `number_bytes` must be at least 3 for a digit to stand before the hyphen; below 2
  // the unsigned subtraction would wrap around.
  return "Rechnung_" + std::string(number_bytes - 2, '1') + "-1" + ".pdf";
}

// Several rows break more than one rule and so pin down which issue wins. An extended filename is
// reported even after a valid plain one, and a second filename counts as a conflict even when it
// is empty, though an empty value alone is malformed. A 256-byte name ending in a slash is too
// long rather than unsafe.
TEST(InvoiceNumberFromHeadersTest, ReadsTheNumberOrNamesTheIssue) {
  using Issue = InvoiceFilenameIssue;
  struct Case {
    const char* what;
    std::string value;
    // Holds the number or the issue, so one comparison checks both that the outcome is of the
    // right sort and that its content matches.
    std::expected<std::string, Issue> expected;
  };
  // In these literals `\\` is a single backslash: inside a quoted value it makes the header
  // malformed, but unquoted it makes the filename unsafe. The length rows show a tighter limit for
  // names of the invoice form: 240 + 13 = 253 bytes pass and 241 + 13 = 254 are too long, while
  // 254 letters `a` are merely unrecognized.
  const std::vector<Case> cases = {
      {"quoted", "attachment; filename=\"Rechnung_12345-1.pdf\"", "12345-1"},
      {"unquoted", "attachment; filename=Rechnung_12345-1.pdf", "12345-1"},
      {"type and name in capitals", "ATTACHMENT; FILENAME=\"Rechnung_12345-1.pdf\"", "12345-1"},
      {"inline, no space after the semicolon", "inline;filename=Rechnung_7-12.pdf", "7-12"},
      {"spaces around name and value", "attachment ;  filename =  \"Rechnung_1-2.pdf\"  ", "1-2"},
      {"trailing semicolon", "attachment; filename=\"Rechnung_12345-1.pdf\";", std::unexpected(Issue::MalformedHeader)},
      {"extra parameter", "attachment; filename=\"Rechnung_12345-1.pdf\"; size=123",
       std::unexpected(Issue::MalformedHeader)},
      {"extended filename", "attachment; filename*=UTF-8''Rechnung_12345-1.pdf",
       std::unexpected(Issue::UnsupportedExtendedFilename)},
      {"extended filename after a plain one", "attachment; filename=Rechnung_1-1.pdf; FILENAME*=UTF-8''x.pdf",
       std::unexpected(Issue::UnsupportedExtendedFilename)},
      {"two filename parameters", "attachment; filename=Rechnung_1-1.pdf; filename=Rechnung_1-1.pdf",
       std::unexpected(Issue::ConflictingFilenames)},
      {"second filename empty", "attachment; filename=Rechnung_1-1.pdf; filename=",
       std::unexpected(Issue::ConflictingFilenames)},
      {"type only", "attachment", std::unexpected(Issue::MalformedHeader)},
      {"unknown type", "form-data; filename=Rechnung_1-1.pdf", std::unexpected(Issue::MalformedHeader)},
      {"parameter without =", "attachment; filename", std::unexpected(Issue::MalformedHeader)},
      {"no filename parameter", "attachment; name=x", std::unexpected(Issue::MalformedHeader)},
      {"empty value", "attachment; filename=", std::unexpected(Issue::MalformedHeader)},
      {"lone double quote", "attachment; filename=\"", std::unexpected(Issue::MalformedHeader)},
      {"unterminated quote", "attachment; filename=\"Rechnung_1-1.pdf", std::unexpected(Issue::MalformedHeader)},
      {"quote inside quotes", "attachment; filename=\"Rech\"nung_1-1.pdf\"", std::unexpected(Issue::MalformedHeader)},
      {"backslash inside quotes", "attachment; filename=\"Rechnung_1\\-1.pdf\"",
       std::unexpected(Issue::MalformedHeader)},
      {"quote inside unquoted", "attachment; filename=Rechnung_1-1.pdf\"", std::unexpected(Issue::MalformedHeader)},
      {"tab byte", "attachment;\tfilename=Rechnung_1-1.pdf", std::unexpected(Issue::MalformedHeader)},
      {"non-ASCII byte", "attachment; filename=Rechnung_1-1\xC3\xA4.pdf", std::unexpected(Issue::MalformedHeader)},
      {"lower-case prefix", "attachment; filename=rechnung_12345-1.pdf", std::unexpected(Issue::UnrecognizedFormat)},
      {"upper-case suffix", "attachment; filename=Rechnung_12345-1.PDF", std::unexpected(Issue::UnrecognizedFormat)},
      {"empty number", "attachment; filename=Rechnung_.pdf", std::unexpected(Issue::UnrecognizedFormat)},
      {"number without hyphen", "attachment; filename=Rechnung_12345.pdf", std::unexpected(Issue::UnrecognizedFormat)},
      {"another name", "attachment; filename=invoice.pdf", std::unexpected(Issue::UnrecognizedFormat)},
      {"slash", "attachment; filename=\"Rechnung_1/1-1.pdf\"", std::unexpected(Issue::UnsafeFilename)},
      {"backslash unquoted", "attachment; filename=Rechnung_1\\1-1.pdf", std::unexpected(Issue::UnsafeFilename)},
      {"dot dot", "attachment; filename=\"..\"", std::unexpected(Issue::UnsafeFilename)},
      {"256 bytes, even with a slash", "attachment; filename=" + std::string(255, 'a') + "/",
       std::unexpected(Issue::TooLong)},
      {"256-byte invoice name", "attachment; filename=" + invoice_filename(243), std::unexpected(Issue::TooLong)},
      {"254-byte invoice name", "attachment; filename=" + invoice_filename(241), std::unexpected(Issue::TooLong)},
      {"254-byte other name", "attachment; filename=" + std::string(254, 'a'),
       std::unexpected(Issue::UnrecognizedFormat)},
      {"253-byte invoice name", "attachment; filename=" + invoice_filename(240),
       std::string(238, '1') + "-1"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every failing row by its
  // `what`.
  for (const auto& c : cases) {
    EXPECT_EQ(invoice_number_from_headers({{"Content-Disposition", c.value}}), c.expected) << c.what;
  }
}

TEST(InvoiceNumberFromHeadersTest, CountsContentDispositionHeadersByAnyCase) {
  const HttpHeader good{"content-disposition", "attachment; filename=Rechnung_12345-1.pdf"};
  const HttpHeader type{"Content-Type", "application/pdf"};
  EXPECT_EQ(invoice_number_from_headers({type, good}), "12345-1");
  // Other headers don't count: a response with just a Content-Type is as much without a filename
  // as one with no headers.
  EXPECT_EQ(invoice_number_from_headers({type}), std::unexpected(InvoiceFilenameIssue::Missing));
  EXPECT_EQ(invoice_number_from_headers({}), std::unexpected(InvoiceFilenameIssue::Missing));
  // Two headers conflict even when they agree.
  EXPECT_EQ(invoice_number_from_headers({good, type, {"CONTENT-DISPOSITION", good.value}}),
            std::unexpected(InvoiceFilenameIssue::ConflictingHeaders));
}

TEST(InvoiceNumberTest, IsDigitsHyphenDigits) {
  // Neither a leading zero nor a zero value is refused; the rule is about form alone.
  for (const char* good : {"12345-1", "0-0", "1-23456789"}) EXPECT_TRUE(is_recognized_invoice_number(good)) << good;
  // The whole text must match, so a space at either end or a second hyphen fails. The entry that
  // looks like 1-2 has an en dash, not the ASCII hyphen.
  for (const char* bad : {"", "12345", "-1", "12345-", "1-2-3", "12a-3", "12-3a", " 1-2", "1-2 ", "1–2", "-"}) {
    EXPECT_FALSE(is_recognized_invoice_number(bad)) << bad;
  }
}

// ---------------------------------------------------------------------------
// Invoice and detail URLs

TEST(InvoiceUrlTest, BuildsTheDownloadUrlOnThePortalOrigin) {
  // The base URL's own path, query and fragment do not leak into the download URL.
  const Url base = parse("https://portal.example:8443/shop/index.htm?x=1#top");
  // The port stays because it is part of the origin; /shop/index.htm gives way to the download
  // path.
  auto url = invoice_url(base, "12345-1");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://portal.example:8443/auftrag_rechnung.htm?j=12345-1");
}

TEST(InvoiceUrlTest, FormEncodesTheIdAndComparesItDecoded) {
  // Each awkward character would change the query if left bare: `&j=2` would start a second `j`
  // parameter and `+` would decode to a space. Encoded, the space becomes `+`, the plus sign
  // `%2B`, and `ä` its two UTF-8 bytes, `%C3%A4`.
  const std::string id = "R 1&j=2/ä+";
  auto url = invoice_url(kBase, id);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://portal.example/auftrag_rechnung.htm?j=R+1%26j%3D2%2F%C3%A4%2B");
  EXPECT_TRUE(is_safe_invoice_download_url(*url, id, kBase));
  // "R 1" is what `j` would hold if the id were cut at its ampersand, so a comparison on that part
  // alone would wrongly pass.
  EXPECT_FALSE(is_safe_invoice_download_url(*url, "R 1", kBase));
}

TEST(InvoiceUrlTest, RefusesIdsThatCannotBeInvoiceIds) {
  // Refused are the empty id, a backslash and control characters: newline, DEL, U+0085 (the bytes
  // C2 85) and NUL. The NUL is built by count because a string made from the literal "\0" would be
  // empty.
  for (const std::string& bad : {std::string(), std::string("1\\2"), std::string("1\n2"), std::string("1\x7F"),
                                std::string("1\xC2\x85"), std::string(1, '\0')}) {
    auto url = invoice_url(kBase, bad);
    ASSERT_FALSE(url.has_value()) << bad;
    EXPECT_EQ(url.error().kind(), VendorError::Kind::MalformedInvoiceAction);
  }
  // U+00A0 is not a control character.
  EXPECT_TRUE(invoice_url(kBase, "1\xC2\xA0").has_value());
}

TEST(InvoiceUrlTest, UnsafeDownloadUrls) {
  const std::string id = "12345-1";
  EXPECT_TRUE(is_safe_invoice_download_url(parse("https://portal.example/auftrag_rechnung.htm?j=12345-1"), id, kBase));
  // The default port written out is the same origin.
  EXPECT_TRUE(
      is_safe_invoice_download_url(parse("https://portal.example:443/auftrag_rechnung.htm?j=12345-1"), id, kBase));
  // Every entry alters one part of the accepted URL. The query must be exactly one `j` pair, so
  // even a repeated `j` with the right value fails, and a bare `#` counts as a fragment although
  // nothing follows it. Path and parameter name are compared with case.
  for (const char* unsafe : {
           "https://portal.example/auftrag_rechnung.htm?j=12345-1&x=2",
           "https://portal.example/auftrag_rechnung.htm?j=12345-1&j=12345-1",
           "https://portal.example/auftrag_rechnung.htm?j=12345-1#x",
           "https://portal.example/auftrag_rechnung.htm?j=12345-1#",
           "https://user@portal.example/auftrag_rechnung.htm?j=12345-1",
           "https://:secret@portal.example/auftrag_rechnung.htm?j=12345-1",
           "https://portal.example:8443/auftrag_rechnung.htm?j=12345-1",
           "http://portal.example/auftrag_rechnung.htm?j=12345-1",
           "https://other.example/auftrag_rechnung.htm?j=12345-1",
           "https://portal.example/auftrag_rechnung.htm/?j=12345-1",
           "https://portal.example/AUFTRAG_RECHNUNG.htm?j=12345-1",
           "https://portal.example/konto_tracking_detail.htm?j=12345-1",
           "https://portal.example/auftrag_rechnung.htm?J=12345-1",
           "https://portal.example/auftrag_rechnung.htm?j=12345-2",
           "https://portal.example/auftrag_rechnung.htm",
       }) {
    EXPECT_FALSE(is_safe_invoice_download_url(parse(unsafe), id, kBase)) << unsafe;
  }
}

TEST(InvoiceUrlTest, SafeInvoiceNeedsAValidIdAndItsOwnUrl) {
  const Invoice good{"12345-1", *invoice_url(kBase, "12345-1"), kOrderDate};
  EXPECT_TRUE(is_safe_invoice_url(good, kBase));
  // The invoice is unchanged, but its URL lies on another origin than the base given here.
  EXPECT_FALSE(is_safe_invoice_url(good, parse("https://other.example/")));
  Invoice other_id = good;
  // Only the id changes; the copied URL still carries j=12345-1, so the two no longer belong
  // together.
  other_id.id = "12345-2";
  EXPECT_FALSE(is_safe_invoice_url(other_id, kBase));
  // A URL that would match the id still cannot make an invalid id safe.
  const Invoice backslash{"1\\2", parse("https://portal.example/auftrag_rechnung.htm?j=1%5C2"), kOrderDate};
  // `%5C` decodes to the backslash in the id, so URL and id agree and only the check of the id
  // itself can refuse this invoice.
  EXPECT_FALSE(is_safe_invoice_url(backslash, kBase));
}

TEST(DetailUrlTest, StaysOnTheDetailPathOfThePortalOrigin) {
  // Unlike a download URL, a detail URL may carry further parameters or no query at all; its
  // origin and path are what bind it.
  for (const char* safe : {"https://portal.example/konto_tracking_detail.htm?nId=4711",
                           "https://portal.example/konto_tracking_detail.htm?nId=4711&sid=abc",
                           "https://portal.example/konto_tracking_detail.htm"}) {
    EXPECT_TRUE(is_safe_detail_url(parse(safe), kBase)) << safe;
  }
  // The query is the same `nId=4711` throughout, so each refusal comes from another part:
  // fragment, user name, scheme, port, host or path. The last entry ends in the right file name,
  // which shows that the path must match from its start.
  for (const char* unsafe : {"https://portal.example/konto_tracking_detail.htm?nId=4711#top",
                             "https://me@portal.example/konto_tracking_detail.htm?nId=4711",
                             "http://portal.example/konto_tracking_detail.htm?nId=4711",
                             "https://portal.example:444/konto_tracking_detail.htm?nId=4711",
                             "https://evil.example/konto_tracking_detail.htm?nId=4711",
                             "https://portal.example/konto_tracking.htm?nId=4711",
                             "https://portal.example/x/konto_tracking_detail.htm?nId=4711"}) {
    EXPECT_FALSE(is_safe_detail_url(parse(unsafe), kBase)) << unsafe;
  }
}

}  // namespace
}  // namespace quorvane_downloader
