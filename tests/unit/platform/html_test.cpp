#include "platform/html.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/html_work.h"
#include "platform/selector.h"

namespace quorvane_downloader::platform::html {
namespace {

// Every element a selector case can name carries an id; the template's content is
// not part of the DOM and must never be found.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html><head><title>t</title></head><body>
<div id="main" class="container  Wide">
  <h1 id="h">Title</h1>
  <form id="f1" name="formLogout" method="POST" action="/">
    <input id="i1" name="DoLogOut" value="1">
    <input id="i2" name="LogOut" value="Abmelden">
  </form>
  <form id="f2" method="post" action="/other"></form>
  <ul id="u" class="list">
    <li id="a" class="item	first" data-x="Hello">A</li>
    <li id="b" class="item">B <span id="s" class="inner">b</span></li>
    <li id="c" class="item disabled" DATA-Y="v">C</li>
  </ul>
  <p id="p1" class="note">n</p>
  <div id="w" class="wrap"><p id="p2" class="note deep">d</p></div>
  <template id="tpl"><p id="t1" class="note">hidden</p></template>
  <My-Widget id="mw"></My-Widget>
</div>
<svg id="svg"><circle id="circle" viewBox="0 0 1 1"></circle></svg>
</body></html>)";

std::vector<std::string> ids(const std::vector<Element>& elements) {
  std::vector<std::string> result;
  for (const auto element : elements) result.emplace_back(element.attribute("id").value_or("?"));
  return result;
}

using Ids = std::vector<std::string>;

// What `read` cost the page readers on this thread.
template <typename Read>
ReadingWork work_of(Read&& read) {
  const ReadingWork before = reading_work;
  read();
  return {reading_work.compounds_tested - before.compounds_tested,
          reading_work.text_bytes_collapsed - before.text_bytes_collapsed};
}

// `piece` written `count` times.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// A page built from a size: twice the size, twice the page.
struct ScaledPage {
  std::string_view what;
  std::size_t size;  // stays within the nesting the parser accepts when doubled
  std::string (*page)(std::size_t size);
};

// Work on a pathological page may only grow in proportion to the page: the same
// page at twice the size takes at most twice the work (and a little for the
// fixed part of the page), and never more than one step for each byte.
void expect_linear(const ScaledPage& scaled, const std::function<std::uint64_t(const Document&)>& work) {
  std::uint64_t previous = 0;
  for (const std::size_t size : {scaled.size, 2 * scaled.size}) {
    const std::string page = scaled.page(size);
    const Document document = Document::parse(page);
    ASSERT_FALSE(document.refused()) << scaled.what << " at size " << size;
    const std::uint64_t steps = work(document);
    EXPECT_LE(steps, page.size()) << scaled.what << " at size " << size;
    if (previous != 0) {
      EXPECT_LE(steps, 2 * previous + 16) << scaled.what << ": size " << scaled.size << " took " << previous;
    }
    previous = steps;
  }
}

TEST(HtmlSelector, MatchesEveryConstructOverTheWholeDocument) {
  struct Case {
    std::string_view selector;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"li", {"a", "b", "c"}},
      {"LI", {"a", "b", "c"}},
      {"my-widget", {"mw"}},
      {"#b", {"b"}},
      {"#B", {}},
      {".item", {"a", "b", "c"}},
      {".Item", {}},
      {".Wide", {"main"}},
      {".wide", {}},
      {".item.first", {"a"}},
      {"[data-x]", {"a"}},
      {"[DATA-X]", {"a"}},
      {"[data-y]", {"c"}},
      {"[data-x='Hello']", {"a"}},
      {"[data-x=\"Hello\"]", {"a"}},
      {"[data-x=Hello]", {"a"}},
      {"[data-x='hello']", {}},
      {"[data-x='hello' i]", {"a"}},
      {"[ data-x = 'HELLO' I ]", {"a"}},
      {"[data-x='Hell']", {}},
      {"form[method='post']", {"f2"}},
      {"form[method='post' i]", {"f1", "f2"}},
      {"form[method='post' s]", {"f2"}},
      {"li:not(.disabled)", {"a", "b"}},
      {"li:not(.item)", {}},
      {".note:not(p.deep)", {"p1"}},
      {"ul > li", {"a", "b", "c"}},
      {"div > li", {}},
      {"#main > .note", {"p1"}},
      {"#main .note", {"p1", "p2"}},
      {"#main   >   p", {"p1"}},
      // Every white space of CSS separates, a form feed as well as a blank.
      {"#main\t>\np", {"p1"}},
      {"#main\r\n.note", {"p1", "p2"}},
      {"#main\f.note", {"p1", "p2"}},
      {"#a ~ li", {"b", "c"}},
      {"#c ~ li", {}},
      {".first ~ .disabled", {"c"}},
      {"#u ~ .note", {"p1"}},
      {"h1 ~ form ~ ul li span", {"s"}},
      {"#p2, #a, li", {"a", "b", "c", "p2"}},
      {"span , li", {"a", "b", "s", "c"}},
      {"form#f1[name='formLogout'][method='post' i][action='/'] input[name='LogOut'][value='Abmelden']", {"i2"}},
      {"form[name='formLogout'][action='/other']", {}},
      {"#f1 > *", {"i1", "i2"}},
      {"template", {"tpl"}},
      {"#t1", {}},
      {"[viewBox]", {"circle"}},
      {"svg > circle", {"circle"}},
      {":scope > #main", {}},  // the scope of a whole-document search is the html element
      {":scope > body > #svg", {"svg"}},
  };
  const Document document = Document::parse(kPage);
  for (const auto& c : cases) {
    EXPECT_EQ(ids(document.select(Selector(c.selector))), c.expected) << c.selector;
  }
}

