#pragma once

// An HTML5 document (parsed by gumbo) behind a small read-only API, and the
// CSS selectors the program uses.

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_downloader::platform::html {

class Selector;
struct DocumentData;

// A non-owning handle on an element; valid while its Document lives.
//
// The tree is the DOM a browser builds: a template element's contents are not its
// children (they live in a separate document fragment), so nothing below a template
// is visited, selected or counted as text.
class Element {
 public:
  std::string_view tag() const;  // lower-case local name
  // The attribute's value; names compare ASCII case-insensitively on HTML elements.
  std::optional<std::string_view> attribute(std::string_view name) const;
  // Whether the class attribute, split at ASCII white space, holds `name` (case-sensitive).
  bool has_class(std::string_view name) const;
  std::vector<Element> children() const;  // element children, in order
  std::optional<Element> parent() const;  // nothing for the root element
  std::optional<Element> previous_sibling() const;  // the previous element sibling
  // Every text node below the element (white-space-only and CDATA ones included),
  // in document order.
  std::vector<std::string_view> text_nodes() const;
  // The same text nodes handed to `visit` one by one, until it returns false.
  void visit_text_nodes(const std::function<bool(std::string_view)>& visit) const;
  // Descendants matching `selector`, in document order, each once. The selector is
  // matched against the whole document (ancestors outside this element count);
  // ":scope" is this element, so ":scope > x" selects its children.
  std::vector<Element> select(const Selector& selector) const;
  std::optional<Element> select_first(const Selector& selector) const;

  friend bool operator==(Element a, Element b) { return a.node_ == b.node_; }

 private:
  friend class Document;
  Element(const void* node, const DocumentData* document) : node_(node), document_(document) {}
  // The one walk behind select and select_first here and on Document: each
  // element below `top` that matches, in document order, handed to `take`
  // until it returns false.
  template <class Take>
  static void each_match(const void* top, const DocumentData* document, const Selector& selector,
                         std::optional<Element> scope, Take&& take);
  const void* node_;
  const DocumentData* document_;
};

class Document {
 public:
  // Parses as a browser would; never fails. `utf8` need not outlive the Document.
  // Two departures from gumbo, which does the parsing: a raw control character or
  // noncharacter stays itself (as the standard has it) instead of becoming U+FFFD;
  // and a page that could nest deeper, reopen more formatting elements or carry
  // more attributes on one tag than the limits in html_bounds.h allow is refused
  // unparsed (its time in the parser would grow with the square of its size).
  static Document parse(std::string_view utf8);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // The html element, which every parsed document has.
  Element root() const;
  // Whether the page was refused: it then reads as an empty document.
  bool refused() const;
  // Every element of the document matching `selector`, in document order, each once;
  // ":scope" is the html element.
  std::vector<Element> select(const Selector& selector) const;
  std::optional<Element> select_first(const Selector& selector) const;

 private:
  explicit Document(std::unique_ptr<DocumentData> data);
  std::unique_ptr<DocumentData> data_;
};

struct CompiledSelector;

// A selector list compiled once. Supported: type and "*", #id, .class, [attr],
// [attr='v'], [attr="v"], [attr=v], [attr='v' i], :not(compound), :scope,
// descendant, ">", "~" and ",". Tag and attribute names compare ASCII
// case-insensitively; attribute values, ids and classes case-sensitively, except
// values under the "i" flag (ASCII case-insensitive).
class Selector {
 public:
  // Invalid selector text is a bug in this program: it stops through the crash
  // handler with `internal_message` and the caller's location.
  explicit Selector(std::string_view text, std::string_view internal_message = "valid selector",
                    std::source_location location = std::source_location::current());
  Selector(Selector&&) noexcept;
  Selector& operator=(Selector&&) noexcept;
  ~Selector();
  const CompiledSelector& compiled() const { return *compiled_; }
  // Whether `element` matches; `scope` is what ":scope" stands for.
  bool matches(Element element, std::optional<Element> scope) const;

 private:
  std::unique_ptr<CompiledSelector> compiled_;
};

// White space below is Unicode White_Space (the no-break space included).
// Text nodes joined without separator, white space runs collapsed to one space, trimmed.
std::string status_text(Element element);
// Whether status_text(element) == expected. Reads no further than needed to tell, so
// that asking every span of a deeply nested page stays cheap.
bool status_text_equals(Element element, std::string_view expected);
// Text nodes joined with single spaces, white space runs collapsed, trimmed.
std::string normalized_text(Element element);
// normalized_text without trailing colons, trimmed again.
std::string normalized_label(Element element);

}  // namespace quorvane_downloader::platform::html
