/*
 * Splits at the first hyphen and accepts the text only when both sides are non-empty ASCII digits.
 */
#include "invoice.h"

#include <algorithm>

#include "platform/ascii.h"

namespace quorvane_downloader {

bool is_recognized_invoice_number(std::string_view text) {
  const auto hyphen = text.find('-');
  if (hyphen == std::string_view::npos) return false;
  const auto before = text.substr(0, hyphen);
  const auto after = text.substr(hyphen + 1);
  // In 12-3-4 the second part is 3-4, whose hyphen fails the digit test.
  return !before.empty() && !after.empty() && std::ranges::all_of(before, platform::ascii::is_digit) &&
         std::ranges::all_of(after, platform::ascii::is_digit);
}

}  // namespace quorvane_downloader
