#pragma once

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

namespace quorvane_downloader {

// The history file's name inside the application data directory.
inline constexpr std::string_view kStateFileName = "state.json";

// One downloaded invoice: where its PDF went, relative to the download folder.
struct DownloadRecord {
  Date order_date;
  // Must be valid UTF-8 to be saved.
  std::filesystem::path relative_path;

  friend bool operator==(const DownloadRecord&, const DownloadRecord&) = default;
};

// The final invoices an order's detail page showed when it was last read.
struct OrderInvoiceRecord {
  Date order_date;
  std::string status;
  // In page order; never empty in a stored record.
  std::vector<std::string> invoice_ids;

  friend bool operator==(const OrderInvoiceRecord&, const OrderInvoiceRecord&) = default;
};

class StateError {
 public:
  enum class Kind { Inspect, Read, Malformed, CreateDirectory, CreateTemporary, Serialize, Write, Publish };

  // An operating-system failure.
  StateError(Kind kind, std::error_code os_error) : kind_(kind), os_error_(os_error) {}
  // A failure of the JSON text itself (Malformed, Serialize), described for the log.
  StateError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  // The operating-system error, if that was the cause.
  std::error_code os_error() const { return os_error_; }
  // The cause for the log: the JSON problem or the operating-system error.
  std::string cause() const;
  // The sentence the user sees.
  std::string_view message() const;

 private:
  Kind kind_;
  std::error_code os_error_;
  std::string detail_;
};

// Keyed by order cache key; nothing marks a key for removal.
using OrderCacheUpdates = std::map<std::string, std::optional<OrderInvoiceRecord>, std::less<>>;

// The download history and invoice-link cache of state.json. Every changing
// operation first publishes a complete new file and changes memory only when
// that worked, so file and memory never disagree. A process killed during a
// save can leave its ".tmp" file beside state.json: it is never read, later
// saves choose other names, and nothing removes it.
class DownloadState {
 public:
  // Keys compare by their UTF-8 bytes, which is the order of the file.
  using DownloadedInvoices = std::map<std::string, DownloadRecord, std::less<>>;
  using DiscoveredOrderInvoices = std::map<std::string, OrderInvoiceRecord, std::less<>>;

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

namespace detail {

// Benchmarks skip the fsync to measure the program's own work apart from the disk.
enum class Durability { Synced, SkipSyncForBenchmark };

std::expected<void, StateError> save_state(const AppPaths& paths,
                                           const DownloadState::DownloadedInvoices& downloaded_invoices,
                                           const DownloadState::DiscoveredOrderInvoices& discovered_order_invoices,
                                           Durability durability);

}  // namespace detail

}  // namespace quorvane_downloader
