#pragma once

// The download history and invoice-link cache, and the rules that change them.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "paths.h"
#include "platform/date.h"
#include "platform/files.h"
#include "state_records.h"

namespace quorvane_downloader {

// The history file's name inside the application data directory.
inline constexpr std::string_view kStateFileName = "state.json";

// Keyed by order cache key; nothing marks a key for removal.
using OrderCacheUpdates = std::map<std::string, std::optional<OrderInvoiceRecord>, std::less<>>;

// The download history and invoice-link cache of state.json. Every changing
// operation first publishes a complete new file and changes memory only when
// that worked, so file and memory never disagree. The new file has no name
// until it replaces the old one where the file system allows; otherwise a
// process killed during a save can leave a ".tmp" file beside state.json,
// which is never read and which the next start removes.
class DownloadState {
 public:
  using DownloadedInvoices = quorvane_downloader::DownloadedInvoices;
  using DiscoveredOrderInvoices = quorvane_downloader::DiscoveredOrderInvoices;

  DownloadedInvoices downloaded_invoices;
  DiscoveredOrderInvoices discovered_order_invoices;

  // Reads the history; a missing file is an empty history (nothing is created).
  // Inspect or Read when the file cannot be opened, Malformed when it is not
  // exactly the layout this program writes.
  static std::expected<DownloadState, StateError> load(const AppPaths& paths);

  // Replaces the file with this state in one step; on failure the previous
  // file stays as it was and no temporary file remains.
  std::expected<void, StateError> save(const AppPaths& paths) const;

  bool is_downloaded(std::string_view invoice_id) const;

  // Adds or replaces the record of one invoice, in the file and then in memory.
  std::expected<void, StateError> record_downloaded(const AppPaths& paths, std::string invoice_id,
                                                    DownloadRecord record);

  // The invoice ids cached for `key`, only while they can be trusted: same
  // date, exactly the same status, not empty, and every one downloaded.
  std::optional<std::vector<std::string>> cached_order_invoices(std::string_view key, Date order_date,
                                                                std::string_view status) const;

  // Applies the updates to the cache and saves, unless they change nothing.
  std::expected<void, StateError> persist_order_cache_updates(const AppPaths& paths, OrderCacheUpdates updates);

  // Saves an empty history and then forgets everything; PDFs stay on disk.
  std::expected<void, StateError> clear(const AppPaths& paths);

  friend bool operator==(const DownloadState&, const DownloadState&) = default;
};

}  // namespace quorvane_downloader
