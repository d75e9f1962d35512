#include "platform/html_bounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/html.h"

namespace quorvane_downloader::platform::html {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The limits as documented. The tests that pin the bound's weights use these
// figures, not kShapeLimits, so that a limit moved in the code shows too.
constexpr std::size_t kDepthLimit = 256;
constexpr std::size_t kFormattingLimit = 32;
constexpr std::size_t kAttributeLimit = 64;

// The bound in full: the pass stops early at the real limits.
ShapeBound full_bound(std::string_view page) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  return shape_bound(page, ShapeLimits{.depth = kNone, .formatting = kNone, .attributes = kNone});
}

// The deepest element of the parsed tree, html being at depth 1.
std::size_t parsed_depth(const Document& document) {
  std::size_t deepest = 0;
  for (const Element element : document.select(Selector("*"))) {
    std::size_t depth = 1;
    for (auto parent = element.parent(); parent; parent = parent->parent()) ++depth;
    deepest = std::max(deepest, depth);
  }
  return deepest;
}

// The bound must never be below what the parser builds, whatever the markup does:
// pages whose tags close, reopen or hide elements in the parser's less obvious ways.
TEST(HtmlBounds, NeverBelowTheParsedDepth) {
  const std::vector<std::string> pages = {
      "<div><div><span>x</span></div></div>",
      "<p>a<p>b<ul><li>1<li>2</ul><div><p>c</div>",
      "<table><td>a<td><table><td>b</table></table>",
      repeated("<div><b x=1><i y=2>", 10) + repeated("</div>", 10) + repeated("<p>x</p>", 3),
      repeated("<b a=1><table></b></table>", 10) + "<p>x",
      repeated("<p><button></p>", 30),
      repeated("<rb></body>", 30) + repeated("<td><rb></td>", 30),
      "<svg><g><path/><div><p>" + repeated("<div>", 10) + "</svg><style>" + repeated("</div>", 10) + "</style>",
      "<svg><foreignObject><script></div></div></script></foreignObject></svg>" + repeated("<span>", 10),
      "<math><annotation-xml encoding='text/html'><style><div><div></style></annotation-xml></math>",
      "<math><mi><textarea><div></textarea><mglyph><div>",
      "<select><style></select>" + repeated("<div>", 10) + "</style>",
      "<select><div><optgroup></div><div><optgroup></div>" + repeated("<optgroup>", 10),
      "<frameset><frameset><noframes></noframes><frameset>" + repeated("<frameset>", 5),
      "<script><!--<script></script>" + repeated("</div>", 5) + "--></script>" + repeated("<div>", 5),
      "<!-- <div> --!><div><!--><div><!---><div><![CDATA[<div>]]><div>",
      "<svg><![CDATA[</g></g>]]><g><g></svg>" + repeated("<div>", 4),
      "<title><div></title><textarea></div></textarea><xmp><div></xmp><plaintext><div><div>",
      "<div title='>' data-x=\"<div>\"><div a=b/c><div/><div>",
      "<font color=red><svg><font color=red><style><div></style>",
      "<svg><font><style><div><div></style>" + repeated("<g>", 5),
      "<div><div><br><img><input><p><meta>",
      // Built out into a form around a label around an input, formatting rebuilt inside.
      "<isindex>",
      "<div><b><i></div><isindex prompt=x>",
      // An svg start tag ignored where the model cannot be sure it is: what looks
      // like a CDATA section or a comment to a reader that believes it opened is
      // markup to the parser.
      "<table><select><svg><![CDATA[><td><v><v><d>",
      "<select><svg><script><!--</script></select>" + repeated("<div>", 10) + "-->",
      "<frameset><svg><![CDATA[>" + repeated("<frameset>", 10),
      // In foreign content an end tag with anything after its name closes nothing.
      "<math><e><t></t/></e/><t><f>",
      "<svg><g><g></g/></g/><g><g>",
      "<svg><t></t ><t><t/>",
      // Tables counted in a region the model cannot read are built with their body and row.
      "<select><style><select>" + repeated("<table><td>", 4) + "</style>",
  };
  for (const auto& page : pages) {
    const Document document = Document::parse(page);
    ASSERT_FALSE(document.refused()) << page << " " << shape_bound(page).depth << " " << shape_bound(page).formatting;
    EXPECT_GE(shape_bound(page).depth, parsed_depth(document)) << page;
  }
}

