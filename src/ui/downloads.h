#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "download_mode.h"
#include "platform/translation.h"

namespace quorvane_downloader {
class VendorClient;
struct AppPaths;
class DownloadState;
}  // namespace quorvane_downloader

namespace quorvane_downloader::ui {

inline constexpr std::string_view kYearNotANumber = platform::translatable("Enter a calendar year as a number.");
inline constexpr std::string_view kYearOutOfRange = platform::translatable("Enter a year from 1 through {max_year}.");
inline constexpr std::size_t kMaxShownInvoiceIdCharacters = 120;

// The progress displays of a download command (bars use platform::kBarProgressChars).
// The spinner ticks while the first overview page loads; the discovery bar
// counts orders, the download bar pending invoices. The discovery bar's text
// takes the plural form of its number of orders (in English the same text).
inline constexpr std::string_view kDiscoverySpinnerTemplate = platform::translatable("{spinner} Listing orders…");
inline constexpr platform::PluralText kDiscoveryBarTemplates = platform::translatable_plural(
    "{bar:40.cyan/blue} Collecting invoice download links — {pos}/{len} orders",
    "{bar:40.cyan/blue} Collecting invoice download links — {pos}/{len} orders");
inline constexpr std::string_view kDiscoveryBarTemplate = kDiscoveryBarTemplates.plural;
inline constexpr std::string_view kDownloadBarTemplate =
    platform::translatable("{bar:40.cyan/blue} {pos}/{len} downloading");

// The lines a download command prints, on the stream named beside each.
inline constexpr std::string_view kDiscoveryWarningsLine =
    platform::translatable("Invoice-link warnings: {count}");  // stderr
inline constexpr std::string_view kOrderWarningLine = platform::translatable("Order warning: {warning}");  // stderr
inline constexpr std::string_view kDiscoveryFailedLine =
    platform::translatable("Could not discover invoices: {reason}");  // stderr
inline constexpr std::string_view kFoundLine = platform::translatable(
    "Found: {found}  Cached orders: {cached_orders}  Skipped: {skipped}  Pending: {pending}");  // stdout
inline constexpr std::string_view kSummaryLine = platform::translatable(
    "Downloaded: {downloaded}  Skipped: {skipped}  Failed: {failed}  Naming warnings: {naming_warnings}  "
    "Discovery warnings: {discovery_warnings}");  // stdout
inline constexpr std::string_view kNamingWarningLine =
    platform::translatable("Invoice {invoice} naming warning: {warning}");  // stderr
inline constexpr std::string_view kFailureLine =
    platform::translatable("Invoice {invoice} failed: {reason}");  // stderr
inline constexpr std::string_view kStoppedLine = platform::translatable(
    "Stopped after invoice {invoice} because download history could not be saved: {reason}");  // stderr
inline constexpr std::string_view kUnattemptedLine =
    platform::translatable("Invoices not attempted: {count}");  // stderr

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
