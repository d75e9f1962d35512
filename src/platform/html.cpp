// The only file that sees gumbo: it turns gumbo's tree into the read-only
// Document/Element API and walks it for the selector matcher (selector.cpp).

#include "platform/html.h"

#include <gumbo.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <unordered_map>

#include "platform/ascii.h"
#include "platform/html_bounds.h"
#include "platform/html_characters.h"
#include "platform/html_work.h"
#include "platform/invariant.h"
#include "platform/utf8.h"

namespace quorvane_downloader::platform::html {

namespace {

// gumbo makes many small allocations and frees them again one by one, recursively,
// when the tree is destroyed. A bump arena that is dropped whole is faster for a
// parse-once, read-once page, and it leaves no recursion whose depth a deeply nested
// page could drive past the stack. Its blocks are kept for the next page on the same
// thread: touching fresh memory for every page (page faults) would cost more than
// the arena saves. BM_OrderPageRead and BM_PageStateFromText in bench/ show what it
// buys: both are about a tenth slower with gumbo's own allocator.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    auto& cache = cached_blocks();
    for (auto& block : blocks_) {
      if (cache.size() >= kCachedBlocks) break;
      cache.push_back(std::move(block));
    }
  }

  void* allocate(std::size_t size) {
    size = (size + kAlignment - 1) & ~(kAlignment - 1);
    if (size > kLargestSmallAllocation) {
      large_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
      return large_.back().get();
    }
    if (size > remaining_) {
      auto& cache = cached_blocks();
      if (cache.empty()) {
        blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(kBlockSize));
      } else {
        blocks_.push_back(std::move(cache.back()));
        cache.pop_back();
      }
      next_ = blocks_.back().get();
      remaining_ = kBlockSize;
    }
    void* result = next_;
    next_ += size;
    remaining_ -= size;
    return result;
  }

 private:
  using Block = std::unique_ptr<std::byte[]>;

  // operator new[] aligns to this; every allocation size is kept a multiple of it.
  static constexpr std::size_t kAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  static constexpr std::size_t kBlockSize = 64 * 1024;
  static constexpr std::size_t kLargestSmallAllocation = kBlockSize / 4;
  // Enough for a large portal page (about 2 MB of nodes for 200 KB of HTML).
  static constexpr std::size_t kCachedBlocks = 64;

  static std::vector<Block>& cached_blocks() {
    thread_local std::vector<Block> cache;
    return cache;
  }

  std::vector<Block> blocks_;
  std::vector<Block> large_;
  std::byte* next_ = nullptr;
  std::size_t remaining_ = 0;
};

void* arena_allocate(void* arena, std::size_t size) { return static_cast<Arena*>(arena)->allocate(size); }
void arena_release(void*, void*) {}

const GumboNode* as_node(const void* node) { return static_cast<const GumboNode*>(node); }

bool is_element(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

bool is_text(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA;
}

// The children as the DOM has them: a template's contents belong to a separate
// document fragment, not to the template element.
const GumboVector* child_nodes(const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
      return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
      return &node->v.element.children;
    case GUMBO_NODE_TEMPLATE:
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_COMMENT:
    case GUMBO_NODE_WHITESPACE:
      return nullptr;
  }
  panic("unknown node type");
}

const GumboNode* child_at(const GumboVector& children, unsigned index) {
  return static_cast<const GumboNode*>(children.data[index]);
}

// Visits every node below `top` (not `top` itself) in document order, without
// recursion; `visit` returns false to stop.
template <typename Visit>
void walk_descendants(const GumboNode* top, Visit&& visit) {
  struct Frame {
    const GumboVector* children;
    unsigned next;
  };
  std::vector<Frame> stack;
  if (const auto* children = child_nodes(top)) stack.push_back({children, 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next >= frame.children->length) {
      stack.pop_back();
      continue;
    }
    const GumboNode* node = child_at(*frame.children, frame.next++);
    if (!visit(node)) return;
    if (const auto* children = child_nodes(node); children != nullptr && children->length > 0) {
      stack.push_back({children, 0});
    }
  }
}

// Whether gumbo's attribute name is `name`, ASCII case-insensitively on HTML elements.
bool attribute_name_equals(std::string_view stored, std::string_view name, bool fold_case) {
  return fold_case ? ascii::iequals(stored, name) : stored == name;
}

}  // namespace

// The selector matcher (selector.cpp) counts into it as well.
constinit thread_local ReadingWork reading_work;

struct DocumentData {
  Arena arena;
  std::string source;  // gumbo's original-text pieces point into it
  GumboOptions options{};
  GumboOutput* output = nullptr;
  // Lower-case names of elements gumbo does not know; known ones come from gumbo's table.
  std::unordered_map<const GumboNode*, std::string> unknown_tag_names;
  bool refused = false;
};

