/*
 * Checks how the invoices of an order are found and how failures are reported. A detail page goes
 * through parse_invoice_page, which picks out the invoice buttons, takes each id from the onclick
 * script and gives each final invoice a download URL on the portal's origin. The script rules, the
 * URL rules and the reading of an invoice number from download headers are also tested on their
 * own. The page tests build small HTML pages from shared button helpers and compare either the ids
 * or the kind of error. The last tests cover what an order error shows of the order number and
 * link.
 */
#include "portal/invoices.h"
#include "urls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvane_downloader {
namespace {

using namespace std::chrono;
using platform::HttpHeader;
using platform::Url;

using testing::parse_url;

const Url kBase = parse_url("https://portal.example/");
constexpr Date kOrderDate = year{2024} / March / 5;

// ---------------------------------------------------------------------------
// Filename issues

TEST(InvoiceFilenameIssueTest, MessagesAreTheFallbackReasons) {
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
  // The fixed parts take 13 bytes, 9 for the prefix and 4 for the suffix, so a number of 240 bytes
  // makes a name of 253, which is accepted, and 241 makes 254, which is too long. The number ends
  // in "-1" because a name without a hyphen is not recognized. number_bytes must be at least 2, as
  // the subtraction is unsigned and would wrap round.
  return "Rechnung_" + std::string(number_bytes - 2, '1') + "-1" + ".pdf";
}

TEST(InvoiceNumberFromHeadersTest, ReadsTheNumberOrNamesTheIssue) {
  using Issue = InvoiceFilenameIssue;
  struct Case {
    const char* what;
    std::string value;
    std::expected<std::string, Issue> expected;
  };
  // The rows settle which issue wins when several apply. A filename* parameter is unsupported even
  // after a plain filename, and a second filename conflicts even if it repeats the first or is
  // empty. The 256-byte row has a slash and still gives TooLong, not UnsafeFilename. At 254 bytes
  // the shape decides: a name of another form is UnrecognizedFormat, an invoice name is TooLong. A
  // backslash is MalformedHeader inside quotes but UnsafeFilename in an unquoted value.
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
  for (const auto& c : cases) {
    // Comparing two std::expected values covers both outcomes: numbers are compared with numbers,
    // issues with issues, and a number never equals an issue.
    EXPECT_EQ(invoice_number_from_headers({{"Content-Disposition", c.value}}), c.expected) << c.what;
  }
}

TEST(InvoiceNumberFromHeadersTest, CountsContentDispositionHeadersByAnyCase) {
  // The name is in lower case here and in capitals further down. Both must count as
  // Content-Disposition, or the second one would not be seen as a conflict. Content-Type does not
  // count, so a list with it alone is Missing, just like an empty list.
  const HttpHeader good{"content-disposition", "attachment; filename=Rechnung_12345-1.pdf"};
  const HttpHeader type{"Content-Type", "application/pdf"};
  EXPECT_EQ(invoice_number_from_headers({type, good}), "12345-1");
  EXPECT_EQ(invoice_number_from_headers({type}), std::unexpected(InvoiceFilenameIssue::Missing));
  EXPECT_EQ(invoice_number_from_headers({}), std::unexpected(InvoiceFilenameIssue::Missing));
  // Two headers conflict even when they agree.
  EXPECT_EQ(invoice_number_from_headers({good, type, {"CONTENT-DISPOSITION", good.value}}),
            std::unexpected(InvoiceFilenameIssue::ConflictingHeaders));
}

// ---------------------------------------------------------------------------
// Invoice URLs

TEST(InvoiceUrlTest, BuildsTheDownloadUrlOnThePortalOrigin) {
  // The base URL's own path, query and fragment do not leak into the download URL.
  const Url base = parse_url("https://portal.example:8443/shop/index.htm?x=1#top");
  // The port is part of the origin, so 8443 must survive although the rest of the base URL is
  // replaced.
  auto url = invoice_url(base, "12345-1");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://portal.example:8443/auftrag_rechnung.htm?j=12345-1");
}

TEST(InvoiceUrlTest, FormEncodesTheIdAndComparesItDecoded) {
  // Characters with a meaning in a query must be encoded: the space becomes +, a real plus %2B,
  // and ä its two UTF-8 bytes %C3%A4. An unescaped & would end the value and start a second j
  // parameter.
  const std::string id = "R 1&j=2/ä+";
  auto url = invoice_url(kBase, id);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://portal.example/auftrag_rechnung.htm?j=R+1%26j%3D2%2F%C3%A4%2B");
  EXPECT_TRUE(is_safe_invoice_download_url(*url, id, kBase));
  // The whole decoded value has to match; an id equal to only the part before the & is refused.
  EXPECT_FALSE(is_safe_invoice_download_url(*url, "R 1", kBase));
}

TEST(InvoiceUrlTest, RefusesIdsThatCannotBeInvoiceIds) {
  // U+0085 is written as its two UTF-8 bytes. The NUL id is built with a count, since a string
  // made from the literal would be empty and merely repeat the first case.
  for (const std::string& bad : {std::string(), std::string("1\\2"), std::string("1\n2"), std::string("1\x7F"),
                                std::string("1\xC2\x85"), std::string(1, '\0')}) {
    auto url = invoice_url(kBase, bad);
    ASSERT_FALSE(url.has_value()) << bad;
    EXPECT_EQ(url.error().kind(), VendorError::Kind::MalformedInvoiceAction);
  }
  // U+00A0 is not a control character.
  EXPECT_TRUE(invoice_url(kBase, "1\xC2\xA0").has_value());
}

TEST(InvoiceUrlTest, SafeInvoiceNeedsAValidIdAndItsOwnUrl) {
  const Invoice good{"12345-1", *invoice_url(kBase, "12345-1"), kOrderDate};
  EXPECT_TRUE(is_safe_invoice_url(good, kBase));
  EXPECT_FALSE(is_safe_invoice_url(good, parse_url("https://other.example/")));
  // The copy keeps the URL made for 12345-1 while its id becomes 12345-2. Each half is valid
  // alone, so this is refused only because id and URL must belong together.
  Invoice other_id = good;
  other_id.id = "12345-2";
  EXPECT_FALSE(is_safe_invoice_url(other_id, kBase));
  // A URL that would match the id still cannot make an invalid id safe.
  const Invoice backslash{"1\\2", parse_url("https://portal.example/auftrag_rechnung.htm?j=1%5C2"), kOrderDate};
  EXPECT_FALSE(is_safe_invoice_url(backslash, kBase));
}

// ---------------------------------------------------------------------------
// Button script

TEST(InvoiceOnclickTest, AcceptsOnlyTheShopsOwnCallShape) {
  using Kind = VendorError::Kind;
  struct Case {
    const char* what;
    std::string script;
    std::expected<std::string, Kind> expected;
  };
  // Another function name is UnrecognizedInvoiceAction, but showRechnungen begins with the right
  // name and goes wrong after it, so it is malformed. A filled session argument is reported even
  // if garbage follows. In the unterminated id row the literal runs to the next apostrophe and
  // gives "12345-1, "; what is left then starts with an apostrophe where a comma is needed. White
  // space between tokens is skipped, Unicode kinds included, but blanks inside the id are kept.
  const std::vector<Case> cases = {
      {"plain", "showRechnung('12345-1', '')", "12345-1"},
      {"no spaces", "showRechnung('12345-1','')", "12345-1"},
      {"white space everywhere and a semicolon", " \t\nshowRechnung ( '12345-1' ,\n'' ) ; \n", "12345-1"},
      {"no-break and ideographic spaces", "\u00A0showRechnung\u3000(\u2003'1-1'\u00A0,''\u205F)\u00A0;\u2029",
       "1-1"},
      {"id kept as written", "showRechnung(' a b&ä ', '')", " a b&ä "},
      {"double quotes inside the id", "showRechnung('a\"b', '')", "a\"b"},
      {"other function", "openInvoice('12345-1', '')", std::unexpected(Kind::UnrecognizedInvoiceAction)},
      {"function name in lower case", "showrechnung('12345-1', '')", std::unexpected(Kind::UnrecognizedInvoiceAction)},
      {"prefixed call", "window.showRechnung('12345-1', '')", std::unexpected(Kind::UnrecognizedInvoiceAction)},
      {"empty", "", std::unexpected(Kind::UnrecognizedInvoiceAction)},
      {"session argument", "showRechnung('12345-1', 'a1b2c3')",
       std::unexpected(Kind::UnsupportedInvoiceSessionArgument)},
      {"session argument, then garbage", "showRechnung('12345-1', 'x'",
       std::unexpected(Kind::UnsupportedInvoiceSessionArgument)},
      {"longer name", "showRechnungen('12345-1', '')", std::unexpected(Kind::MalformedInvoiceAction)},
      {"one argument", "showRechnung('12345-1')", std::unexpected(Kind::MalformedInvoiceAction)},
      {"three arguments", "showRechnung('12345-1', '', '')", std::unexpected(Kind::MalformedInvoiceAction)},
      {"double-quoted id", "showRechnung(\"12345-1\", '')", std::unexpected(Kind::MalformedInvoiceAction)},
      {"unquoted id", "showRechnung(12345, '')", std::unexpected(Kind::MalformedInvoiceAction)},
      {"unterminated id", "showRechnung('12345-1, '')", std::unexpected(Kind::MalformedInvoiceAction)},
      {"unterminated session", "showRechnung('12345-1', ')", std::unexpected(Kind::MalformedInvoiceAction)},
      {"empty id", "showRechnung('', '')", std::unexpected(Kind::MalformedInvoiceAction)},
      {"backslash in the id", "showRechnung('12\\'345', '')", std::unexpected(Kind::MalformedInvoiceAction)},
      {"tab in the id", "showRechnung('12\t345', '')", std::unexpected(Kind::MalformedInvoiceAction)},
      {"C1 control in the id", "showRechnung('12\u0085345', '')", std::unexpected(Kind::MalformedInvoiceAction)},
      {"no closing parenthesis", "showRechnung('12345-1', ''", std::unexpected(Kind::MalformedInvoiceAction)},
      {"two semicolons", "showRechnung('12345-1', '');;", std::unexpected(Kind::MalformedInvoiceAction)},
      {"a second statement", "showRechnung('12345-1', ''); return false;",
       std::unexpected(Kind::MalformedInvoiceAction)},
      {"something after the call", "showRechnung('12345-1', '') x", std::unexpected(Kind::MalformedInvoiceAction)},
  };
  for (const auto& c : cases) {
    auto id = parse_invoice_onclick(c.script);
    // An id is compared as a whole, a failure by its kind alone. The ASSERT must come before
    // error(), which may not be called on a std::expected that holds a value.
    if (c.expected) {
      EXPECT_EQ(id, *c.expected) << c.what;
    } else {
      ASSERT_FALSE(id.has_value()) << c.what;
      EXPECT_EQ(id.error().kind(), c.expected.error()) << c.what;
    }
  }
}

TEST(InvoiceOnclickTest, QuotedLiteralRunsToTheNextApostrophe) {
  // The result pairs the text between the apostrophes with whatever follows the closing one. A
  // backslash escapes nothing here: the literal ends at the second apostrophe, which gives a and a
  // backslash and leaves b' as the rest.
  auto literal = parse_single_quoted_literal("'a\\'b'");
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(literal->first, "a\\");
  EXPECT_EQ(literal->second, "b'");
  literal = parse_single_quoted_literal("''");
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(literal->first, "");
  EXPECT_EQ(literal->second, "");
  // The apostrophe must be the very first character. A leading space fails, so white space has to
  // be skipped before the call.
  for (const char* bad : {"", "'", "'abc", " 'a'", "\"a\""}) {
    auto result = parse_single_quoted_literal(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error().kind(), VendorError::Kind::MalformedInvoiceAction) << bad;
  }
}

// ---------------------------------------------------------------------------
// Detail page

const std::string kLoggedIn =
    "<span>Sie sind angemeldet</span><form name=\"formLogout\" method=\"post\" action=\"/\">"
    "<input type=\"hidden\" name=\"DoLogOut\" value=\"1\"><input type=\"submit\" name=\"LogOut\" value=\"Abmelden\">"
    "</form>";

// Puts the actions directly into one container, after the greeting and logout form that mark a
// logged-in page. Without that part the page is refused whatever its buttons are. Some tests
// append another container to the result; it then follows the closing html tag, and an HTML parser
// still places it in the body.
std::string detail_page(const std::string& actions, bool logged_in = true) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>" + (logged_in ? kLoggedIn : "") +
         "<div class=\"order-action-links mt-25\">" + actions + "</div></body></html>";
}

