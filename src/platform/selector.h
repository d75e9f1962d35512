#pragma once

// The compiled form of a selector list and the matcher over it (selector.cpp),
// which Selector::matches calls for the tree walk. Not for use outside src/platform.

#include <optional>
#include <string>
#include <vector>

#include "platform/html.h"

namespace quorvane_downloader::platform::html {

struct AttributeTest {
  std::string name;  // as written
  std::optional<std::string> value;  // nothing: the attribute only has to be present
  bool ascii_case_insensitive = false;
};

struct Compound {
  std::optional<std::string> tag;  // lower case; nothing for "*" or no type selector
  std::vector<std::string> ids;
  std::vector<std::string> classes;
  std::vector<AttributeTest> attributes;
  std::vector<Compound> negations;  // :not(...)
  bool scope = false;
};

enum class Combinator { Descendant, Child, SubsequentSibling };

// compounds[i] and compounds[i + 1] are joined by combinators[i]; the last compound
// is the subject.
struct Complex {
  std::vector<Compound> compounds;
  std::vector<Combinator> combinators;
};

struct CompiledSelector {
  std::vector<Complex> alternatives;
};

// Whether `element` matches; `scope` is what ":scope" stands for.
bool matches(const CompiledSelector& selector, Element element, std::optional<Element> scope);

}  // namespace quorvane_downloader::platform::html
