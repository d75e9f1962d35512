#pragma once

// What the download history holds, apart from the rules that change it: its
// records and the error every history operation reports.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/date.h"

namespace quorvane_downloader {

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
  // The sentence the user sees, in the user's language.
  std::string_view message() const;

 private:
  Kind kind_;
  std::error_code os_error_;
  std::string detail_;
};

// Keys compare by their UTF-8 bytes, which is the order of the file.
using DownloadedInvoices = std::map<std::string, DownloadRecord, std::less<>>;
using DiscoveredOrderInvoices = std::map<std::string, OrderInvoiceRecord, std::less<>>;

// Both parts of the history as the file holds them.
struct HistoryRecords {
  DownloadedInvoices downloaded_invoices;
  DiscoveredOrderInvoices discovered_order_invoices;
};

}  // namespace quorvane_downloader