// Nothing is escaped: onclick lands in a double-quoted attribute and must not contain a double
// quote, and inside is raw markup. The classes are part of what makes an invoice button; leaving
// out mb-15 is enough for it not to count.
std::string button(const std::string& onclick, const std::string& inside) {
  return "<button type=\"button\" class=\"remove-hover-effect mb-15 p-0\" onclick=\"" + onclick + "\">" + inside +
         "</button>";
}

// The class fas is needed as well as the envelope class, while additional classes do no harm.
const std::string kFinalIcon = "<i class=\"fas fa-envelope-open-text\"></i>";
// The image matters: this element without an img inside is not taken as the preliminary icon.
const std::string kPreliminaryIcon = "<i class=\"preliminary-invoice-icon\"><img src=\"v.svg\" alt=\"\"></i>";

std::string final_button(const std::string& id) {
  return button("showRechnung('" + id + "', '')", kFinalIcon + "<span>Rechnung aufrufen</span>");
}
// This label ends in the full text of the final one, "Rechnung aufrufen", so labels have to be
// compared as a whole to keep the two kinds apart.
std::string preliminary_button(const std::string& id) {
  return button("showRechnung('" + id + "', '')", kPreliminaryIcon + "<span>vorläufige Rechnung aufrufen</span>");
}
// It has the same classes as the invoice buttons and an onclick too, so only the icon, label and
// script set it apart.
const std::string kPrintButton = button("window.print()", "<i class=\"fas fa-print\"></i><span>Auftrag drucken</span>");

