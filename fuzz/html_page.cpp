// HTML parsing with page classification: a page parses as a browser would,
// classifies the same parsed or as text, and its element texts agree with the
// early-out comparison the classifier uses.

#include <algorithm>
#include <cstddef>

#include "fuzz_check.h"
#include "platform/html.h"
#include "platform/html_bounds.h"
#include "portal/page_state.h"

namespace html = quorvane_downloader::platform::html;
using quorvane_downloader::fuzz::check;

namespace {

// Element text is read for this many elements at most: the texts of nested
// elements overlap, and a quadratic walk would only slow the search down.
constexpr std::size_t kElementsRead = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const html::Selector every_element{"*"};
  static const html::Selector mixed{"div > span.a ~ b[title='x' i], :not(p) [id], form input[type=hidden]"};
  const std::string_view text = quorvane_downloader::fuzz::as_text(data, size);
  const html::Document document = html::Document::parse(text);
  check(quorvane_downloader::page_state(document) == quorvane_downloader::page_state(text),
        "a page classifies the same parsed or as text");
  check(document.root().tag() == "html", "every document has an html root");
  (void)document.select(mixed);
  const std::vector<html::Element> elements = document.select(every_element);
  // The bound the page was admitted by is never below the depth the parser built.
  std::size_t deepest = 0;
  for (const html::Element element : elements) {
    std::size_t depth = 1;
    for (auto parent = element.parent(); parent; parent = parent->parent()) ++depth;
    deepest = std::max(deepest, depth);
  }
  check(document.refused() || html::shape_bound(text).depth >= deepest, "the shape bound covers the parsed depth");
  for (std::size_t i = 0; i < elements.size() && i < kElementsRead; ++i) {
    const std::string status = html::status_text(elements[i]);
    check(quorvane_downloader::fuzz::is_valid_utf8(status) || !quorvane_downloader::fuzz::is_valid_utf8(text),
          "the text of a UTF-8 page is UTF-8");
    check(html::status_text_equals(elements[i], status), "an element's text equals itself");
    (void)html::normalized_label(elements[i]);
  }
  return 0;
}