// Combinator chains where the nearest candidate fails and only one further away
// (a higher ancestor, an earlier sibling) completes the match, and chains that
// must fail although every compound matches somewhere.
TEST(HtmlSelector, CombinatorsTryFartherCandidatesOnlyWhereTheyCanHelp) {
  constexpr std::string_view kNested = R"(<div id="o" class="a"><div id="m" class="b">
    <div id="x" class="a"><p id="p1" class="c"><span id="s1">t</span></p></div>
    <h2 id="h" class="d"></h2><em id="e"></em><h3 id="h3" class="d"></h3><p id="p2"></p>
  </div></div>)";
  struct Case {
    std::string_view selector;
    Ids expected;
  };
  const std::vector<Case> cases = {
      // The nearest ".a" (#x) is not a child of body; the farther one (#o) is.
      {"body > .a span", {"s1"}},
      {"body > .a .c span", {"s1"}},
      {".a > .b span", {"s1"}},
      {".a > .b .c > span", {"s1"}},
      {".b > .a > .c span", {"s1"}},
      {".a .a .c span", {"s1"}},
      {".a .a .a span", {}},
      {".b > .c span", {}},
      {".a > .c > span", {"s1"}},
      {".a > .a span", {}},
      // Siblings, alone and below the other combinators.
      {".a ~ .d ~ p", {"p2"}},
      {".a ~ .d ~ em ~ .d", {"h3"}},
      {".c ~ .d", {}},
      {".b > .a ~ .d", {"h", "h3"}},
      {".a > .a ~ .d", {}},
      {".a .d ~ p", {"p2"}},
  };
  const Document document = Document::parse(kNested);
  for (const auto& c : cases) {
    EXPECT_EQ(ids(document.select(Selector(c.selector))), c.expected) << c.selector;
  }
}

