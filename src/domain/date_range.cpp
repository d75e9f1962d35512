#include "date_range.h"

#include <chrono>

namespace quorvane_downloader {

std::expected<std::pair<Date, Date>, DateRangeError> recent_date_range(Date today) {
  using namespace std::chrono;
  // In the first quarter the previous year is still being closed, so its invoices count as new as well.
  const bool early_in_year = today.month() <= March;
  const year start_year = early_in_year ? today.year() - years{1} : today.year();
  const Date start = start_year / January / 1;
  if (!start.ok()) return std::unexpected(DateRangeError{static_cast<int>(start_year)});
  return std::pair{start, today};
}

std::expected<std::pair<Date, Date>, DateRangeError> calendar_year_range(std::int32_t year) {
  const std::chrono::year y{year};
  if (year < 1 || year > static_cast<int>(std::chrono::year::max())) {
    return std::unexpected(DateRangeError{year});
  }
  const Date start = y / std::chrono::January / 1;
  const Date end = y / std::chrono::December / 31;
  if (!start.ok() || !end.ok()) return std::unexpected(DateRangeError{year});
  return std::pair{start, end};
}

}  // namespace quorvane_downloader