std::vector<std::string> invoice_ids(const std::string& html) {
  auto invoices = parse_invoice_page(html, kBase, kOrderDate);
  // ASSERT cannot be used in a function that returns a value. The check also separates a failed
  // page from one without invoices: both return an empty list, but the failed one is recorded as a
  // test failure here.
  EXPECT_TRUE(invoices.has_value()) << (invoices ? "" : invoices.error().message());
  std::vector<std::string> ids;
  for (const auto& invoice : invoices.value_or(std::vector<Invoice>{})) ids.push_back(invoice.id);
  return ids;
}

VendorError::Kind page_error(const std::string& html) {
  auto invoices = parse_invoice_page(html, kBase, kOrderDate);
  EXPECT_FALSE(invoices.has_value());
  // If the page parses after all, the kind returned is one that no test here expects, so the
  // caller's comparison fails as well and error() is not called on a value.
  return invoices ? VendorError::Kind::ClientInitialization : invoices.error().kind();
}

using Ids = std::vector<std::string>;

TEST(InvoicePageTest, TakesFinalInvoicesInPageOrder) {
  auto invoices = parse_invoice_page(
      detail_page(final_button("12345-1") + kPrintButton + preliminary_button("V-9") + final_button("12345-2")), kBase,
      kOrderDate);
  ASSERT_TRUE(invoices.has_value());
  ASSERT_EQ(invoices->size(), 2u);
  // An invoice carries the URL built from its own id and the order date passed to the parser. The
  // extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((*invoices)[0], (Invoice{"12345-1", *invoice_url(kBase, "12345-1"), kOrderDate}));
  EXPECT_EQ((*invoices)[1], (Invoice{"12345-2", *invoice_url(kBase, "12345-2"), kOrderDate}));

  // Duplicates are for the discovery run to drop.
  EXPECT_EQ(invoice_ids(detail_page(final_button("7-1") + final_button("7-1"))), (Ids{"7-1", "7-1"}));
  // Every container counts, in document order.
  EXPECT_EQ(invoice_ids(detail_page(final_button("1-1")) +
                        "<div class=\"order-action-links mt-25\">" + final_button("1-2") + "</div>"),
            (Ids{"1-1", "1-2"}));
}

