/*
 * Renders a fixed set of made-up orders through the portal's page builder, with only the
 * pagination links varying.
 */
#include "overview_fixture.h"

#include <chrono>

#include "portal.h"

namespace qvx_bench {

std::string fifty_order_overview(const std::vector<qvx::portal::pages::PaginationLink>& links) {
  using namespace std::chrono;
  using qvx::portal::Order;
  std::vector<Order> orders;
  for (int i = 0; i < kOrdersPerPage; ++i) {
    // Integer division gives two orders a day: 0 and 1 fall on the 28th, 48 and 49 on the 4th.
    Order order = Order::make(std::to_string(4711000 + i), year{2024} / 3 / day(28 - i / 2));
    order.reference = "Flyer Frühjahrsaktion " + std::to_string(i);
    orders.push_back(std::move(order));
  }
  std::vector<const Order*> shown;
  for (const auto& order : orders) shown.push_back(&order);
  return qvx::portal::pages::overview_page(shown, links);
}

}  // namespace qvx_bench
