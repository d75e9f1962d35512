#pragma once

// Dates as the end-to-end tests need them: the program's own idea of today, and
// where an invoice of a day lands below the download root.

#include <filesystem>
#include <string_view>

#include "platform/date.h"

namespace quorvane_downloader::testing {

// Today in the local time zone, as the program computes its date ranges.
Date local_today();
// The year folder and file name of an invoice with a usable number, relative to the download root.
std::filesystem::path numbered_invoice_path(Date order_date, std::string_view number);

}  // namespace quorvane_downloader::testing