TEST(InvoicePageTest, APreliminaryInvoiceAloneIsAnOrderWithoutInvoicesYet) {
  // A recognized preliminary button makes the page a success with an empty list, while a page
  // without any invoice button is an error. A caller can thus tell an invoice still to come from a
  // page that was not understood.
  EXPECT_EQ(invoice_ids(detail_page(preliminary_button("V-1") + kPrintButton)), Ids{});
  EXPECT_EQ(page_error(detail_page(kPrintButton)), VendorError::Kind::MissingInvoiceAction);
  EXPECT_EQ(page_error(detail_page("")), VendorError::Kind::MissingInvoiceAction);
}

TEST(InvoicePageTest, RecognisesButtonsByIconAndExactLabel) {
  struct Case {
    const char* what;
    std::string button;
    std::optional<Ids> ids;  // nothing: not an invoice button, so the page has no invoice action
  };
  const std::string script = "showRechnung('1-1', '')";
  // A button needs an icon and a label of the same kind, so the final icon with the preliminary
  // label is nothing. White space in the label is reduced to single blanks, and pieces are joined
  // with one: the row with two inner spans has no blank between them and still reads "Rechnung
  // aufrufen". A first span with "PDF" does not hide the label in the second. Only direct children
  // of the container count, hence the grandchild row.
  const std::vector<Case> cases = {
      {"label split over nested elements",
       button(script, kFinalIcon + "<span><b>Rechnung</b> <em>aufrufen</em></span>"), Ids{"1-1"}},
      {"label spread over two inner spans", button(script, kFinalIcon + "<span><span>Rechnung</span><span>aufrufen</span></span>"),
       Ids{"1-1"}},
      {"label padded with line breaks and no-break spaces",
       button(script, kFinalIcon + "<span>\n&nbsp; Rechnung&nbsp;\n\t aufrufen&#160;\n</span>"), Ids{"1-1"}},
      {"icon after the label, label nested deeper",
       button(script, "<div><span>Rechnung aufrufen</span></div><i class=\"x fas fa-envelope-open-text\"></i>"),
       Ids{"1-1"}},
      {"second span carries the label", button(script, kFinalIcon + "<span>PDF</span><span>Rechnung aufrufen</span>"),
       Ids{"1-1"}},
      {"capital A", button(script, kFinalIcon + "<span>Rechnung Aufrufen</span>"), std::nullopt},
      {"label with more words", button(script, kFinalIcon + "<span>Rechnung aufrufen (PDF)</span>"), std::nullopt},
      {"label outside a span", button(script, kFinalIcon + "<b>Rechnung aufrufen</b>"), std::nullopt},
      {"final label without its icon", button(script, "<i class=\"fas fa-file\"></i><span>Rechnung aufrufen</span>"),
       std::nullopt},
      {"icon class missing fas", button(script, "<i class=\"fa-envelope-open-text\"></i><span>Rechnung aufrufen</span>"),
       std::nullopt},
      {"final icon with the preliminary label",
       button(script, kFinalIcon + "<span>vorläufige Rechnung aufrufen</span>"), std::nullopt},
      {"final icon, preliminary icon and label: preliminary",
       button(script, kFinalIcon + kPreliminaryIcon + "<span>vorläufige Rechnung aufrufen</span>"), Ids{}},
      {"preliminary icon without its image",
       button(script, "<i class=\"preliminary-invoice-icon\"></i><span>vorläufige Rechnung aufrufen</span>"),
       std::nullopt},
      {"button without all its classes",
       "<button class=\"remove-hover-effect p-0\" onclick=\"" + script + "\">" + kFinalIcon +
           "<span>Rechnung aufrufen</span></button>",
       std::nullopt},
      {"a link instead of a button",
       "<a class=\"remove-hover-effect mb-15 p-0\" onclick=\"" + script + "\">" + kFinalIcon +
           "<span>Rechnung aufrufen</span></a>",
       std::nullopt},
      {"button in a grandchild", "<div>" + final_button("1-1") + "</div>", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto html = detail_page(c.button);
    // An empty Ids{} still counts as set, so the preliminary row takes the first branch; only
    // std::nullopt expects an error.
    if (c.ids) {
      EXPECT_EQ(invoice_ids(html), *c.ids) << c.what;
    } else {
      EXPECT_EQ(page_error(html), VendorError::Kind::MissingInvoiceAction) << c.what;
    }
  }
  // A container needs both of its classes.
  EXPECT_EQ(page_error(detail_page("") + "<div class=\"order-action-links\">" + final_button("1-1") + "</div>"),
            VendorError::Kind::MissingInvoiceAction);
}

TEST(InvoicePageTest, OneBadInvoiceButtonFailsThePage) {
  using Kind = VendorError::Kind;
  // Written out by hand because button() always adds an onclick. Icon and label already mark this
  // as an invoice button, so the missing script makes it malformed and not unrelated.
  const std::string no_onclick = "<button class=\"remove-hover-effect mb-15 p-0\">" + kFinalIcon +
                                 "<span>Rechnung aufrufen</span></button>";
  const std::string preliminary_no_onclick = "<button class=\"remove-hover-effect mb-15 p-0\">" + kPreliminaryIcon +
                                             "<span>vorläufige Rechnung aufrufen</span></button>";
  struct Case {
    const char* what;
    std::string bad;
    Kind expected;
  };
  // Preliminary buttons have their script checked too although their id is not returned, so a
  // broken one fails the page. A missing onclick is malformed, unlike an empty script, which
  // parse_invoice_onclick reports as unrecognized.
  const std::vector<Case> cases = {
      {"final without onclick", no_onclick, Kind::MalformedInvoiceAction},
      {"preliminary without onclick", preliminary_no_onclick, Kind::MalformedInvoiceAction},
      {"unrecognised script", button("openInvoice('1-2', '')", kFinalIcon + "<span>Rechnung aufrufen</span>"),
       Kind::UnrecognizedInvoiceAction},
      {"malformed script", button("showRechnung('1-2')", kFinalIcon + "<span>Rechnung aufrufen</span>"),
       Kind::MalformedInvoiceAction},
      {"session argument", button("showRechnung('1-2', 'abc')", kFinalIcon + "<span>Rechnung aufrufen</span>"),
       Kind::UnsupportedInvoiceSessionArgument},
      {"malformed preliminary script",
       button("showRechnung('V-1'", kPreliminaryIcon + "<span>vorläufige Rechnung aufrufen</span>"),
       Kind::MalformedInvoiceAction},
  };
  for (const auto& c : cases) {
    // The bad button stands between two good ones, so neither stopping after the first invoice nor
    // returning a partial list would pass.
    EXPECT_EQ(page_error(detail_page(final_button("1-1") + c.bad + final_button("1-3"))), c.expected) << c.what;
  }
  // An unrelated button's script is never read.
  EXPECT_EQ(invoice_ids(detail_page(final_button("1-1") + button("'", "<span>x</span>"))), Ids{"1-1"});
}

// Raw control characters reach the script rules as themselves, as the HTML
// standard keeps them; the parser underneath would have made them U+FFFD.
TEST(InvoicePageTest, RawControlCharactersInTheScriptMeetTheRulesAsThemselves) {
  using Kind = VendorError::Kind;
  const std::string label = kFinalIcon + "<span>Rechnung aufrufen</span>";
  // U+0085 (NEXT LINE) is Unicode white space, which the rules skip between tokens.
  EXPECT_EQ(invoice_ids(detail_page(button("showRechnung\u0085('12345-1',\u0085'')", label))), Ids{"12345-1"});
  EXPECT_EQ(invoice_ids(detail_page(button("\u0085showRechnung('12345-1', '')\v;", label))), Ids{"12345-1"});
  struct Case {
    const char* what;
    std::string script;
  };
  const std::vector<Case> malformed = {
      {"C0 control in the identifier", "showRechnung('12345-1\x01', '')"},
      {"vertical tab in the identifier", "showRechnung('12345-1\v', '')"},
      {"DEL in the identifier", "showRechnung('12345-\x7F" "1', '')"},
      {"C1 control in the identifier", "showRechnung('\u009F12345-1', '')"},
      {"control character where white space may stand", "showRechnung\x02('12345-1', '')"},
  };
  for (const auto& c : malformed) {
    EXPECT_EQ(page_error(detail_page(button(c.script, label))), Kind::MalformedInvoiceAction) << c.what;
  }
  // A noncharacter in the identifier is not a control character: the identifier
  // is taken as written, never with a U+FFFD the portal did not send.
  EXPECT_EQ(invoice_ids(detail_page(button("showRechnung('12345-1\uFDD0', '')", label))), Ids{"12345-1\uFDD0"});
}

TEST(InvoicePageTest, APageOfAnotherSessionStateIsUnexpected) {
  // The login form after the session expired, even with invoice buttons on it.
  EXPECT_EQ(page_error(detail_page(final_button("1-1"), false)), VendorError::Kind::UnexpectedResponse);
  // detail_page adds the logged-in part by default, so the warning about rejected customer data
  // must be enough on its own to refuse the page.
  const std::string rejected =
      "<div class=\"warning-msg-box\"><div class=\"waring-text\"><ul class=\"warning-items\"><li "
      "class=\"warning-item\">Es konnten leider keine gültigen Kundendaten gefunden werden. Bitte prüfen Sie Ihre "
      "Eingabe.</li></ul></div></div>";
  EXPECT_EQ(page_error(detail_page(rejected + final_button("1-1"))), VendorError::Kind::UnexpectedResponse);
  // The same answer from an already parsed document.
  auto parsed = parse_invoice_page(platform::html::Document::parse(detail_page(final_button("1-1"), false)), kBase,
                                   kOrderDate);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind(), VendorError::Kind::UnexpectedResponse);
}