namespace {

// gumbo's strings live in the arena and end in NUL; a mapped-back string is never longer.
void unshield_in_place(const char* text) {
  auto* writable = const_cast<char*>(text);
  writable[unshield_characters(writable, std::strlen(writable))] = '\0';
}

// Hands every text and attribute gumbo built back with the characters it would
// have replaced. Text nodes below a template are mapped too, though nothing reads them.
void unshield_tree(const GumboNode* document) {
  std::vector<const GumboNode*> pending{document};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    const GumboVector* children = nullptr;
    switch (node->type) {
      case GUMBO_NODE_DOCUMENT:
        children = &node->v.document.children;
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        for (unsigned i = 0; i < node->v.element.attributes.length; ++i) {
          const auto* attribute = static_cast<const GumboAttribute*>(node->v.element.attributes.data[i]);
          unshield_in_place(attribute->name);
          unshield_in_place(attribute->value);
        }
        children = &node->v.element.children;
        break;
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_WHITESPACE:
        unshield_in_place(node->v.text.text);
        break;
    }
    if (children == nullptr) continue;
    for (unsigned i = 0; i < children->length; ++i) pending.push_back(child_at(*children, i));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Document

Document Document::parse(std::string_view utf8) {
  auto data = std::make_unique<DocumentData>();
  // A page beyond the bounds, or one the character mapping cannot carry exactly,
  // is not parsed: it becomes an empty document that no reader recognises.
  const bool within_bounds = within(shape_bound(utf8), kShapeLimits);
  ShieldedText shielded = within_bounds ? shield_characters(utf8) : ShieldedText{Shielding::Unchanged, {}};
  data->refused = !within_bounds || shielded.outcome == Shielding::Unrepresentable;
  if (data->refused) {
    data->source.clear();
  } else if (shielded.outcome == Shielding::Shielded) {
    data->source = std::move(shielded.text);
  } else {
    data->source.assign(utf8);
  }
  data->options = kGumboDefaultOptions;
  data->options.allocator = arena_allocate;
  data->options.deallocator = arena_release;
  data->options.userdata = &data->arena;
  data->options.max_errors = 0;  // parse errors are of no use here; recording them costs time
  data->output = gumbo_parse_with_options(&data->options, data->source.data(), data->source.size());
  const bool shielded_parse = shielded.outcome == Shielding::Shielded && !data->refused;
  if (shielded_parse) unshield_tree(data->output->document);
  walk_descendants(data->output->document, [&](const GumboNode* node) {
    if (is_element(node) && node->v.element.tag == GUMBO_TAG_UNKNOWN) {
      GumboStringPiece name = node->v.element.original_tag;
      gumbo_tag_from_original_text(&name);
      std::string lowered = ascii::lowercase(std::string_view(name.data != nullptr ? name.data : "", name.length));
      if (shielded_parse) lowered.resize(unshield_characters(lowered.data(), lowered.size()));
      data->unknown_tag_names.emplace(node, std::move(lowered));
    }
    return true;
  });
  return Document(std::move(data));
}

Document::Document(std::unique_ptr<DocumentData> data) : data_(std::move(data)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
// The arena owns every node; dropping it frees the tree without gumbo_destroy_output.
Document::~Document() = default;

Element Document::root() const { return Element(data_->output->root, data_.get()); }

bool Document::refused() const { return data_->refused; }

template <class Take>
void Element::each_match(const void* top, const DocumentData* document, const Selector& selector,
                         std::optional<Element> scope, Take&& take) {
  walk_descendants(as_node(top), [&](const GumboNode* node) {
    if (!is_element(node)) return true;
    const Element element(node, document);
    return !selector.matches(element, scope) || take(element);
  });
}

std::vector<Element> Document::select(const Selector& selector) const {
  std::vector<Element> result;
  Element::each_match(data_->output->document, data_.get(), selector, root(), [&](Element element) {
    result.push_back(element);
    return true;
  });
  return result;
}

std::optional<Element> Document::select_first(const Selector& selector) const {
  std::optional<Element> result;
  Element::each_match(data_->output->document, data_.get(), selector, root(), [&](Element element) {
    result = element;
    return false;
  });
  return result;
}

// ---------------------------------------------------------------------------
// Element

std::string_view Element::tag() const {
  const GumboNode* node = as_node(node_);
  if (node->v.element.tag == GUMBO_TAG_UNKNOWN) {
    const auto found = document_->unknown_tag_names.find(node);
    return found != document_->unknown_tag_names.end() ? std::string_view(found->second) : std::string_view();
  }
  return gumbo_normalized_tagname(node->v.element.tag);
}

std::optional<std::string_view> Element::attribute(std::string_view name) const {
  const GumboElement& element = as_node(node_)->v.element;
  const bool html = element.tag_namespace == GUMBO_NAMESPACE_HTML;
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    if (attribute_name_equals(attribute->name, name, html)) return std::string_view(attribute->value);
  }
  return std::nullopt;
}

bool Element::has_class(std::string_view name) const {
  const auto classes = attribute("class");
  if (!classes || name.empty()) return false;
  // Every selector match asks this, so the list is searched for the name rather
  // than split: an occurrence counts when white space or an end bounds it on both sides.
  for (auto at = classes->find(name); at != std::string_view::npos; at = classes->find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if ((at == 0 || ascii::is_whitespace((*classes)[at - 1])) &&
        (end == classes->size() || ascii::is_whitespace((*classes)[end]))) {
      // No single class holds white space, however the list reads around it.
      return std::none_of(name.begin(), name.end(), [](char c) { return ascii::is_whitespace(c); });
    }
  }
  return false;
}

std::vector<Element> Element::children() const {
  std::vector<Element> result;
  if (const auto* children = child_nodes(as_node(node_))) {
    for (unsigned i = 0; i < children->length; ++i) {
      const GumboNode* child = child_at(*children, i);
      if (is_element(child)) result.push_back(Element(child, document_));
    }
  }
  return result;
}

std::optional<Element> Element::parent() const {
  const GumboNode* parent = as_node(node_)->parent;
  if (parent == nullptr || !is_element(parent)) return std::nullopt;
  return Element(parent, document_);
}

std::optional<Element> Element::previous_sibling() const {
  const GumboNode* node = as_node(node_);
  if (node->parent == nullptr) return std::nullopt;
  const GumboVector* siblings = child_nodes(node->parent);
  if (siblings == nullptr) return std::nullopt;
  for (auto index = static_cast<std::size_t>(node->index_within_parent); index > 0; --index) {
    const GumboNode* sibling = child_at(*siblings, static_cast<unsigned>(index - 1));
    if (is_element(sibling)) return Element(sibling, document_);
  }
  return std::nullopt;
}

std::vector<std::string_view> Element::text_nodes() const {
  std::vector<std::string_view> result;
  visit_text_nodes([&](std::string_view text) {
    result.push_back(text);
    return true;
  });
  return result;
}

void Element::visit_text_nodes(const std::function<bool(std::string_view)>& visit) const {
  walk_descendants(as_node(node_),
                   [&](const GumboNode* node) { return !is_text(node) || visit(node->v.text.text); });
}

std::vector<Element> Element::select(const Selector& selector) const {
  std::vector<Element> result;
  each_match(node_, document_, selector, *this, [&](Element element) {
    result.push_back(element);
    return true;
  });
  return result;
}

std::optional<Element> Element::select_first(const Selector& selector) const {
  std::optional<Element> result;
  each_match(node_, document_, selector, *this, [&](Element element) {
    result = element;
    return false;
  });
  return result;
}

// ---------------------------------------------------------------------------
// Text normalisation

namespace {

// Collapses runs of Unicode white space (and separators between text nodes, where
// wanted) into one space, with none at either end.
class WhiteSpaceCollapser {
 public:
  void append(std::string_view text) {
    reading_work.text_bytes_collapsed += text.size();
    std::size_t i = 0;
    while (i < text.size()) {
      const Utf8Scalar scalar = decode_utf8_step(text.substr(i));
      const std::size_t start = i;
      i += scalar.length;
      if (scalar.valid && is_white_space(scalar.value)) {
        separate();
        continue;
      }
      if (pending_separator_ && !out_.empty()) out_.push_back(' ');
      pending_separator_ = false;
      out_.append(text.data() + start, scalar.length);
    }
  }
  void separate() { pending_separator_ = true; }
  std::size_t size() const { return out_.size(); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool pending_separator_ = false;
};

}  // namespace

std::string status_text(Element element) {
  WhiteSpaceCollapser collapser;
  for (const auto text : element.text_nodes()) collapser.append(text);
  return collapser.take();
}

bool status_text_equals(Element element, std::string_view expected) {
  // Collapsing only ever appends, so once the text is longer than `expected` it
  // can no longer become equal. Long single text nodes are fed in slices for the
  // same reason; a slice boundary inside a UTF-8 sequence is avoided.
  constexpr std::size_t kSlice = 256;
  WhiteSpaceCollapser collapser;
  element.visit_text_nodes([&](std::string_view text) {
    while (!text.empty()) {
      std::size_t length = std::min(text.size(), kSlice);
      while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) ++length;
      collapser.append(text.substr(0, length));
      text.remove_prefix(length);
      if (collapser.size() > expected.size()) return false;
    }
    return true;
  });
  return collapser.size() <= expected.size() && collapser.take() == expected;
}

std::string normalized_text(Element element) {
  WhiteSpaceCollapser collapser;
  for (const auto text : element.text_nodes()) {
    collapser.append(text);
    collapser.separate();
  }
  return collapser.take();
}

std::string normalized_label(Element element) {
  std::string label = normalized_text(element);
  while (!label.empty() && label.back() == ':') label.pop_back();
  // Collapsing has turned all white space into single spaces; only those can remain.
  while (!label.empty() && label.back() == ' ') label.pop_back();
  return label;
}

}  // namespace quorvane_downloader::platform::html
