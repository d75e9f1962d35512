#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "platform/date.h"
#include "platform/url.h"

namespace quorvane_downloader {

// One invoice of an order, as found on the order's detail page.
struct Invoice {
  // The portal's identifier: never empty, no control character, backslash or
  // apostrophe. The key of the download history.
  std::string id;
  // Always the invoice download URL the portal base URL gives for `id`.
  platform::Url download_url;
  // The date of the order that listed the invoice: it picks the year folder.
  Date order_date;

  friend bool operator==(const Invoice&, const Invoice&) = default;
};

// Which invoices of a run are kept: the first of each id. A later one with
// the same id is the same invoice listed again.
class FirstOfEachId {
 public:
  // Whether `id` comes for the first time; from now on it has been seen.
  bool keep(const std::string& id) { return seen_.insert(id).second; }

 private:
  std::set<std::string, std::less<>> seen_;
};

// An invoice number as the portal writes it, digits, one hyphen, digits
// (12345-1): the only kind taken from a download into a file name.
bool is_recognized_invoice_number(std::string_view text);

}  // namespace quorvane_downloader