// ---------------------------------------------------------------------------
// Diagnostics

Order order_with(std::string number, const std::string& detail_url) {
  // Only the number and the detail URL vary; the other fields are fixed values that the tests
  // below do not look at.
  return Order{std::move(number), "A-1", kOrderDate, std::nullopt, "Versendet", parse_url(detail_url)};
}

TEST(OrderDiscoveryErrorTest, ShowsOnlyTheOrderKeyOfTheDetailUrl) {
  struct Case {
    const char* what;
    std::string detail_url;
    std::string shown;
  };
  // The link is put together from the base URL's origin, a fixed path and the order's nId, not by
  // trimming the given URL: the last row has another host and path and still shows the portal's
  // address. The case of nId matters, so NID leaves no query at all. The value is decoded and
  // encoded again, which turns 4%2071 into "4 71" and then 4+71.
  const std::vector<Case> cases = {
      {"session parameters dropped", "https://portal.example/konto_tracking_detail.htm?sid=SECRET&nId=4711&x=1#frag",
       "https://portal.example/konto_tracking_detail.htm?nId=4711"},
      {"first nId wins", "https://portal.example/konto_tracking_detail.htm?nId=1&nId=2",
       "https://portal.example/konto_tracking_detail.htm?nId=1"},
      {"value form-encoded", "https://portal.example/konto_tracking_detail.htm?nId=4%2071&amp=x",
       "https://portal.example/konto_tracking_detail.htm?nId=4+71"},
      {"no nId", "https://portal.example/konto_tracking_detail.htm?NID=4711",
       "https://portal.example/konto_tracking_detail.htm"},
      {"no query", "https://portal.example/konto_tracking_detail.htm", "https://portal.example/konto_tracking_detail.htm"},
      {"user information and another path", "https://u:p@evil.example/elsewhere?nId=9",
       "https://portal.example/konto_tracking_detail.htm?nId=9"},
  };
  for (const auto& c : cases) {
    const auto error = order_discovery_error(order_with("4711", c.detail_url), kBase,
                                             VendorError::http_status(500));
    // Confirms the kind before the link is read. A miss ends the whole test, so later rows do not
    // run.
    ASSERT_EQ(error.kind(), VendorError::Kind::OrderDiscovery) << c.what;
    EXPECT_EQ(error.detail_url(), c.shown) << c.what;
  }
  // The base URL's own credentials, path and query never show either.
  const auto error = order_discovery_error(order_with("4711", "https://portal.example/konto_tracking_detail.htm?nId=5"),
                                           parse_url("https://u:p@portal.example/shop/?sid=1#x"),
                                           VendorError::http_status(500));
  EXPECT_EQ(error.message(),
            "Could not discover invoices for order 4711 (https://portal.example/konto_tracking_detail.htm?nId=5): "
            "Quorvane returned HTTP 500 Internal Server Error.");
  EXPECT_EQ(error.source(), VendorError::http_status(500));
}

