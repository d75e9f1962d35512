// Our own matcher for the few CSS selectors the program uses
// (https://www.w3.org/TR/selectors-4/). No packaged engine gets the attribute
// flag right, and the whole set the program needs is small.

#include <algorithm>

#include "platform/invariant.h"
#include "platform/selector.h"
#include "platform/ascii.h"
#include "platform/html_work.h"

namespace quorvane_downloader::platform::html {

namespace {

// A recursive-descent reader of the selector grammar subset. Every method returns
// nothing on text it does not accept; the constructor turns that into a panic.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<CompiledSelector> selector_list() {
    CompiledSelector result;
    for (;;) {
      skip_whitespace();
      auto complex = complex_selector();
      if (!complex) return std::nullopt;
      result.alternatives.push_back(std::move(*complex));
      skip_whitespace();
      if (at_end()) return result;
      if (!consume(',')) return std::nullopt;
    }
  }

 private:
  std::optional<Complex> complex_selector() {
    Complex result;
    auto first = compound();
    if (!first) return std::nullopt;
    result.compounds.push_back(std::move(*first));
    for (;;) {
      const bool had_whitespace = skip_whitespace();
      Combinator combinator;
      if (consume('>')) {
        combinator = Combinator::Child;
      } else if (consume('~')) {
        combinator = Combinator::SubsequentSibling;
      } else if (had_whitespace && !at_end() && peek() != ',') {
        combinator = Combinator::Descendant;
      } else {
        return result;
      }
      skip_whitespace();
      auto next = compound();
      if (!next) return std::nullopt;
      result.combinators.push_back(combinator);
      result.compounds.push_back(std::move(*next));
    }
  }

  std::optional<Compound> compound() {
    Compound result;
    bool empty = true;
    if (consume('*')) {
      empty = false;
    } else if (auto name = identifier()) {
      result.tag = ascii::lowercase(*name);
      empty = false;
    }
    for (;;) {
      if (consume('#')) {
        auto name = identifier();
        if (!name) return std::nullopt;
        result.ids.emplace_back(*name);
      } else if (consume('.')) {
        auto name = identifier();
        if (!name) return std::nullopt;
        result.classes.emplace_back(*name);
      } else if (consume('[')) {
        auto test = attribute_test();
        if (!test) return std::nullopt;
        result.attributes.push_back(std::move(*test));
      } else if (consume(':')) {
        auto name = identifier();
        if (!name) return std::nullopt;
        if (ascii::iequals(*name, "scope")) {
          result.scope = true;
        } else if (ascii::iequals(*name, "not") && consume('(')) {
          skip_whitespace();
          auto negated = compound();
          skip_whitespace();
          if (!negated || !consume(')')) return std::nullopt;
          result.negations.push_back(std::move(*negated));
        } else {
          return std::nullopt;
        }
      } else {
        break;
      }
      empty = false;
    }
    if (empty) return std::nullopt;
    return result;
  }

  // After "[": name, optionally "=" and a value, optionally the "i" or "s" flag, "]".
  std::optional<AttributeTest> attribute_test() {
    AttributeTest result;
    skip_whitespace();
    auto name = identifier();
    if (!name) return std::nullopt;
    // Kept as written: Element::attribute folds case only on HTML elements.
    result.name = std::string(*name);
    skip_whitespace();
    if (consume(']')) return result;
    if (!consume('=')) return std::nullopt;
    skip_whitespace();
    if (!at_end() && (peek() == '\'' || peek() == '"')) {
      auto value = string_literal();
      if (!value) return std::nullopt;
      result.value = std::string(*value);
    } else if (auto value = identifier()) {
      result.value = std::string(*value);
    } else {
      return std::nullopt;
    }
    skip_whitespace();
    if (!at_end() && peek() != ']') {
      auto flag = identifier();
      if (!flag) return std::nullopt;
      if (ascii::iequals(*flag, "i")) {
        result.ascii_case_insensitive = true;
      } else if (!ascii::iequals(*flag, "s")) {
        return std::nullopt;
      }
      skip_whitespace();
    }
    if (!consume(']')) return std::nullopt;
    return result;
  }

  // Escapes are not supported: the program's selectors need none, and a backslash
  // in one is refused rather than read wrongly.
  std::optional<std::string_view> string_literal() {
    const char quote = text_[position_++];
    const auto end = text_.find(quote, position_);
    if (end == std::string_view::npos) return std::nullopt;
    const auto value = text_.substr(position_, end - position_);
    if (value.find('\\') != std::string_view::npos || value.find('\n') != std::string_view::npos) {
      return std::nullopt;
    }
    position_ = end + 1;
    return value;
  }