// Chains of ancestors or siblings that match every compound of a selector but the
// one that decides. A matcher that, after a failed match, tries candidates the
// failure has already ruled out spends work with the chain's length to the power
// of the combinators; selecting over the whole page, as the readers do, must stay
// in proportion to the page.
TEST(HtmlSelector, SelectingOverAPathologicalPageTakesWorkInProportionToIt) {
  struct Case {
    std::string_view selector;
    ScaledPage page;
  };
  const std::vector<Case> cases = {
      // The leftmost compound is nowhere above the one element that matches the rest.
      {".a .b .c .d",
       {"nested", 100, [](std::size_t n) { return repeated("<div class='b c'>", n) + "<p class='d'>"; }}},
      // Each element's nearest earlier sibling matches, but its parent is no ul:
      // no earlier sibling has another parent.
      {"ul > .b ~ .c",
       {"siblings below a parent", 500,
        [](std::size_t n) { return "<div>" + repeated("<span class='b c'></span>", n) + "</div>"; }}},
      // No earlier sibling of the last one matches the leftmost compound: no other
      // choice for the middle one can change that.
      {".a ~ .b ~ .c",
       {"siblings", 500,
        [](std::size_t n) { return repeated("<span class='b'></span>", n) + "<span class='c'></span>"; }}},
  };
  for (const auto& c : cases) {
    const Selector selector(c.selector);
    expect_linear(c.page, [&](const Document& document) {
      std::vector<Element> found;
      const auto steps = work_of([&] { found = document.select(selector); }).compounds_tested;
      EXPECT_EQ(found.size(), 0u) << c.selector;
      return steps;
    });
  }
}

TEST(HtmlSelector, SearchesBelowAnElementWithScope) {
  struct Case {
    std::string_view from;
    std::string_view selector;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"#u", ":scope > li", {"a", "b", "c"}},
      {"#main", ":scope > p", {"p1"}},
      {"#main", ":scope > li", {}},
      {"#main", "li", {"a", "b", "c"}},
      // Ancestors above the element still count, as with querySelectorAll.
      {"#u", "#main li", {"a", "b", "c"}},
      {"#u", "ul", {}},  // never the element itself
      {"#u", ":scope", {}},
      {"#u", ":scope > li > span", {"s"}},
      {"#w", ".note", {"p2"}},
  };
  const Document document = Document::parse(kPage);
  for (const auto& c : cases) {
    const auto from = document.select_first(Selector(c.from));
    ASSERT_TRUE(from) << c.from;
    EXPECT_EQ(ids(from->select(Selector(c.selector))), c.expected) << c.from << " " << c.selector;
  }
}

TEST(HtmlSelector, FirstMatchAndMatches) {
  const Document document = Document::parse(kPage);
  const auto first = document.select_first(Selector(".note, li"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->attribute("id"), "a");
  EXPECT_FALSE(document.select_first(Selector("table")));

  const auto list = document.select_first(Selector("#u"));
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->select_first(Selector(".note")));
  // The element itself is the scope, as it is for a search below it.
  const auto matches = [&](std::string_view text) { return html::matches(Selector(text).compiled(), *list, *list); };
  EXPECT_TRUE(matches("#main > ul.list"));
  EXPECT_TRUE(matches(":scope"));
  EXPECT_FALSE(matches("ol, #main > ul:not(.list)"));
}

TEST(HtmlSelector, InvalidSelectorStopsTheProgram) {
  for (const std::string_view text :
       {"", " ", "li >", "li,", ",li", "[a='b", "[a=]", "[a='b' x]", ":hover", "li + li", "p::before", ":not(li",
        ":not(li p)", "#", ".1a", "a\\62", "[a='\\62']"}) {
    EXPECT_DEATH(Selector{text}, "") << text;
  }
}

TEST(HtmlDocument, ParsesLikeABrowser) {
  const Document document = Document::parse(
      "<p id=one>a<p id=two>b"
      "<table id=t><tr><td id=cell>x</table>"
      "<b id=b1>bold<i id=i1>both</b>italic</i>");
  EXPECT_EQ(ids(document.select(Selector("p"))), (Ids{"one", "two"}));
  // The parser inserts the tbody a browser inserts.
  EXPECT_EQ(ids(document.select(Selector("table > tbody > tr > td"))), Ids{"cell"});
  EXPECT_EQ(ids(document.select(Selector("table > tr"))), Ids{});
  // Misnested formatting elements are repaired by the adoption agency algorithm.
  EXPECT_EQ(document.select(Selector("i")).size(), 2u);
}