// A real page is held to these figures: its own nesting plus html and body, and
// one level for a void element below the deepest.
TEST(HtmlBounds, FollowsWellFormedAndSloppyPagesClosely) {
  struct Case {
    std::string page;
    std::size_t depth;
  };
  const std::vector<Case> cases = {
      {"<div><div><span>x</span></div></div>" + repeated("<div><p>x</div>", 50), 3 + 3},
      {repeated("<ul><li>a<li>b</ul>", 50), 3 + 3},
      {"<script>var s = '<div><div>' + '</div>';</script><style>p > a {}</style><div></div>", 3 + 1},
      {"<svg><path d='M0'/><path/></svg>" + repeated("<svg><g/></svg>", 50), 3 + 1},
      {"<p><a href=x><b>y</b></a></p>", 3 + 1 + 2 * 2},
      // "</" before anything but a letter opens a comment that the next ">" ends.
      {"</ <div><div>x</div></>", 3 + 1},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_bound(c.page).depth, c.depth) << c.page;
}

// Pages just inside and just past each limit: the first is read with everything
// on it, the second is refused whole.
TEST(HtmlBounds, PagesJustInsideAreReadAndJustPastAreRefused) {
  const std::string deepest_text = "<span id=deep>Sie sind angemeldet</span>";
  const std::size_t base_depth = shape_bound(deepest_text).depth;
  const std::size_t nesting = kShapeLimits.depth - base_depth;
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    const std::string page = repeated("<div>", nesting + extra) + deepest_text;
    const Document document = Document::parse(page);
    EXPECT_EQ(document.refused(), extra == 1) << nesting + extra;
    if (extra == 0) {
      const auto span = document.select_first(Selector("#deep"));
      ASSERT_TRUE(span);
      EXPECT_EQ(status_text(*span), "Sie sind angemeldet");
      EXPECT_EQ(parsed_depth(document) + 1, kShapeLimits.depth);  // the span could hold a void element
    }
  }

  for (const std::size_t attributes : {kShapeLimits.attributes, kShapeLimits.attributes + 1}) {
    std::string tag = "<button id=b";
    for (std::size_t i = 2; i < attributes; ++i) tag += " data-a" + std::to_string(i) + "=v";
    const Document document = Document::parse(tag + " onclick=last>");
    EXPECT_EQ(document.refused(), attributes > kShapeLimits.attributes) << attributes;
    if (!document.refused()) {
      const auto button = document.select_first(Selector("button"));
      ASSERT_TRUE(button);
      EXPECT_EQ(button->attribute("onclick"), "last");
    }
  }

  // Formatting elements left open where a block closes are rebuilt at every text
  // that follows; the parser would build limit times texts elements.
  for (const std::size_t open : {kShapeLimits.formatting, kShapeLimits.formatting + 1}) {
    std::string page;
    for (std::size_t i = 0; i < open; ++i) page += "<b id=b" + std::to_string(i) + ">";
    page += repeated("<p>x</p>", 4);
    const Document document = Document::parse(page);
    EXPECT_EQ(document.refused(), open > kShapeLimits.formatting) << open;
    if (!document.refused()) {
      EXPECT_EQ(document.select(Selector("b")).size(), open);
    }
  }
}

