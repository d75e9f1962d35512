#pragma once

// The stand-in portal's HTML pages, written as UTF-8 the way the shop lays them out.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portal.h"

namespace qvx::portal::pages {

// For text and double-quoted attribute values; apostrophes stay, as the shop's scripts
// in onclick attributes carry them literally.
std::string escape(std::string_view text);

// The start page with the login form; `rejected` adds the shop's warning box.
std::string login_page(bool rejected);
// The start page of a logged-in customer.
std::string welcome_page();

struct PaginationLink {
  std::string href;
  std::string label;  // text, or empty for an icon
  std::string icon;   // e.g. "fa-chevron-right"; empty: none
  bool disabled = false;
  bool active = false;

  static PaginationLink page(std::string href, std::size_t number, bool active);
  static PaginationLink arrow(std::string href, std::string icon, bool disabled);
};

// One page of the order overview: `orders` are those shown on it, `links` the
// pagination row (none at all when empty).
// Without orders the page shows the empty-result block unless `empty_result_block` is false.
std::string overview_page(const std::vector<const Order*>& orders,
                          const std::vector<PaginationLink>& links, bool empty_result_block = true);
std::string detail_page(const Order& order);
std::string not_found_page(bool logged_in);

}  // namespace qvx::portal::pages