// The standard keeps a raw control character or noncharacter (reporting only a
// parse error); the parser underneath would hand out U+FFFD instead.
TEST(HtmlDocument, KeepsRawControlCharactersAndNoncharactersAsThemselves) {
  struct Case {
    const char* what;
    std::string raw;  // stands in text, an attribute value and an attribute name
  };
  const std::vector<Case> cases = {
      {"C0 controls", "a\x01\x08\v\x0E\x1F" "b"},
      {"DEL and C1 controls", "\x7F\u0080\u0085\u009F"},
      {"noncharacters", "\uFDD0\uFDEF\uFFFE\uFFFF\U0001FFFE\U0010FFFF"},
      // Private-use code points of every plane pass through unchanged, also next
      // to characters that are carried across the parser in their place.
      {"private use", "\uE000\U000F0000\U0010F800\U0010F801\U0010F8FF\U0010F8FF\x01\U0010FFFD"},
      {"private use followed by controls", "\U0010F8FF\x01\U0010F800\v"},
      {"plain text", "Grüße"},
  };
  for (const auto& c : cases) {
    const Document document =
        Document::parse("<p id=t data-v='" + c.raw + "' data-" + c.raw + "=x>" + c.raw + "</p><x-" + c.raw + "></x-" + c.raw + ">");
    const auto p = document.select_first(Selector("#t"));
    ASSERT_TRUE(p) << c.what;
    EXPECT_EQ(p->text_nodes(), std::vector<std::string_view>{c.raw}) << c.what;
    EXPECT_EQ(p->attribute("data-v"), c.raw) << c.what;
    EXPECT_EQ(p->attribute("data-" + c.raw), "x") << c.what;
    ASSERT_EQ(p->children().size(), 0u);
    const auto custom = p->parent()->children();
    ASSERT_EQ(custom.size(), 2u) << c.what;
    EXPECT_EQ(custom[1].tag(), "x-" + ascii::lowercase(c.raw)) << c.what;
  }
  // Two attribute names that differ only in their control character are two attributes.
  const auto two = Document::parse("<p a\x01=1 a\x02=2>").select_first(Selector("p"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->attribute("a\x02"), "2");
  // NUL keeps the standard's handling: dropped from text, U+FFFD in an attribute.
  const auto nul = Document::parse(std::string("<p title='a\0b'>a\0b</p>", 22)).select_first(Selector("p"));
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul->attribute("title"), "a\uFFFDb");
  EXPECT_EQ(normalized_text(*nul), "ab");
  EXPECT_FALSE(Document::parse("<p>\x01</p>").refused());
}

// A numeric character reference that names a code point of the block the parser
// carries those characters in would come back as a control character; such a
// page is refused rather than read altered.
TEST(HtmlDocument, RefusesAReferenceToTheCarrierBlock) {
  for (const std::string_view page : {"<p>&#x10F800;</p>", "<p title='&#1112064'>", "<script>'&#X10f8ff'</script>"}) {
    const Document document = Document::parse(page);
    EXPECT_TRUE(document.refused()) << page;
    EXPECT_FALSE(document.select_first(Selector("p"))) << page;
  }
  for (const std::string_view page : {"<p>&#x10F7FF;&#x10F900;&#1;&#xFFFF;</p>", "<p>&#</p>", "<p>&#x;</p>"}) {
    EXPECT_FALSE(Document::parse(page).refused()) << page;
  }
}

