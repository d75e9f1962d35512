#pragma once

// gumbo has no limits of its own, and some of its work grows with the depth of
// the open elements (scope checks on every block start tag) and with the
// attributes of one element (a duplicate check per attribute): a page of 100,000
// nested elements or of a few very long attribute lists stalls it for many
// seconds, a 16 MiB one for hours. A browser bounds both. Before gumbo sees a
// page, one linear pass reads it with the tokenizer's rules and a pessimistic
// model of the tree builder and gives an upper bound of what gumbo would build;
// a page whose bound exceeds a limit is not parsed at all.
//
// Not for use outside src/platform.

#include <cstddef>
#include <string_view>

namespace quorvane_downloader::platform::html {

struct ShapeBound {
  // At least the deepest nesting of elements gumbo reaches (html, head and body
  // included), counting the formatting elements it may rebuild as well.
  std::size_t depth = 0;
  // At least the formatting elements gumbo may reopen at one place (its list of
  // active formatting elements): each text after a closed block rebuilds them.
  std::size_t formatting = 0;
  // At least the most attributes one tag carries (duplicates included).
  std::size_t attributes = 0;
};

struct ShapeLimits {
  std::size_t depth;
  std::size_t formatting;
  std::size_t attributes;
};

// The limits pages are held to. Real portal pages nest below 30 and have far fewer
// attributes per element; browsers cut the tree at a few hundred levels.
inline constexpr ShapeLimits kShapeLimits{.depth = 256, .formatting = 32, .attributes = 64};

// The bound for `text`. The pass stops early once a limit of `stop_beyond` is
// exceeded, so the figures are then only as large as needed to tell.
ShapeBound shape_bound(std::string_view text, const ShapeLimits& stop_beyond = kShapeLimits);

bool within(const ShapeBound& bound, const ShapeLimits& limits);

}  // namespace quorvane_downloader::platform::html
