#include "platform/html_bounds.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/ascii.h"

namespace quorvane_downloader::platform::html {

namespace {

// The tokenizer is followed closely, since a region read differently from gumbo
// could hide elements from the count. The tree builder is modelled pessimistically:
// wherever the model cannot be sure an element is closed, it stays counted, and
// where it cannot be sure whether a region is markup or text, the region's start
// tags are counted and its end tags ignored.

enum class Space { Html, Svg, MathMl };

struct Entry {
  std::string name;  // lower case
  Space space;
  // Popped by gumbo when foreign content was left, but still counted here.
  bool dead = false;
  bool formatting = false;
  bool html_integration_point = false;  // svg foreignObject, desc, title; annotation-xml for HTML
  std::size_t weight = 1;
};

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr std::array<std::string_view, 20> kVoid{"area",  "base",  "basefont", "bgsound", "br",    "col",  "embed",
                                                 "frame", "hr",    "image",    "img",     "input", "keygen", "link",
                                                 "meta",  "param", "source",   "track",   "wbr",   "isindex"};
constexpr std::array<std::string_view, 14> kFormatting{"a",      "b",     "big",   "code",   "em", "font", "i",
                                                       "nobr",   "s",     "small", "strike", "strong", "tt", "u"};
// What gumbo closes on its own before an end tag of an element in scope.
constexpr std::array<std::string_view, 10> kImpliedEnd{"p",        "li", "dd", "dt", "option",
                                                       "optgroup", "rb", "rp", "rt", "rtc"};
// Containers whose end tag the model lets close elements of kImpliedEnd left open
// inside them: gumbo never leaves them out where those could pile up.
constexpr std::array<std::string_view, 13> kLenientContainers{"div",  "ul",     "ol",   "dl",     "section",
                                                              "nav",  "header", "footer", "main", "aside",
                                                              "span", "article", "table"};
// Start tags that leave foreign content.
constexpr std::array<std::string_view, 44> kBreakout{
    "b",   "big",  "blockquote", "body",   "br",  "center", "code",  "dd", "div",  "dl",    "dt",
    "em",  "embed", "h1",        "h2",     "h3",  "h4",     "h5",    "h6", "head", "hr",    "i",
    "img", "li",   "listing",    "menu",   "meta", "nobr",  "ol",    "p",  "pre",  "ruby",  "s",
    "small", "span", "strong",   "strike", "sub", "sup",    "table", "tt", "u",    "ul",    "var"};
constexpr std::array<std::string_view, 5> kMathTextIntegrationPoints{"mi", "mo", "mn", "ms", "mtext"};
constexpr std::array<std::string_view, 3> kSvgHtmlIntegrationPoints{"foreignobject", "desc", "title"};
constexpr std::array<std::string_view, 5> kRawText{"style", "xmp", "iframe", "noembed", "noframes"};

// gumbo opens a table's body and row itself when cells come without them.
constexpr std::size_t kTableWeight = 3;
// html and body (or head), which gumbo adds when the page leaves them out, and a
// void element below the deepest open one.
constexpr std::size_t kImpliedRoot = 3;
// gumbo builds an isindex out into a form holding a label around the input (with
// rules and a prompt), and rebuilds open formatting elements inside the label:
// two levels above the void element that the tag seems to be.
constexpr std::size_t kIsindexWeight = 2;

// The elements gumbo may build for one start tag named `name` (any case).
std::size_t start_tag_weight(std::string_view name) {
  if (ascii::iequals(name, "table")) return kTableWeight;
  if (ascii::iequals(name, "isindex")) return 1 + kIsindexWeight;
  return 1;
}

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_letter(char c) { return ascii::is_alpha(static_cast<unsigned char>(c)); }

enum class TextKind { Script, RawText, Escapable, Plain };

struct Tag {
  std::string name;
  bool end = false;
  bool self_closing = false;
  bool complete = false;  // a tag cut off by the end of the page is dropped
  bool bare = false;      // nothing between the name and ">"
  std::size_t attributes = 0;
  std::optional<std::string> encoding;  // the first "encoding" attribute, lower case
  bool font_breakout = false;  // a color, face or size attribute
};

class Scanner {
 public:
  Scanner(std::string_view text, const ShapeLimits& limits) : text_(text), limits_(limits) {}