// A refused page reads as an empty document.
TEST(HtmlBounds, ARefusedPageIsAnEmptyDocument) {
  const Document document = Document::parse(repeated("<div>", 100'000) + "<span>Sie sind angemeldet</span>");
  ASSERT_TRUE(document.refused());
  EXPECT_EQ(document.root().tag(), "html");
  EXPECT_FALSE(document.select_first(Selector("span, div")));
}

// The parser reads every attribute of a tag that the end of the page cuts off, each
// compared with all before it, and only then drops the tag: such a tag is held to the
// attribute limit as a finished one is, or a page ending in one with tens of thousands
// of attributes would stall the parser.
TEST(HtmlBounds, ATagCutOffByThePageEndIsHeldToTheAttributeLimit) {
  std::string attributes;
  for (std::size_t i = 0; i <= kShapeLimits.attributes; ++i) attributes += " data-a" + std::to_string(i) + "=v";
  const std::string cut_off[] = {"<p>Text</p><button" + attributes, "<p>Text</p><button" + attributes + " title=\"open"};
  for (const std::string& page : cut_off) {
    SCOPED_TRACE(page.substr(page.size() - 20));
    EXPECT_GT(shape_bound(page).attributes, kShapeLimits.attributes);
    EXPECT_TRUE(Document::parse(page).refused());
  }
}

// Each weight the bound gives a construct, met by a page that needs exactly it: the
// construct below as many divs as make the parser build it 256 levels deep is read,
// and one div more is refused for its depth alone. A weight one too small lets the
// deeper page through; one too large refuses the page at the limit. Where the model
// cannot follow the page it counts each start tag as an element never closed, on
// purpose more than the parser builds: there only the deeper page is held.
TEST(HtmlBounds, EachWeightMeetsAPageAtTheDepthLimit) {
  struct Case {
    std::string weight;
    std::string construct;
    bool exact;  // the bound is the depth the parser builds
  };
  const std::vector<Case> cases = {
      {"html and body, and a void element below the deepest", "<br>", true},
      {"a table with the body and row the parser opens for its cell", repeated("<table><td>", 50) + "<br>", true},
      {"an isindex, built out into a form around a label around an input", "<isindex>", true},
      {"a formatting element closed with its paragraph and rebuilt by the next start tag",
       repeated("<span><p></span><b><div>", 32) + "<br>", true},
      {"svg elements", "<svg>" + repeated("<g>", 100) + "<path/>", true},
      {"MathML elements", "<math>" + repeated("<mrow>", 100) + "<mi/>", true},
      {"HTML in an svg foreignObject", "<svg><foreignObject>" + repeated("<div>", 100) + "<br>", true},
      {"HTML in an annotation-xml", "<math><annotation-xml encoding=text/html>" + repeated("<div>", 100) + "<br>",
       true},
      {"HTML in a MathML text integration point", "<math><mi>" + repeated("<div>", 100) + "<br>", true},
      {"a self-closing svg", "<svg/>", true},
      {"a self-closing element in svg", "<svg><g/>", true},
      {"start tags in a style the parser ignores in a select",
       "<select><style></select>" + repeated("<div>", 28) + "</style><br>", false},
      {"start tags in CDATA the parser reads as a comment and markup",
       "<svg><g></svg><![CDATA[>" + repeated("<div>", 28) + "]]><br>", false},
      {"start tags after an svg in a select", "<table><select><svg><![CDATA[><td>" + repeated("<div>", 28), false},
      {"tables counted in a region the model cannot read, with their body and row",
       "<select><style></select>" + repeated("<table><td>", 7) + "</style><br>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.weight);
    const Document alone = Document::parse(c.construct);
    ASSERT_FALSE(alone.refused());
    const std::size_t depth = parsed_depth(alone);
    ASSERT_LT(depth, kDepthLimit);
    const std::string at_limit = repeated("<div>", kDepthLimit - depth) + c.construct;
    const std::string past_limit = "<div>" + at_limit;

    // Refused for its depth, not for what else the bound counts on it.
    const ShapeBound past = full_bound(past_limit);
    EXPECT_LE(past.formatting, kFormattingLimit);
    EXPECT_TRUE(Document::parse(past_limit).refused())
        << "bound " << past.depth << " for a page the parser builds " << kDepthLimit + 1 << " levels deep";
    if (c.exact) {
      const Document document = Document::parse(at_limit);
      EXPECT_FALSE(document.refused()) << "bound " << full_bound(at_limit).depth << " for a page the parser builds "
                                       << kDepthLimit << " levels deep";
      if (!document.refused()) {
        EXPECT_EQ(parsed_depth(document), kDepthLimit);
      }
    }
  }
}

// Each formatting element counts toward those the parser may rebuild at one place:
// 32 left open where their block closes are rebuilt inside each paragraph that
// follows, and a page with 33 is refused. A start tag the model cannot follow may
// be one, so it counts too.
TEST(HtmlBounds, EachFormattingElementCountsTowardTheFormattingLimit) {
  // The first element of the row, then distinct b elements (identical ones the
  // parser would stop rebuilding at three).
  const auto open = [](std::string_view first, std::size_t count) {
    std::string page = "<div><" + std::string(first) + " id=f>";
    for (std::size_t i = 1; i < count; ++i) page += "<b id=b" + std::to_string(i) + ">";
    return page + "</div><p>x</p><p>y</p>";
  };
  for (const std::string_view name :
       {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"}) {
    SCOPED_TRACE(name);
    const Document document = Document::parse(open(name, kFormattingLimit));
    ASSERT_FALSE(document.refused()) << "formatting bound " << full_bound(open(name, kFormattingLimit)).formatting;
    const auto paragraph = document.select_first(Selector("p"));
    ASSERT_TRUE(paragraph);
    EXPECT_EQ(paragraph->select(Selector("*")).size(), kFormattingLimit);
    EXPECT_EQ(paragraph->select_first(Selector("*"))->tag(), name);
    EXPECT_TRUE(Document::parse(open(name, kFormattingLimit + 1)).refused())
        << "formatting bound " << full_bound(open(name, kFormattingLimit + 1)).formatting;
  }

  const std::string unread = "<select><style></select>" + open("b", kFormattingLimit + 1) + "</style>";
  EXPECT_TRUE(Document::parse(unread).refused()) << "formatting bound " << full_bound(unread).formatting;
}

// Every way of writing an attribute counts toward the limit of one tag: a tag with
// 64 is read with its last one, a tag with 65 is refused.
TEST(HtmlBounds, EveryAttributeCountsTowardTheAttributeLimit) {
  struct Case {
    std::string form;
    std::string open;
    std::function<std::string(std::size_t)> attribute;
    std::string close;
  };
  const auto named = [](std::string before, std::string after) {
    return [=](std::size_t i) { return before + "a" + std::to_string(i) + after; };
  };
  const std::vector<Case> cases = {
      {"double-quoted values", "<p", named(" ", "=\"v\""), ">"},
      {"single-quoted values holding '>'", "<p", named(" ", "='>'"), ">"},
      {"unquoted values", "<p", named(" ", "=v"), ">"},
      {"white space around '='", "<p", named(" ", " = v"), ">"},
      {"no value", "<p", named(" ", ""), ">"},
      {"names after '/'", "<p", named("/", ""), ">"},
      {"names starting with '='", "<p", named(" =", "=v"), ">"},
      // With values: the parser, recording no errors, carries a repeated name
      // without one into the next attribute's name.
      {"one name repeated", "<p", [](std::size_t) { return std::string(" a=v"); }, ">"},
      {"a self-closing tag", "<br", named(" ", "=v"), "/>"},
      {"an end tag", "</p", named(" ", "=v"), ">"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const auto page = [&](std::size_t count) {
      std::string tag = c.open;
      for (std::size_t i = 1; i < count; ++i) tag += c.attribute(i);
      return "<p>x</p>" + tag + " last" + c.close + "<p>y</p>";
    };
    const Document document = Document::parse(page(kAttributeLimit));
    EXPECT_FALSE(document.refused()) << "attribute bound " << full_bound(page(kAttributeLimit)).attributes;
    if (!document.refused() && c.open != "</p") {
      EXPECT_TRUE(document.select_first(Selector("[last]")));
    }
    EXPECT_TRUE(Document::parse(page(kAttributeLimit + 1)).refused())
        << "attribute bound " << full_bound(page(kAttributeLimit + 1)).attributes;
  }
}

}  // namespace
}  // namespace quorvane_downloader::platform::html
