// The overview page reader: every order it returns and the next page keep to
// the portal origin, with the detail path for orders, and each is a link the
// session will request.

#include "fuzz_check.h"
#include "portal/orders.h"

namespace qvx = quorvane_downloader;
using quorvane_downloader::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto base = qvx::platform::Url::parse("https://www.quorvane.de/");
  static const auto page = qvx::platform::Url::parse("https://www.quorvane.de/konto_tracking.htm?limit=50&page=2");
  const auto result = qvx::parse_order_page(qvx::fuzz::as_text(data, size), *page, *base);
  if (!result) {
    (void)result.error().message();
    return 0;
  }
  for (const qvx::Order& order : result->orders) {
    check(!order.order_number.empty() && !order.job_number.empty() && !order.status.empty(),
          "an order's texts are not empty");
    check(!order.reference || !order.reference->empty(), "a reference is absent or not empty");
    check(order.order_date.ok(), "an order date exists");
    check(qvx::is_same_origin_url(order.detail_url, *base), "a detail link stays on the portal origin");
    check(order.detail_url.path() == qvx::kDetailPath, "a detail link has the detail path");
    check(qvx::is_safe_detail_url(order.detail_url, *base), "a detail link is one the detail request takes");
  }
  if (result->next_page) {
    check(qvx::is_same_origin_url(*result->next_page, *base), "the next page stays on the portal origin");
    check(qvx::is_safe_overview_url(*result->next_page, *base), "the next page is an overview page");
  }
  return 0;
}
