#pragma once

// The discovery run: every invoice of the orders of a date range, without
// duplicates, reading as few detail pages as the invoice-link cache allows.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "download_mode.h"
#include "paths.h"
#include "platform/date.h"
#include "state.h"
#include "portal/client.h"

namespace quorvane_downloader::discovery {

// "nId:<value>": the history's key of an order's cached invoice links.
inline constexpr std::string_view kOrderCacheKeyPrefix = "nId:";

// Sent once, before the overview is requested.
struct ListingOrders {
  friend bool operator==(const ListingOrders&, const ListingOrders&) = default;
};
// Sent with completed 0 right after the listing, then after each handled order
// with its 1-based position; never for an order that stops the run.
struct Progress {
  std::size_t completed = 0;
  std::size_t total = 0;
  friend bool operator==(const Progress&, const Progress&) = default;
};
using DiscoveryEvent = std::variant<ListingOrders, Progress>;

// One order whose invoice buttons were missing or could not be read; always an
// OrderDiscovery error around one of the four invoice-action kinds.
struct DiscoveryWarning {
  VendorError error;
  std::string message() const { return error.message(); }
};

struct DiscoveryReport {
  // Listing order of the orders, page order within an order, each id once.
  std::vector<Invoice> invoices;
  std::vector<DiscoveryWarning> warnings;
  // Orders whose invoices came from the cache instead of their detail page.
  std::size_t cached_orders = 0;
};

// Why a run failed: the portal, the final cache save, or both.
class DiscoveryFailure {
 public:
  enum class Kind { Vendor, CacheSave, VendorAndCacheSave };
  static DiscoveryFailure vendor(VendorError error);
  static DiscoveryFailure cache_save(StateError error);
  static DiscoveryFailure vendor_and_cache_save(VendorError vendor_error, StateError state_error);

  Kind kind() const { return kind_; }
  // Present for Vendor and VendorAndCacheSave.
  const std::optional<VendorError>& vendor_error() const { return vendor_error_; }
  // Present for CacheSave and VendorAndCacheSave.
  const std::optional<StateError>& state_error() const { return state_error_; }
  std::string message() const;

 private:
  DiscoveryFailure(Kind kind, std::optional<VendorError> vendor_error, std::optional<StateError> state_error)
      : kind_(kind), vendor_error_(std::move(vendor_error)), state_error_(std::move(state_error)) {}
  Kind kind_;
  std::optional<VendorError> vendor_error_;
  std::optional<StateError> state_error_;
};

struct DiscoveryError {
  // The warnings met before the run stopped (none when the listing failed).
  std::vector<DiscoveryWarning> warnings;
  DiscoveryFailure failure;
  std::string message() const { return failure.message(); }
};

using DiscoveryCallback = std::function<void(const DiscoveryEvent&)>;

// The order's cache key from the single nId pair of its detail URL; nothing when
// there is none, more than one, or its value is empty or holds a control character.
std::optional<std::string> order_cache_key(const Order& order);

// Lists the orders dated `start` through `end` and collects their invoices:
// from the invoice-link cache where it can be trusted (NewOnly only), else from
// the detail page. Buttons that cannot be read are warnings; any other failure
// stops the run. The cache updates learned are saved once, at the end or when
// the run stops after the listing. `on_event` is called synchronously.
std::expected<DiscoveryReport, DiscoveryError> discover(VendorClient& client, const AppPaths& paths,
                                                        DownloadState& state, const DiscoveryCallback& on_event,
                                                        Date start, Date end, DownloadMode mode);

}  // namespace quorvane_downloader::discovery
