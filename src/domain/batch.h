#pragma once

// The download plan (which discovered invoices to fetch) and the batch run that
// fetches them one by one, collecting failures and stopping only when the
// history cannot be saved.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download_mode.h"
#include "downloads.h"
#include "paths.h"
#include "state.h"
#include "portal/client.h"

namespace quorvane_downloader::batch {

// The invoices a command will fetch, after duplicates (and in NewOnly mode the
// invoices already in the history) were dropped.
struct DownloadPlan {
  std::vector<Invoice> invoices;  // discovery order
  std::size_t discovered = 0;     // before any filtering
  std::size_t skipped = 0;        // discovered minus invoices.size()
  DownloadMode mode = DownloadMode::NewOnly;

  // Named `create` because `new` is a C++ keyword. The first occurrence of an id wins.
  static DownloadPlan create(std::vector<Invoice> invoices, const DownloadState& history, DownloadMode mode);
};

struct DownloadFailure {
  std::string invoice_id;  // exactly as discovery delivered it
  RecordedDownloadError error;
};

struct DownloadNamingWarning {
  std::string invoice_id;  // exactly as discovery delivered it
  InvoiceNamingWarning warning;
};

// The invoice whose recording failed, which ended the batch.
struct BatchStop {
  std::string invoice_id;
  StateError error;
};

struct BatchSummary {
  std::optional<BatchStop> stop;
  std::vector<DownloadFailure> failures;
  std::vector<DownloadNamingWarning> naming_warnings;
  std::size_t downloaded = 0;   // published, the one whose recording failed included
  std::size_t skipped = 0;      // the plan's plus those found already downloaded
  std::size_t unattempted = 0;  // never tried because the batch stopped
};

// Called with the number of invoices handled so far: 1, 2, ...
using ProgressCallback = std::function<void(std::size_t)>;

// Fetches the plan's invoices one after another. A failed invoice is collected
// and the run goes on; a history that cannot be saved stops it. Never fails itself.
BatchSummary run_download_plan(VendorClient& client, const AppPaths& paths, DownloadState& history,
                               DownloadPlan plan, const ProgressCallback& on_progress);

// "path", "state", or the download error's code.
std::string_view recorded_download_error_kind(const RecordedDownloadError& error);

}  // namespace quorvane_downloader::batch
