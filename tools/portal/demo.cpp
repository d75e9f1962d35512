#include <string>

#include "portal.h"

namespace qvx::portal {
namespace {

constexpr std::string_view kDemoCustomer = "100200";
constexpr std::string_view kDemoPassword = "demo-passwort";
// Small pages, so that the program walks several of them even though it asks for 50.
constexpr std::size_t kDemoPageSize = 5;

}  // namespace

Scenario Scenario::demo(std::chrono::year_month_day today) {
  using namespace std::chrono;
  Scenario scenario;
  scenario.customers.push_back({std::string(kDemoCustomer), std::string(kDemoPassword)});
  scenario.page_size_cap = kDemoPageSize;

  // Six orders spread from today back to January 1, then six in the previous year,
  // newest first.
  sys_days now{today};
  sys_days new_year{today.year() / January / 1};
  std::vector<year_month_day> dates;
  for (int k = 0; k < 6; ++k) dates.push_back(year_month_day{now - (now - new_year) * k / 6});
  for (unsigned m : {11u, 9u, 7u, 5u, 3u, 1u}) dates.push_back((today.year() - years{1}) / month{m} / 14);

  struct Row {
    const char* status;
    const char* reference;
  };
  static constexpr Row rows[] = {
      {"In Produktion", "Flyer Sommerfest"},
      {"Versendet", nullptr},
      {"Versendet", "Visitenkarten Müller"},
      {"Zugestellt", "Plakate A1"},
      {"Zugestellt", nullptr},
      {"Zugestellt", "Broschüre Frühjahr"},
      {"Zugestellt", "Briefpapier"},
      {"Zugestellt", nullptr},
      {"Storniert", "Aufkleber rund"},
      {"Zugestellt", "Roll-up"},
      {"Zugestellt", nullptr},
      {"Zugestellt", "Postkarten"},
  };
  for (std::size_t i = 0; i < dates.size(); ++i) {
    std::string number = std::to_string(5'100'240 - i * 7);
    Order order;
    order.order_number = number;
    order.job_number = "A-" + std::to_string(880'400 - i * 13);
    order.date = dates[i];
    if (rows[i].reference) order.reference = rows[i].reference;
    order.status = rows[i].status;
    order.n_id = std::to_string(73'100 - i * 3);
    if (i == 0) {
      // Still being printed: only a preliminary invoice so far.
      order.invoices.push_back(InvoiceButton::preliminary(number + "-0"));
    } else if (i == 4) {
      // A page the program cannot read: it reports this order and goes on.
      order.invoices.push_back(InvoiceButton::malformed(number + "-1"));
    } else if (i == 8) {
      // Cancelled with a credit note: two final invoices.
      order.invoices.push_back(InvoiceButton::final_invoice(number + "-1"));
      order.invoices.push_back(InvoiceButton::final_invoice(number + "-2"));
    } else {
      order.invoices.push_back(InvoiceButton::final_invoice(number + "-1"));
    }
    order.invoices.push_back({.kind = InvoiceButton::Kind::Other, .id = {}, .onclick = "reorder('" + order.n_id + "')"});
    scenario.orders.push_back(std::move(order));
  }
  return scenario;
}

}  // namespace qvx::portal