  ShapeBound run() {
    note();  // html and body stand even on an empty page
    while (at_ < text_.size() && !over_limits()) {
      const std::size_t lt = text_.find('<', at_);
      if (lt == std::string_view::npos) break;
      at_ = lt + 1;
      markup();
    }
    return bound_;
  }

 private:
  bool over_limits() const { return !within(bound_, limits_); }
  char peek(std::size_t offset = 0) const { return at_ + offset < text_.size() ? text_[at_ + offset] : '\0'; }
  bool remaining(std::size_t n) const { return at_ + n <= text_.size(); }

  bool starts_with_ci(std::size_t from, std::string_view word) const {
    return from + word.size() <= text_.size() && ascii::iequals(text_.substr(from, word.size()), word);
  }

  // Skips past the first `end` from the current position, or to the end of the page.
  void skip_past(std::string_view end) {
    const std::size_t found = text_.find(end, at_);
    at_ = found == std::string_view::npos ? text_.size() : found + end.size();
  }

  // After "<".
  void markup() {
    const char c = peek();
    if (is_letter(c)) {
      tag(false);
    } else if (c == '/') {
      ++at_;
      if (is_letter(peek())) {
        tag(true);
      } else if (peek() == '>') {
        ++at_;
      } else if (remaining(1)) {
        skip_past(">");  // bogus comment
      }
    } else if (c == '!') {
      ++at_;
      declaration();
    } else if (c == '?') {
      skip_past(">");
    }
  }

  // After "<!".
  void declaration() {
    if (text_.substr(at_).starts_with("--")) {
      at_ += 2;
      comment();
    } else if (text_.substr(at_).starts_with("[CDATA[") && current_space() != Space::Html) {
      at_ += 7;
      const std::size_t start = at_;
      skip_past("]]>");
      if (foreign_uncertain_) count_start_tags(start, at_);
    } else {
      skip_past(">");  // DOCTYPE or bogus comment; quotes do not protect a ">" there
    }
  }

  // After "<!--": "<!-->" and "<!--->" end at once; otherwise at the first "-->" or "--!>".
  void comment() {
    if (peek() == '>') {
      ++at_;
      return;
    }
    if (peek() == '-' && peek(1) == '>') {
      at_ += 2;
      return;
    }
    const std::size_t plain = text_.find("-->", at_);
    const std::size_t bang = text_.find("--!>", at_);
    const std::size_t end = std::min(plain, bang);
    at_ = end == std::string_view::npos ? text_.size() : end + (end == plain ? 3 : 4);
  }

  // After "<" or "</", at the tag name's first letter.
  void tag(bool end) {
    Tag tag;
    tag.end = end;
    read_tag(tag);
    bound_.attributes = std::max(bound_.attributes, tag.attributes);
    if (!tag.complete) return;
    if (tag.end) {
      end_tag(tag.name, tag.bare);
    } else {
      start_tag(tag);
    }
  }

  void read_tag(Tag& tag) {
    while (at_ < text_.size() && !is_tag_space(text_[at_]) && text_[at_] != '/' && text_[at_] != '>') {
      tag.name.push_back(ascii::to_lower(text_[at_]));
      ++at_;
    }
    tag.bare = peek() == '>';
    // Attributes, as the tokenizer reads them from "before attribute name" on.
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (is_tag_space(c)) {
        ++at_;
      } else if (c == '>') {
        ++at_;
        tag.complete = true;
        return;
      } else if (c == '/') {
        ++at_;
        if (peek() == '>') {
          ++at_;
          tag.self_closing = true;
          tag.complete = true;
          return;
        }
      } else {
        attribute(tag);
      }
    }
  }

