#pragma once

// One download command from start to end: the orders of a date range are
// discovered, the plan is made and the batch run, with every step reported to
// whoever shows the command.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "batch.h"
#include "discovery.h"
#include "download_mode.h"
#include "paths.h"
#include "state.h"
#include "portal/client.h"

namespace quorvane_downloader {

// What discovery found, and what of it the batch will fetch.
struct PlannedDownloads {
  std::size_t discovered = 0;     // invoices discovery delivered
  std::size_t cached_orders = 0;  // orders read from the invoice-link cache
  std::size_t skipped = 0;        // repeats, and in NewOnly mode what the history has
  std::size_t pending = 0;        // invoices the batch will fetch
};

// The steps of a command as they happen; the front end shows them. Calls come
// in this order: discovery events, then discovery_ended, then either
// discovery_failed (and nothing more) or planned, invoices_handled for each
// invoice, and batch_ended.
class DownloadCommandReport {
 public:
  virtual ~DownloadCommandReport() = default;
  virtual void discovery_event(const discovery::DiscoveryEvent& event) = 0;
  // Discovery is over, whatever its outcome.
  virtual void discovery_ended() = 0;
  // Also when the date range could not be formed: then the error is the
  // portal's InvalidYear, with no warnings.
  virtual void discovery_failed(const discovery::DiscoveryError& error) = 0;
  virtual void planned(const std::vector<discovery::DiscoveryWarning>& warnings, const PlannedDownloads& plan) = 0;
  // The number of invoices handled so far: 1, 2, ...
  virtual void invoices_handled(std::size_t handled) = 0;
  virtual void batch_ended(const batch::BatchSummary& summary, std::size_t discovery_warnings) = 0;
};

// Runs one download command to its end. `year` absent means the recent orders,
// counted from the local date. It has no error result: everything goes to `report`.
void run_download_command(std::optional<std::int32_t> year, VendorClient& client, const AppPaths& paths,
                          DownloadState& history, DownloadMode mode, DownloadCommandReport& report);

}  // namespace quorvane_downloader