TEST(OrderDiscoveryErrorTest, ShortensAndNeutralisesTheOrderNumber) {
  // The limit here is 80 characters, less than the 120 of logging::safe_context. The ellipsis
  // again comes on top, so 81 characters become 80 plus the ellipsis.
  const std::string eighty(80, '7');
  EXPECT_EQ(diagnostic_order_number(eighty), eighty);
  EXPECT_EQ(diagnostic_order_number(eighty + "8"), eighty + "…");
  // Characters, not bytes, are counted.
  const std::string umlauts = [] {
    std::string text;
    for (int i = 0; i < 80; ++i) text += "ä";
    return text;
  }();
  EXPECT_EQ(diagnostic_order_number(umlauts), umlauts);
  // The tab, ESC, U+0085 and DEL each become one U+FFFD. The "[2J" after ESC is printable and
  // stays, as it is plain text to a terminal once the ESC is gone.
  EXPECT_EQ(diagnostic_order_number("47\t11\x1B[2J\u0085\x7F"), "47\uFFFD11\uFFFD[2J\uFFFD\uFFFD");
  EXPECT_EQ(diagnostic_order_number(""), "");
  EXPECT_EQ(order_discovery_error(order_with("A\nB", "https://portal.example/konto_tracking_detail.htm"), kBase,
                                  VendorError(VendorError::Kind::MissingInvoiceAction))
                .order_number(),
            "A\uFFFDB");
}

}  // namespace
}  // namespace quorvane_downloader