// The parser adds the digits of a reference up in a machine integer: a number far
// beyond U+10FFFF can come out as another character, or as a byte that is not UTF-8
// at all, in an invoice id as anywhere else. Such a page is refused too.
TEST(HtmlDocument, RefusesAReferenceBeyondUnicode) {
  for (const std::string_view page :
       {"<button onclick=\"showRechnung('&#x3912AAAA1','')\">", "<p>&#xFFFFFFFF;</p>", "<p>&#x110000;</p>",
        "<p title='&#99999999999'>"}) {
    const Document document = Document::parse(page);
    EXPECT_TRUE(document.refused()) << page;
    EXPECT_FALSE(document.select_first(Selector("p, button"))) << page;
  }
  EXPECT_EQ(Document::parse("<p title='&#x10FFFF;'>").select_first(Selector("p"))->attribute("title"), "\U0010FFFF");
}

TEST(HtmlElement, AttributesClassesAndChildren) {
  const Document document = Document::parse(
      "<div id=d CLASS=' a\tb\nc  ' data-v='first' data-v='second' Title='T'>"
      "text<span id=s1></span><!-- c --><em id=s2></em>more</div>");
  const auto div = document.select_first(Selector("div"));
  ASSERT_TRUE(div);
  EXPECT_EQ(div->tag(), "div");
  EXPECT_EQ(div->attribute("data-v"), "first");  // a repeated attribute keeps its first value
  EXPECT_EQ(div->attribute("title"), "T");
  EXPECT_EQ(div->attribute("TITLE"), "T");
  EXPECT_EQ(div->attribute("missing"), std::nullopt);
  EXPECT_EQ(div->attribute("titl"), std::nullopt);
  EXPECT_EQ(div->attribute("titles"), std::nullopt);
  for (const std::string_view name : {"a", "b", "c"}) EXPECT_TRUE(div->has_class(name)) << name;
  for (const std::string_view name : {"", "A", "a b", "d"}) EXPECT_FALSE(div->has_class(name)) << name;
  // A class name inside a longer one is not that class.
  const auto partial = Document::parse("<p class='xitem items item-x'></p>").select_first(Selector("p"));
  ASSERT_TRUE(partial);
  for (const std::string_view name : {"items", "item-x", "xitem"}) EXPECT_TRUE(partial->has_class(name)) << name;
  for (const std::string_view name : {"item", "tem", "x", "items item-x"}) EXPECT_FALSE(partial->has_class(name)) << name;
  EXPECT_EQ(ids(div->children()), (Ids{"s1", "s2"}));
  EXPECT_EQ(div->children()[1].previous_sibling(), div->children()[0]);
  EXPECT_EQ(div->children()[0].parent(), div);
  EXPECT_FALSE(document.root().parent());
  EXPECT_EQ(document.root().tag(), "html");
}

TEST(HtmlElement, TextNodesInDocumentOrder) {
  const Document document = Document::parse(
      "<p id=t> <b>x</b> <!-- no -->y<template>hidden</template>"
      "<svg><desc><![CDATA[ raw <b> ]]></desc></svg></p>");
  const auto p = document.select_first(Selector("#t"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text_nodes(), (std::vector<std::string_view>{" ", "x", " ", "y", " raw <b> "}));
}

// The early end of the comparison must never turn a difference into equality,
// nor cut a text in the middle of a character or of a white space run.
TEST(HtmlText, StatusTextComparisonStopsOnlyWhenTheAnswerIsKnown) {
  const std::string long_text(1000, 'x');
  const std::string umlauts = [] {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "\xC3\xBC";
    return text;
  }();
  struct Case {
    std::string inner_html;
    std::string expected;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"Sie sind angemeldet", "Sie sind angemeldet", true},
      {"Sie sind angemeldet.", "Sie sind angemeldet", false},
      {"Sie sind", "Sie sind angemeldet", false},
      {"Sie <span>sind <b>ange</b></span>meldet" + std::string(2000, ' '), "Sie sind angemeldet", true},
      {long_text, long_text, true},
      {long_text + "y", long_text, false},
      {umlauts, umlauts, true},
      {"a" + umlauts, umlauts, false},
      {std::string(255, 'a') + " &nbsp; " + "b", std::string(255, 'a') + " b", true},
      {"", "", true},
      {"x", "", false},
  };
  for (const auto& c : cases) {
    const Document document = Document::parse("<div id=t>" + c.inner_html + "</div>");
    const auto element = document.select_first(Selector("#t"));
    ASSERT_TRUE(element);
    EXPECT_EQ(status_text_equals(*element, c.expected), c.equal) << c.inner_html.substr(0, 40);
  }
}