  void attribute(Tag& tag) {
    ++tag.attributes;
    const std::size_t name_start = at_;
    ++at_;  // the first character is part of the name even when it is "="
    while (at_ < text_.size() && !is_tag_space(text_[at_]) && text_[at_] != '/' && text_[at_] != '>' &&
           text_[at_] != '=') {
      ++at_;
    }
    const std::string_view name = text_.substr(name_start, at_ - name_start);
    while (at_ < text_.size() && is_tag_space(text_[at_])) ++at_;
    if (peek() != '=') {
      note_attribute(tag, name, {});
      return;
    }
    ++at_;
    while (at_ < text_.size() && is_tag_space(text_[at_])) ++at_;
    std::size_t value_start = at_;
    std::size_t value_end;
    const char quote = peek();
    if (quote == '"' || quote == '\'') {
      value_start = ++at_;
      const std::size_t close = text_.find(quote, at_);
      value_end = close == std::string_view::npos ? text_.size() : close;
      at_ = close == std::string_view::npos ? text_.size() : close + 1;
    } else {
      while (at_ < text_.size() && !is_tag_space(text_[at_]) && text_[at_] != '>') ++at_;
      value_end = at_;
    }
    note_attribute(tag, name, text_.substr(value_start, value_end - value_start));
  }

  static void note_attribute(Tag& tag, std::string_view name, std::string_view value) {
    tag.font_breakout = tag.font_breakout || ascii::iequals(name, "color") || ascii::iequals(name, "face") ||
                        ascii::iequals(name, "size");
    if (!tag.encoding && ascii::iequals(name, "encoding")) tag.encoding = ascii::lowercase(value);
  }

  // The namespace of the topmost element gumbo still has open, as far as the model knows.
  const Entry* current() const {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (!it->dead) return &*it;
    }
    return nullptr;
  }
  Space current_space() const {
    const Entry* entry = current();
    return entry != nullptr ? entry->space : Space::Html;
  }

  bool processed_as_html(const Tag& tag) const {
    const Entry* entry = current();
    if (entry == nullptr || entry->space == Space::Html || entry->html_integration_point) return true;
    if (entry->space == Space::MathMl && is_one_of(entry->name, kMathTextIntegrationPoints)) {
      return tag.name != "mglyph" && tag.name != "malignmark";
    }
    return false;
  }

  bool breaks_out(const Tag& tag) const {
    if (is_one_of(tag.name, kBreakout)) return true;
    return tag.name == "font" && tag.font_breakout;
  }

