#pragma once

// An HTML5 document (parsed by gumbo) behind a small read-only API, and the
// CSS selectors the program uses.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_downloader::platform::html {

class Selector;
struct DocumentData;

// A non-owning handle on an element; valid while its Document lives.
class Element {
 public:
  std::string_view tag() const;  // lower-case local name
  std::optional<std::string_view> attribute(std::string_view name) const;
  bool has_class(std::string_view name) const;
  std::vector<Element> children() const;  // element children, in order
  // Every text node below the element (whitespace-only ones included), in document order.
  std::vector<std::string_view> text_nodes() const;
  // Descendants matching `selector`, in document order; ":scope" is this element.
  std::vector<Element> select(const Selector& selector) const;
  std::optional<Element> select_first(const Selector& selector) const;
  bool matches(const Selector& selector) const;

  friend bool operator==(Element a, Element b) { return a.node_ == b.node_; }

 private:
  friend class Document;
  friend class Selector;
  explicit Element(const void* node) : node_(node) {}
  const void* node_;
};

class Document {
 public:
  // Parses as a browser would; never fails.
  static Document parse(std::string_view utf8);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // Every element of the document matching `selector`, in document order.
  std::vector<Element> select(const Selector& selector) const;
  std::optional<Element> select_first(const Selector& selector) const;

 private:
  explicit Document(std::unique_ptr<DocumentData> data);
  std::unique_ptr<DocumentData> data_;
};

struct CompiledSelector;

// A selector list compiled once. Supported: type, #id, .class, [attr],
// [attr='v'], [attr='v' i], :not(compound), descendant, ">", "~", ",",
// and a leading ":scope >".
class Selector {
 public:
  // Invalid selector text is a bug in this program: it stops through the crash handler.
  explicit Selector(std::string_view text);
  Selector(Selector&&) noexcept;
  ~Selector();
  const CompiledSelector& compiled() const { return *compiled_; }

 private:
  std::unique_ptr<CompiledSelector> compiled_;
};

// Text nodes joined without separator, white space runs collapsed to one space, trimmed.
std::string status_text(Element element);
// Text nodes joined with single spaces, white space runs collapsed, trimmed.
std::string normalized_text(Element element);
// normalized_text without trailing colons, trimmed again.
std::string normalized_label(Element element);

}  // namespace quorvane_downloader::platform::html
