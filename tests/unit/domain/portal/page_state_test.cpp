/*
 * Runs page_state over generated pages and expects one of three answers: logged in, rejected or
 * unrecognized. The constants hold the markers of a logged-in page and the text of a rejection,
 * page wraps a body in a full HTML document, and warning builds the box round the rejection text.
 * One large table varies these pieces, so its rows together draw the line between what is
 * tolerated, such as extra white space, and what is not. A last test passes a parsed document in
 * place of text.
 */
#include "portal/page_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane_downloader {
namespace {

// Counts towards LoggedIn only together with the logout form. The class is not part of the match,
// since a plain span or b element with the same text works as well.
const std::string kStatus = "<span class=\"login-status\">Sie sind angemeldet</span>";
// Flag and button are separate constants so that a case can leave one out, nest it deeper or move
// it out of the form.
const std::string kFlag = "<input type=\"hidden\" name=\"DoLogOut\" value=\"1\">";
const std::string kButton = "<input type=\"submit\" name=\"LogOut\" value=\"Abmelden\">";
// Needs kFlag and kButton defined above it, because strings at namespace scope are initialized in
// order of definition within a file. Name, method, action and both inputs must come together in
// one form; an incomplete form before a complete one does no harm.
const std::string kForm = "<form name=\"formLogout\" method=\"post\" action=\"/\">" + kFlag + kButton + "</form>";
// Both sentences belong to the match: a page with just the first is Unrecognized. The umlauts may
// stand in the page as characters or as entities, since the text is compared after parsing.
const std::string kSentence =
    "Es konnten leider keine gültigen Kundendaten gefunden werden. Bitte prüfen Sie Ihre Eingabe.";

std::string page(const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Quorvane</title></head><body>" + body +
         "</body></html>";
}

// The portal's warning box, with its misspelt "waring-text" class.
std::string warning(const std::string& item, const std::string& text_class = "waring-text") {
  // The item goes in as HTML, so cases can add entities, line breaks and inline elements. With
  // another text_class the box is no longer recognized.
  return "<div class=\"warning-msg-box\"><div class=\"" + text_class +
         "\"><ul class=\"warning-items\"><li class=\"warning-item\">" + item + "</li></ul></div></div>";
}

// Text is compared with white space collapsed: line ends, tabs, no-break spaces, a vertical tab
// and U+0085 count as spaces, and the ends are trimmed. A line break element adds no space of its
// own, so the words round it run together as sindangemeldet and fail; the rejection with entities
// passes because a newline follows the element.
TEST(PageState, ClassifiesPortalPages) {
  struct Case {
    const char* what;
    std::string html;
    PageState expected;
  };
  // The status must be the whole text of one span or b element, so a full stop or a split over
  // siblings fails, while an inner span with exactly the text is enough even if its parent says
  // more. Rejection takes precedence over the logged-in markers, and a second warning item may
  // carry it. Template content is kept apart from the document tree, so markers there do not
  // count. A form opened directly inside a table is closed at once by the HTML parser, which
  // leaves the inputs in the cells outside it.
  const std::vector<Case> cases = {
      {"account page", page("<header>" + kStatus + kForm + "</header>"), PageState::LoggedIn},
      {"status text in a b element", page("<b>Sie sind angemeldet</b>" + kForm), PageState::LoggedIn},
      {"status text over lines and no-break spaces", page("<span>\n Sie&nbsp;sind\n\t angemeldet </span>" + kForm),
       PageState::LoggedIn},
      {"status text with nested inline element", page("<span>Sie <i>sind</i> angemeldet</span>" + kForm),
       PageState::LoggedIn},
      {"status text with a full stop", page("<span>Sie sind angemeldet.</span>" + kForm), PageState::Unrecognized},
      {"status text split over sibling spans", page("<div><span>Sie sind</span> <span>angemeldet</span></div>" + kForm),
       PageState::Unrecognized},
      {"words run together across a line break element", page("<span>Sie sind<br>angemeldet</span>" + kForm),
       PageState::Unrecognized},
      {"status text in a div", page("<div>Sie sind angemeldet</div>" + kForm), PageState::Unrecognized},
      // Raw control characters reach the rules as themselves: a vertical tab is
      // Unicode white space, a C0 control that is not is part of the word.
      {"status text with a raw vertical tab between its words", page("<span>Sie\vsind\u0085angemeldet</span>" + kForm),
       PageState::LoggedIn},
      {"status text with a raw control character in a word", page("<span>Sie si\x01nd angemeldet</span>" + kForm),
       PageState::Unrecognized},
      {"method in capitals", page(kStatus + "<form name=\"formLogout\" method=\"POST\" action=\"/\">" + kFlag + kButton +
                                  "</form>"),
       PageState::LoggedIn},
      {"inputs nested deeper in the form",
       page(kStatus + "<form name=\"formLogout\" method=\"post\" action=\"/\"><div><p>" + kFlag + "</p>" + kButton +
            "</div></form>"),
       PageState::LoggedIn},
      {"another action", page(kStatus + "<form name=\"formLogout\" method=\"post\" action=\"/logout\">" + kFlag +
                              kButton + "</form>"),
       PageState::Unrecognized},
      {"method get", page(kStatus + "<form name=\"formLogout\" method=\"get\" action=\"/\">" + kFlag + kButton +
                          "</form>"),
       PageState::Unrecognized},
      {"form name in another case", page(kStatus + "<form name=\"FormLogout\" method=\"post\" action=\"/\">" + kFlag +
                                         kButton + "</form>"),
       PageState::Unrecognized},
      {"no LogOut button", page(kStatus + "<form name=\"formLogout\" method=\"post\" action=\"/\">" + kFlag + "</form>"),
       PageState::Unrecognized},
      {"button with another value", page(kStatus + "<form name=\"formLogout\" method=\"post\" action=\"/\">" + kFlag +
                                         "<input name=\"LogOut\" value=\"abmelden\"></form>"),
       PageState::Unrecognized},
      {"no DoLogOut flag", page(kStatus + "<form name=\"formLogout\" method=\"post\" action=\"/\">" + kButton + "</form>"),
       PageState::Unrecognized},
      {"flag and button outside the form",
       page(kStatus + "<form name=\"formLogout\" method=\"post\" action=\"/\"></form>" + kFlag + kButton),
       PageState::Unrecognized},
      {"one incomplete and one complete form",
       page(kStatus + "<form name=\"formLogout\" method=\"post\" action=\"/\">" + kFlag + "</form>" + kForm),
       PageState::LoggedIn},
      {"logout form without status text", page(kForm), PageState::Unrecognized},
      {"rejection", page(warning(kSentence)), PageState::Rejected},
      {"rejection over lines, extra and no-break spaces",
       page(warning("\n  Es konnten leider keine   gültigen\nKundendaten gefunden&nbsp;werden.\n"
                    "  Bitte prüfen Sie&nbsp; Ihre Eingabe.\n")),
       PageState::Rejected},
      {"rejection with an inline element",
       page(warning("Es konnten leider keine <b>gültigen</b> Kundendaten gefunden werden. Bitte prüfen Sie Ihre "
                    "Eingabe.")),
       PageState::Rejected},
      {"only the first sentence", page(warning("Es konnten leider keine gültigen Kundendaten gefunden werden.")),
       PageState::Unrecognized},
      {"another warning", page(warning("Bitte füllen Sie alle Pflichtfelder aus.")), PageState::Unrecognized},
      {"the class spelt correctly is not the portal's box", page(warning(kSentence, "warning-text")),
       PageState::Unrecognized},
      {"rejection in a second warning item",
       page("<div class=\"warning-msg-box\"><div class=\"waring-text\"><ul class=\"warning-items\">"
            "<li class=\"warning-item\">Hinweis</li><li class=\"warning-item\">" +
            kSentence + "</li></ul></div></div>"),
       PageState::Rejected},
      {"rejection wins over logged-in markers", page(kStatus + kForm + warning(kSentence)), PageState::Rejected},
      {"rejection sentence outside a warning item", page("<p>" + kSentence + "</p>"), PageState::Unrecognized},
      {"rejection written with entities",
       page(warning("Es konnten leider keine g&uuml;ltigen Kundendaten gefunden&nbsp;werden.<br>\n"
                    "Bitte pr&uuml;fen Sie Ihre Eingabe.")),
       PageState::Rejected},
      {"rejection sentences run together across a line break element",
       page(warning("Es konnten leider keine gültigen Kundendaten gefunden werden.<br>Bitte prüfen Sie Ihre "
                    "Eingabe.")),
       PageState::Unrecognized},
      {"rejection box laid out in a table",
       page("<table><tr><td><div class=\"warning-msg-box\"><div class=\"waring-text\"><div class=\"warning-items\">"
            "<span class=\"warning-item\">" +
            kSentence + "</span></div></div></div></td></tr></table>"),
       PageState::Rejected},
      {"outer span with other text comes first, inner span decides",
       page("<span class=\"box\"><span>Sie sind angemeldet</span> als Kunde 100200</span>" + kForm),
       PageState::LoggedIn},
      {"an earlier matching span decides even if the form follows much later",
       page("<div><b><span>Sie sind angemeldet</span></b></div><p>...</p>" + kForm), PageState::LoggedIn},
      {"attributes written in capitals",
       page(kStatus + "<FORM NAME=\"formLogout\" METHOD=\"Post\" ACTION=\"/\"><INPUT NAME=\"DoLogOut\" VALUE=\"1\">"
                      "<INPUT NAME=\"LogOut\" VALUE=\"Abmelden\"></FORM>"),
       PageState::LoggedIn},
      {"method with a space before it",
       page(kStatus + "<form name=\"formLogout\" method=\" POST\" action=\"/\">" + kFlag + kButton + "</form>"),
       PageState::Unrecognized},
      {"action with a query",
       page(kStatus + "<form name=\"formLogout\" method=\"post\" action=\"/?x\">" + kFlag + kButton + "</form>"),
       PageState::Unrecognized},
      {"logout form only inside a template",
       page(kStatus + "<template>" + kForm + "</template>"), PageState::Unrecognized},
      {"status text only inside a template", page("<template>" + kStatus + "</template>" + kForm),
       PageState::Unrecognized},
      {"logout form inside a table keeps no inputs",
       page(kStatus + "<table><form name=\"formLogout\" method=\"post\" action=\"/\"><tr><td>" + kFlag + kButton +
            "</td></tr></form></table>"),
       PageState::Unrecognized},
      {"empty text", "", PageState::Unrecognized},
      {"not HTML at all", "%PDF-1.7\n\x01\x02<<<>>>", PageState::Unrecognized},
  };
  for (const auto& c : cases) {
    // Empty text and bytes that are not HTML take the same call as the rest and end as
    // Unrecognized, not as an error.
    EXPECT_EQ(page_state(c.html), c.expected) << c.what;
  }
}

TEST(PageState, ParsedDocumentGivesTheSameAnswer) {
  // The overload for a parsed document has to agree with the one for text, which gives LoggedIn
  // for the same status and form in the table above.
  const auto document = platform::html::Document::parse(page(kStatus + kForm));
  EXPECT_EQ(page_state(document), PageState::LoggedIn);
}

}  // namespace
}  // namespace quorvane_downloader
