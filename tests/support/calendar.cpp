/*
 * Reads the clock as a local calendar date and builds an invoice's relative path from its order
 * date and number.
 */
#include "calendar.h"

#include <time.h>

#include <string>

namespace quorvane_downloader::testing {

Date local_today() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  // tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 1 becomes February
  // 2024.
  return std::chrono::year{local.tm_year + 1900} / std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)} /
         std::chrono::day{static_cast<unsigned>(local.tm_mday)};
}

std::filesystem::path numbered_invoice_path(Date order_date, std::string_view number) {
  return std::filesystem::path(std::to_string(static_cast<int>(order_date.year()))) /
         (platform::format_iso_date(order_date) + "_" + std::string(number) + ".pdf");
}

}  // namespace quorvane_downloader::testing