// Deeply nested elements around a long text: each one's status text is all of it,
// so reading it out in full for each element costs the depth times the text. The
// comparison must stop once the text can no longer match, inside one long text
// node as well as across many short ones.
TEST(HtmlText, StatusTextComparisonsOverAPathologicalPageTakeWorkInProportionToIt) {
  const std::vector<ScaledPage> pages = {
      {"one long text", 50, [](std::size_t n) { return repeated("<span>", n) + std::string(1000 * n, 'x'); }},
      {"many short texts", 50, [](std::size_t n) { return repeated("<span>", n) + repeated("xxxx<br>", 50 * n); }},
  };
  for (const auto& page : pages) {
    expect_linear(page, [](const Document& document) {
      bool any_equal = false;
      const auto steps = work_of([&] {
        for (const Element span : document.select(Selector("span"))) {
          any_equal = status_text_equals(span, "Sie sind angemeldet") || any_equal;
        }
      }).text_bytes_collapsed;
      EXPECT_FALSE(any_equal);
      return steps;
    });
  }
}

TEST(HtmlText, ThreeNormalisations) {
  struct Case {
    std::string_view inner_html;
    std::string_view status;
    std::string_view normalized;
    std::string_view label;
  };
  const std::vector<Case> cases = {
      {"Sie sind\n   angemeldet", "Sie sind angemeldet", "Sie sind angemeldet", "Sie sind angemeldet"},
      // No-break, em and ideographic spaces and the line separator are Unicode white
      // space; the zero-width space is not.
      {"&nbsp;Sie&nbsp;&nbsp;sind\u2003ange\u200Bmeldet&#x3000;\u2028", "Sie sind ange\u200Bmeldet",
       "Sie sind ange\u200Bmeldet", "Sie sind ange\u200Bmeldet"},
      // Nested inline elements: status text joins nodes directly, normalised text with a space.
      {"Rech<b>nung</b> <i><span>auf</span></i>rufen", "Rechnung aufrufen", "Rech nung auf rufen",
       "Rech nung auf rufen"},
      {"<span>Sie</span><span>sind</span>", "Siesind", "Sie sind", "Sie sind"},
      {"a<!-- comment -->b", "ab", "a b", "a b"},
      {"a<template>b</template>c", "ac", "a c", "a c"},
      {"Bestell-Nr.:", "Bestell-Nr.:", "Bestell-Nr.:", "Bestell-Nr."},
      {"\n Bestell-Nr. :: \n", "Bestell-Nr. ::", "Bestell-Nr. ::", "Bestell-Nr."},
      {"Eingangsdatum<span>:</span>", "Eingangsdatum:", "Eingangsdatum :", "Eingangsdatum"},
      {"Re:f", "Re:f", "Re:f", "Re:f"},
      {"::", "::", "::", ""},
      {" \n\t&nbsp;", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    const Document document = Document::parse("<div id=t>" + std::string(c.inner_html) + "</div>");
    const auto element = document.select_first(Selector("#t"));
    ASSERT_TRUE(element) << c.inner_html;
    EXPECT_EQ(status_text(*element), c.status) << c.inner_html;
    EXPECT_TRUE(status_text_equals(*element, c.status)) << c.inner_html;
    EXPECT_EQ(normalized_text(*element), c.normalized) << c.inner_html;
    EXPECT_EQ(normalized_label(*element), c.label) << c.inner_html;
  }
}

}  // namespace
}  // namespace quorvane_downloader::platform::html
