#pragma once

// The portal's paged order overview: one page read into orders and the link to
// the next page, with every check that keeps the walk on the overview of the
// portal origin. Pure: the walk itself is VendorClient::list_orders.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date.h"
#include "platform/html.h"
#include "platform/url.h"
#include "portal/error.h"
#include "portal/links.h"

namespace quorvane_downloader {

inline constexpr std::string_view kOrdersPerPageParameter = "limit";
inline constexpr std::string_view kOrdersPerPageValue = "50";

// One row of the overview. Every text is normalised element text and never empty.
struct Order {
  std::string order_number;
  std::string job_number;
  Date order_date;
  std::optional<std::string> reference;
  std::string status;
  // Absolute, on the portal origin, path exactly the detail path, no fragment:
  // the URL that is requested.
  platform::Url detail_url;

  friend bool operator==(const Order&, const Order&) = default;
};

// What one overview page holds.
struct OrderPage {
  std::vector<Order> orders;  // in page order
  std::optional<platform::Url> next_page;
};

// Reads one decoded overview page. `page_url` is where it came from (the base of
// pagination links), `base_url` the portal's (the base of detail links and the
// origin every link must keep). Fails with UnexpectedResponse (not a logged-in
// overview page, two different next links, no orders without the verified empty
// result), MalformedOrder (with the field) or UnsafeOrderLink.
std::expected<OrderPage, VendorError> parse_order_page(std::string_view html, const platform::Url& page_url,
                                                      const platform::Url& base_url);
// The same for a page that is already parsed, so that it is parsed only once.
std::expected<OrderPage, VendorError> parse_order_page(const platform::html::Document& document,
                                                      const platform::Url& page_url, const platform::Url& base_url);

// The value of the row's first labelled pair whose label is `label` and whose
// value is not empty; nothing when there is none.
std::optional<std::string> optional_field(platform::html::Element row, std::string_view label);

// Drops every "limit" piece from the query and appends "limit=50", so that every
// page asks for 50 orders whatever the portal wrote into its links.
void set_orders_per_page(platform::Url& url);

// Whether the page shows the portal's "no results" block and no enabled next link.
bool is_verified_empty_order_result(const platform::html::Document& document);

// A date written as the overview writes it, "05.03.2024" (day.month.year, all of
// the text, a day that exists); nothing otherwise.
std::optional<Date> parse_order_date(std::string_view text);

}  // namespace quorvane_downloader
