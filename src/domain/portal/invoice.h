#pragma once

#include <string>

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

}  // namespace quorvane_downloader