  void start_tag(const Tag& tag) {
    if (!processed_as_html(tag) && !(current()->name == "annotation-xml" && tag.name == "svg")) {
      if (!breaks_out(tag)) {
        if (!tag.self_closing || foreign_uncertain_) push_foreign(tag, current()->space);
        return;
      }
      // gumbo pops every foreign element down to an HTML one or an integration point.
      for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
        if (it->dead) continue;
        if (it->space == Space::Html || it->html_integration_point ||
            (it->space == Space::MathMl && is_one_of(it->name, kMathTextIntegrationPoints))) {
          break;
        }
        it->dead = true;
      }
    }
    html_start_tag(tag);
  }

  void push_foreign(const Tag& tag, Space space) {
    Entry entry{.name = tag.name, .space = space};
    if (space == Space::Svg) entry.html_integration_point = is_one_of(tag.name, kSvgHtmlIntegrationPoints);
    if (space == Space::MathMl && tag.name == "annotation-xml") {
      entry.html_integration_point = tag.encoding == "text/html" || tag.encoding == "application/xhtml+xml";
    }
    push(std::move(entry));
  }

  void html_start_tag(const Tag& tag) {
    const std::string& name = tag.name;
    if (name == "svg" || name == "math") {
      if (selects_ > 0 || uncertain_) {
        // gumbo ignores these in a select and after a frameset, where the model
        // cannot be sure it is: whether a CDATA section, a comment or an
        // attribute that follows hides markup is then unknown.
        give_up();
        return;
      }
      if (!tag.self_closing) push_foreign(tag, name == "svg" ? Space::Svg : Space::MathMl);
      return;
    }
    if (name == "isindex") {
      depth_ += kIsindexWeight;
      note();
      depth_ -= kIsindexWeight;
    }
    if (is_one_of(name, kVoid)) return;
    if (name == "frameset") uncertain_ = true;
    if (name == "select") ++selects_;
    push(Entry{.name = name,
               .space = Space::Html,
               .formatting = is_one_of(name, kFormatting),
               .weight = name == "table" ? kTableWeight : 1});
    if (name == "script") {
      text(TextKind::Script, name, false);
    } else if (name == "textarea") {
      text(TextKind::Escapable, name, false);
    } else if (is_one_of(name, kRawText) || name == "title") {
      // In a select, gumbo ignores these tags, so what follows may be markup;
      // after a frameset it ignores almost every tag.
      text(name == "title" ? TextKind::Escapable : TextKind::RawText, name, selects_ > 0 || uncertain_);
    } else if (name == "plaintext") {
      text(TextKind::Plain, name, selects_ > 0 || uncertain_);
    }
  }

  void push(Entry entry) {
    if (entry.formatting) ++formatting_;
    depth_ += entry.weight;
    stack_.push_back(std::move(entry));
    note();
  }

  void pop() {
    const Entry& entry = stack_.back();
    if (entry.formatting) --formatting_;
    if (entry.name == "select" && entry.space == Space::Html) --selects_;
    depth_ -= entry.weight;
    stack_.pop_back();
  }

  void note() {
    bound_.depth = std::max(bound_.depth, kImpliedRoot + depth_ + formatting_ + unclosed_);
    bound_.formatting = std::max(bound_.formatting, formatting_ + unclosed_);
  }

  // Pops the entry named `name` only where gumbo surely pops it too: it is the
  // topmost element gumbo has open, or one of the containers above which only
  // elements gumbo closes on its own are left. html and body are never popped:
  // gumbo keeps them open after their end tags.
  void end_tag(const std::string& name, bool bare) {
    // In foreign content gumbo also matches end tags below the current node and
    // hands them to the HTML rules, which may leave foreign content; from then on
    // the model no longer knows for sure whether gumbo is in it.
    const bool foreign = current_space() != Space::Html;
    // There gumbo matches an element it has no name of its own for by the end
    // tag's text, so "</t >" or "</t/>" never closes a "t".
    if (!bare && (foreign || foreign_uncertain_)) {
      foreign_uncertain_ = true;
      return;
    }
    if (!pops(name) && foreign) foreign_uncertain_ = true;
  }

  bool pops(const std::string& name) {
    if (uncertain_ || name == "html" || name == "body") return false;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const Entry& entry = stack_[i];
      if (entry.dead) continue;
      if (entry.name == name) {
        const bool topmost = std::all_of(stack_.begin() + static_cast<std::ptrdiff_t>(i) + 1, stack_.end(),
                                         [](const Entry& above) { return above.dead; });
        if (!topmost && !(entry.space == Space::Html && is_one_of(name, kLenientContainers))) return false;
        while (stack_.size() > i) pop();
        return true;
      }
      if (entry.space != Space::Html || !is_one_of(entry.name, kImpliedEnd)) return false;
    }
    return false;
  }

  // After the start tag of an element whose content the tokenizer reads as text.
  // `both`: gumbo may instead read it as markup, so its start tags are counted
  // (never to be closed) and nothing in it closes anything.
  void text(TextKind kind, const std::string& name, bool both) {
    const std::size_t start = at_;
    const std::size_t end = kind == TextKind::Plain     ? text_.size()
                            : kind == TextKind::Script ? script_end()
                                                        : appropriate_end_tag(at_, name);
    if (both || uncertain_ || foreign_uncertain_) count_start_tags(start, end);
    at_ = end;
  }

  // Counts every start tag from `from` to `to` as an element never closed, with
  // the elements gumbo builds around it.
  void count_start_tags(std::size_t from, std::size_t to) {
    to = std::min(to, text_.size());
    for (std::size_t i = from; i < to; ++i) {
      if (text_[i] != '<' || i + 1 >= text_.size() || !is_letter(text_[i + 1])) continue;
      std::size_t end = i + 1;
      while (end < text_.size() && !is_tag_space(text_[end]) && text_[end] != '/' && text_[end] != '>') ++end;
      unclosed_ += start_tag_weight(text_.substr(i + 1, end - i - 1));
      i = end - 1;
    }
    note();
  }

  // Where the model can no longer follow gumbo, each start tag left on the page
  // counts as an element never closed: a bound whatever gumbo makes of the rest.
  void give_up() {
    count_start_tags(at_, text_.size());
    at_ = text_.size();
  }

  // The position of the first "</name" followed by white space, "/" or ">" from
  // `from` on (ASCII case-insensitive), or the end of the page.
  std::size_t appropriate_end_tag(std::size_t from, std::string_view name) const {
    for (std::size_t lt = text_.find("</", from); lt != std::string_view::npos; lt = text_.find("</", lt + 1)) {
      if (is_end_tag_of(lt, name)) return lt;
    }
    return text_.size();
  }

  bool is_end_tag_of(std::size_t lt, std::string_view name) const {
    const std::size_t after = lt + 2 + name.size();
    return starts_with_ci(lt + 2, name) && after < text_.size() &&
           (is_tag_space(text_[after]) || text_[after] == '/' || text_[after] == '>');
  }

  bool is_script_start_at(std::size_t lt) const {
    const std::size_t after = lt + 1 + 6;
    return starts_with_ci(lt + 1, "script") && after < text_.size() &&
           (is_tag_space(text_[after]) || text_[after] == '/' || text_[after] == '>');
  }

  // The end of a script's text, with the escaped and double-escaped states: inside
  // "<!--", a "<script" makes the next "</script" end only that inner part.
  std::size_t script_end() const {
    enum class State { Data, Escaped, DoubleEscaped } state = State::Data;
    std::size_t dashes = 0;
    for (std::size_t i = at_; i < text_.size(); ++i) {
      const char c = text_[i];
      if (state == State::Data) {
        if (c != '<') continue;
        if (is_end_tag_of(i, "script")) return i;
        if (text_.substr(i).starts_with("<!--")) {
          state = State::Escaped;
          dashes = 2;
          i += 3;
        }
        continue;
      }
      if (c == '-') {
        ++dashes;
        continue;
      }
      if (c == '>' && dashes >= 2) {
        state = State::Data;
      } else if (c == '<' && state == State::Escaped) {
        if (is_end_tag_of(i, "script")) return i;
        if (is_script_start_at(i)) {
          state = State::DoubleEscaped;
          i += 7;  // the character after the name is text, not the end of a comment
        }
      } else if (c == '<' && state == State::DoubleEscaped && is_end_tag_of(i, "script")) {
        state = State::Escaped;
        i += 8;
      }
      dashes = 0;
    }
    return text_.size();
  }

  std::string_view text_;
  const ShapeLimits& limits_;
  std::size_t at_ = 0;
  std::vector<Entry> stack_;
  std::size_t depth_ = 0;
  std::size_t formatting_ = 0;
  // Start tags counted where the model cannot tell whether gumbo opened them.
  std::size_t unclosed_ = 0;
  std::size_t selects_ = 0;
  // After a frameset gumbo ignores most tags, in ways the model does not follow.
  bool uncertain_ = false;
  // After an end tag in foreign content that the model could not follow.
  bool foreign_uncertain_ = false;
  ShapeBound bound_;
};

}  // namespace

ShapeBound shape_bound(std::string_view text, const ShapeLimits& stop_beyond) {
  return Scanner(text, stop_beyond).run();
}

bool within(const ShapeBound& bound, const ShapeLimits& limits) {
  return bound.depth <= limits.depth && bound.formatting <= limits.formatting &&
         bound.attributes <= limits.attributes;
}

}  // namespace quorvane_downloader::platform::html
