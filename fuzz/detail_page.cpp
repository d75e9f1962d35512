// The detail page reader: every invoice it returns has a usable id and the one
// safe download URL for it.

#include "fuzz_check.h"
#include "portal/invoices.h"

namespace qvx = quorvane_downloader;
using quorvane_downloader::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  static const auto base = qvx::platform::Url::parse("https://www.quorvane.de/");
  const qvx::Date order_date{year{2024}, month{3}, day{5}};
  const auto result = qvx::parse_invoice_page(qvx::fuzz::as_text(data, size), *base, order_date);
  if (!result) {
    (void)result.error().message();
    return 0;
  }
  for (const qvx::Invoice& invoice : *result) {
    check(!invoice.id.empty(), "an invoice id is not empty");
    check(invoice.id.find_first_of("\\'") == std::string::npos, "an invoice id has no backslash or apostrophe");
    check(qvx::is_safe_invoice_url(invoice, *base), "an invoice's download URL is safe");
    check(invoice.order_date == order_date, "an invoice keeps its order's date");
  }
  return 0;
}