  static bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  }

  // https://www.w3.org/TR/css-syntax-3/#ident-token-diagram, without escapes.
  std::optional<std::string_view> identifier() {
    std::size_t end = position_;
    while (end < text_.size() && is_name_character(text_[end])) ++end;
    const auto name = text_.substr(position_, end - position_);
    if (name.empty() || name == "-") return std::nullopt;
    const char first = name[0] == '-' ? name[1] : name[0];
    if (first >= '0' && first <= '9') return std::nullopt;
    position_ = end;
    return name;
  }

  bool skip_whitespace() {
    const std::size_t start = position_;
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r' || peek() == '\f')) {
      ++position_;
    }
    return position_ != start;
  }

  bool consume(char c) {
    if (at_end() || peek() != c) return false;
    ++position_;
    return true;
  }

  bool at_end() const { return position_ >= text_.size(); }
  char peek() const { return text_[position_]; }

  std::string_view text_;
  std::size_t position_ = 0;
};

bool matches_compound(const Compound& compound, Element element, const std::optional<Element>& scope) {
  ++reading_work.compounds_tested;
  if (compound.tag && !ascii::iequals(*compound.tag, element.tag())) return false;
  if (compound.scope && !(scope && *scope == element)) return false;
  for (const auto& id : compound.ids) {
    if (element.attribute("id") != std::optional<std::string_view>(id)) return false;
  }
  for (const auto& name : compound.classes) {
    if (!element.has_class(name)) return false;
  }
  for (const auto& test : compound.attributes) {
    const auto value = element.attribute(test.name);
    if (!value) return false;
    if (test.value) {
      const bool equal = test.ascii_case_insensitive ? ascii::iequals(*value, *test.value) : *value == *test.value;
      if (!equal) return false;
    }
  }
  for (const auto& negation : compound.negations) {
    if (matches_compound(negation, element, scope)) return false;
  }
  return true;
}

// Why a complex selector failed at some element; it tells the caller which other
// candidates could still succeed. Trying every ancestor for every descendant
// combinator without this costs time to the power of the number of combinators on a
// deeply nested page (minutes for a few hundred levels); with it the work per
// element stays proportional to the depth. It is safe because an ancestor has no
// more ancestors than its descendant: once the ancestors ran out for the part left
// of a descendant combinator, a higher starting point cannot do better.
enum class MatchResult {
  Matched,
  // The compound did not match here; an earlier sibling or an ancestor may.
  NotMatchedRestartFromClosestLaterSibling,
  // No sibling can help; only a higher ancestor of a descendant combinator can.
  NotMatchedRestartFromClosestDescendant,
  // Nothing further up can match either: the ancestors ran out.
  NotMatchedGlobally,
};

std::optional<Element> next_candidate(Element element, Combinator combinator) {
  switch (combinator) {
    case Combinator::Child:
    case Combinator::Descendant:
      return element.parent();
    case Combinator::SubsequentSibling:
      return element.previous_sibling();
  }
  panic("unknown combinator");
}

// Right to left: compounds[index] must match `element`, and what lies left of it
// must match some element the combinator allows.
MatchResult matches_complex(const Complex& complex, std::size_t index, Element element,
                            const std::optional<Element>& scope) {
  if (!matches_compound(complex.compounds[index], element, scope)) {
    return MatchResult::NotMatchedRestartFromClosestLaterSibling;
  }
  if (index == 0) return MatchResult::Matched;
  const Combinator combinator = complex.combinators[index - 1];
  const MatchResult candidates_exhausted = combinator == Combinator::SubsequentSibling
                                               ? MatchResult::NotMatchedRestartFromClosestDescendant
                                               : MatchResult::NotMatchedGlobally;
  for (auto candidate = next_candidate(element, combinator); candidate;
       candidate = next_candidate(*candidate, combinator)) {
    const MatchResult result = matches_complex(complex, index - 1, *candidate, scope);
    if (result == MatchResult::Matched || result == MatchResult::NotMatchedGlobally) return result;
    switch (combinator) {
      case Combinator::Child:
        // The one parent failed; a descendant combinator further right may try higher up.
        return MatchResult::NotMatchedRestartFromClosestDescendant;
      case Combinator::SubsequentSibling:
        if (result == MatchResult::NotMatchedRestartFromClosestDescendant) return result;
        break;
      case Combinator::Descendant:
        break;
    }
  }
  return candidates_exhausted;
}

}  // namespace

bool matches(const CompiledSelector& selector, Element element, std::optional<Element> scope) {
  return std::any_of(selector.alternatives.begin(), selector.alternatives.end(), [&](const Complex& complex) {
    return matches_complex(complex, complex.compounds.size() - 1, element, scope) == MatchResult::Matched;
  });
}

Selector::Selector(std::string_view text, std::string_view internal_message, std::source_location location) {
  auto compiled = Parser(text).selector_list();
  if (!compiled) panic(internal_message, location);
  compiled_ = std::make_unique<CompiledSelector>(std::move(*compiled));
}

Selector::Selector(Selector&&) noexcept = default;
Selector& Selector::operator=(Selector&&) noexcept = default;
Selector::~Selector() = default;

bool Selector::matches(Element element, std::optional<Element> scope) const {
  return html::matches(*compiled_, element, scope);
}

}  // namespace quorvane_downloader::platform::html
