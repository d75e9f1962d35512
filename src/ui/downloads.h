#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "download_mode.h"

namespace quorvane_downloader {
class VendorClient;
struct AppPaths;
class DownloadState;
}  // namespace quorvane_downloader

namespace quorvane_downloader::ui {

inline constexpr std::string_view kYearNotANumber = "Enter a calendar year as a number.";
inline constexpr std::string_view kYearOutOfRange = "Enter a year from 1 through {}.";
inline constexpr std::size_t kMaxShownInvoiceIdCharacters = 120;

// The progress displays of a download command (bars use platform::kBarProgressChars).
// The spinner ticks while the first overview page loads; the discovery bar
// counts orders, the download bar pending invoices.
inline constexpr std::string_view kDiscoverySpinnerTemplate = "{spinner} Listing orders…";
inline constexpr std::string_view kDiscoveryBarTemplate =
    "{bar:40.cyan/blue} Collecting invoice download links — {pos}/{len} orders";
inline constexpr std::string_view kDownloadBarTemplate = "{bar:40.cyan/blue} {pos}/{len} downloading";

// The lines a download command prints, on the stream named beside each.
inline constexpr std::string_view kDiscoveryWarningsLine = "Invoice-link warnings: {}";           // stderr
inline constexpr std::string_view kOrderWarningLine = "Order warning: {}";                        // stderr
inline constexpr std::string_view kDiscoveryFailedLine = "Could not discover invoices: {}";       // stderr
inline constexpr std::string_view kFoundLine = "Found: {}  Cached orders: {}  Skipped: {}  Pending: {}";  // stdout
inline constexpr std::string_view kSummaryLine =
    "Downloaded: {}  Skipped: {}  Failed: {}  Naming warnings: {}  Discovery warnings: {}";  // stdout
inline constexpr std::string_view kNamingWarningLine = "Invoice {} naming warning: {}";     // stderr
inline constexpr std::string_view kFailureLine = "Invoice {} failed: {}";                   // stderr
inline constexpr std::string_view kStoppedLine =
    "Stopped after invoice {} because download history could not be saved: {}";  // stderr
inline constexpr std::string_view kUnattemptedLine = "Invoices not attempted: {}";  // stderr

// Runs one download command to its end and shows it on the terminal: the
// progress, the discovery's warnings or failure, the plan and the summary. It
// has no error result. `year` absent means the recent orders.
void download_invoices(std::optional<std::int32_t> year, VendorClient& client, const AppPaths& paths,
                       DownloadState& history, DownloadMode mode);

// The year in `text` (surrounding whitespace allowed, an optional sign, ASCII
// digits), or the sentence that tells the user what to type instead.
std::expected<std::int32_t, std::string> parse_year(std::string_view text, std::int32_t max_year);

// An invoice id as the terminal may show it: control characters replaced by
// U+FFFD, at most 120 characters and then "…". Ids come from the portal, so
// they must not be able to move the cursor or flood the screen.
std::string safe_invoice_id(std::string_view id);

}  // namespace quorvane_downloader::ui
