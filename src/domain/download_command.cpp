/*
 * Runs a download command as one straight sequence: work out the date range, discover the
 * invoices, plan, then fetch the batch. Each stage hands its result to the next and tells `report`
 * about it, and a failed discovery ends the command before a plan is made.
 */
#include "download_command.h"

#include <utility>

#include "date_range.h"
#include "platform/date.h"

namespace quorvane_downloader {

namespace {

std::expected<discovery::DiscoveryReport, discovery::DiscoveryError> discover_range(
    std::optional<std::int32_t> year, VendorClient& client, const AppPaths& paths, DownloadState& history,
    DownloadMode mode, DownloadCommandReport& report) {
  auto range = year ? calendar_year_range(*year) : recent_date_range(platform::local_today());
  if (!range) {
    // A range error is wrapped as a portal error, so the caller has a single failure path to
    // handle.
    return std::unexpected(discovery::DiscoveryError{
        {}, discovery::DiscoveryFailure::vendor(VendorError::invalid_year(range.error().year))});
  }
  return discovery::discover(
      client, paths, history, [&report](const discovery::DiscoveryEvent& event) { report.discovery_event(event); },
      range->first, range->second, mode);
}

}  // namespace

void run_download_command(std::optional<std::int32_t> year, VendorClient& client, const AppPaths& paths,
                          DownloadState& history, DownloadMode mode, DownloadCommandReport& report) {
  auto discovered = discover_range(year, client, paths, history, mode, report);
  report.discovery_ended();
  if (!discovered) {
    report.discovery_failed(discovered.error());
    return;
  }

  // Only the invoices are moved out; the warnings and the cached-order count in `discovered` are
  // still read below.
  auto plan = batch::DownloadPlan::create(std::move(discovered->invoices), history, mode);
  // The counts are taken now because the next call moves the plan away.
  report.planned(discovered->warnings, PlannedDownloads{plan.discovered, discovered->cached_orders, plan.skipped,
                                                        plan.invoices.size()});
  const batch::BatchSummary summary = batch::run_download_plan(
      client, paths, history, std::move(plan), [&report](std::size_t handled) { report.invoices_handled(handled); });
  report.batch_ended(summary, discovered->warnings.size());
}

}  // namespace quorvane_downloader
