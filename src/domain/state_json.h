#pragma once

// The layout of state.json: its exact writer and its strict reader, behind the
// download history's record rules in state.cpp.

#include <cstddef>
#include <expected>
#include <string_view>

#include "platform/files.h"
#include "state_records.h"

namespace quorvane_downloader::state_json {

// Reads and writes both go through buffers of this size: few system calls
// without holding the whole file in memory.
inline constexpr std::size_t kBufferSize = 8 * 1024;

inline constexpr std::string_view kDownloadedInvoicesKey = "downloaded_invoices";
inline constexpr std::string_view kDiscoveredOrderInvoicesKey = "discovered_order_invoices";
inline constexpr std::string_view kOrderDateKey = "order_date";
inline constexpr std::string_view kRelativePathKey = "relative_path";
inline constexpr std::string_view kStatusKey = "status";
inline constexpr std::string_view kInvoiceIdsKey = "invoice_ids";

// Writes both maps in the exact layout of state.json, with a final newline, into
// `file` (not synced, not closed). Fails with Serialize (a text that is not valid
// UTF-8, or a failed write while serialising) or Write (the last write).
std::expected<void, StateError> write(platform::TemporaryFile& file,
                                      const DownloadedInvoices& downloaded_invoices,
                                      const DiscoveredOrderInvoices& discovered_order_invoices);

// Reads state.json from `descriptor` to its end. Fails with Read or Malformed.
std::expected<HistoryRecords, StateError> read(int descriptor);

}  // namespace quorvane_downloader::state_json
