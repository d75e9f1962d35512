/*
 * Turns a date range into a list of invoices in which each id appears once. It lists the orders,
 * then handles them one by one: the ids come from the invoice-link cache if the mode and the
 * order's key allow it, otherwise from the order's detail page. Invoices, warnings and cache
 * updates gather in one Collected. Unreadable invoice buttons add a warning and the loop goes on,
 * while other errors leave through a single stop path. Once the listing has succeeded, both
 * endings save the gathered updates, so pages already read still count for a later run.
 */
#include "discovery.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "invoice.h"
#include "logging.h"
#include "platform/date.h"
#include "platform/invariant.h"
#include "platform/translation.h"
#include "platform/url.h"
#include "platform/utf8.h"
#include "portal/invoices.h"

namespace quorvane_downloader::discovery {

namespace {

using logging::Field;

constexpr std::string_view kStartedEvent = "invoice discovery started";
constexpr std::string_view kListingFailedEvent = "order listing failed";
constexpr std::string_view kListingCompletedEvent = "order listing completed";
constexpr std::string_view kOrderWarningEvent = "invoice action could not be discovered for an order";
constexpr std::string_view kCacheSaveFailedEvent = "invoice-link cache could not be saved";
constexpr std::string_view kFinishedEvent = "invoice discovery finished";
constexpr std::string_view kStoppedEvent = "invoice discovery stopped";
constexpr std::string_view kCacheSaveFailedAfterStopEvent = "invoice-link cache could not be saved after discovery failure";

// The placeholder names must match the fmt::arg names in DiscoveryFailure::message(), in
// translations too: the text is formatted through fmt::runtime, so a mismatch throws during the
// run instead of failing the build.
constexpr std::string_view kCacheSaveMessage =
    platform::translatable("Could not save the discovered invoice links: {reason}");
constexpr std::string_view kVendorAndCacheSaveMessage = platform::translatable(
    "Invoice discovery failed ({failure}), and the updated invoice-link cache could not be saved: {reason}");

Field date_field(std::string_view name, Date date) { return Field::symbol(name, platform::format_iso_date(date)); }

Field count_field(std::string_view name, std::size_t count) {
  return Field::number(name, static_cast<std::int64_t>(count));
}

// A logged status of 0 means the error carried no HTTP status.
Field http_status_field(const VendorError& error) {
  return Field::number("http_status", error.logged_http_status().value_or(0));
}

// Problems with one order's buttons are the portal's wording on that page, not a
// broken session: the run notes them and goes on.
bool is_order_warning(const VendorError& error) {
  // The outer kind is tested first, because only an OrderDiscovery error is asked for its source
  // here. The same four kinds without that wrapper are not tied to an order and stop the run.
  if (error.kind() != VendorError::Kind::OrderDiscovery) return false;
  switch (error.source().kind()) {
    case VendorError::Kind::MissingInvoiceAction:
    case VendorError::Kind::UnrecognizedInvoiceAction:
    case VendorError::Kind::MalformedInvoiceAction:
    case VendorError::Kind::UnsupportedInvoiceSessionArgument:
      return true;
    default:
      return false;
  }
}

// What a run has gathered so far; all of it lives only for the run.
struct Collected {
  std::vector<Invoice> invoices;
  FirstOfEachId ids;
  std::vector<DiscoveryWarning> warnings;
  // An order with nothing to reuse is entered with an empty optional rather than left out, so the
  // save hears about it as well.
  OrderCacheUpdates updates;
  std::size_t cached_orders = 0;

  // The first invoice with an id wins and later ones are dropped: ids A, B, A leave A, B in the
  // order they were met.
  void add(Invoice invoice) {
    if (ids.keep(invoice.id)) invoices.push_back(std::move(invoice));
  }
};

}  // namespace

// The three factories are the only callers of the private constructor in this file, and each fills
// exactly the errors its kind promises. message() dereferences the optionals on the strength of
// that.
DiscoveryFailure DiscoveryFailure::vendor(VendorError error) {
  return DiscoveryFailure(Kind::Vendor, std::move(error), std::nullopt);
}

DiscoveryFailure DiscoveryFailure::cache_save(StateError error) {
  return DiscoveryFailure(Kind::CacheSave, std::nullopt, std::move(error));
}

DiscoveryFailure DiscoveryFailure::vendor_and_cache_save(VendorError vendor_error, StateError state_error) {
  return DiscoveryFailure(Kind::VendorAndCacheSave, std::move(vendor_error), std::move(state_error));
}

std::string DiscoveryFailure::message() const {
  switch (kind_) {
    case Kind::Vendor:
      return vendor_error_->message();
    case Kind::CacheSave:
      return fmt::format(fmt::runtime(platform::tr(kCacheSaveMessage)), fmt::arg("reason", state_error_->message()));
    case Kind::VendorAndCacheSave:
      return fmt::format(fmt::runtime(platform::tr(kVendorAndCacheSaveMessage)),
                         fmt::arg("failure", vendor_error_->message()), fmt::arg("reason", state_error_->message()));
  }
  panic("unknown discovery failure");
}

// A detail URL with the query "nId=4711" gives "nId:4711", while "nId=1&nId=2" gives nothing. An
// order without a key is neither looked up nor recorded in discover(), so its page is read on
// every run.
std::optional<std::string> order_cache_key(const Order& order) {
  const std::optional<std::string> query = order.detail_url.query();
  if (!query) return std::nullopt;
  // Kept in a variable: `value` points into it after the loop.
  const platform::FormPairs pairs = platform::parse_form_urlencoded(*query);
  const std::string* value = nullptr;
  for (const auto& [key, pair_value] : pairs) {
    if (key != kOrderKey) continue;
    // Two ids for one order: which page is which cannot be told, so never cache it.
    if (value != nullptr) return std::nullopt;
    value = &pair_value;
  }
  // The null test has to come first, since the two checks after it dereference the pointer.
  if (value == nullptr || value->empty() || platform::has_control_character(*value)) return std::nullopt;
  return std::string(kOrderCacheKeyPrefix) + *value;
}

namespace {

// Saves the updates collected before `error` stopped the run and builds the
// failure: Vendor, or VendorAndCacheSave when that save failed too.
DiscoveryError fatal_after_updates(DownloadState& state, const AppPaths& paths, OrderCacheUpdates updates,
                                   std::vector<DiscoveryWarning> warnings, VendorError error) {
  // Logging comes before the save because the code below moves both `error` and `warnings` away.
  logging::error(logging::kTargetDiscovery, kStoppedEvent,
                 {Field::text("error_kind", error.log_code()), http_status_field(error),
                  Field::text("order_number", error.logged_order_number().value_or("")),
                  count_field("warnings", warnings.size())});
  // What was learned before the failure is still true: keep it for the next run.
  if (auto saved = state.persist_order_cache_updates(paths, std::move(updates)); !saved) {
    logging::event(logging::Level::Error, logging::kTargetDiscovery, kCacheSaveFailedAfterStopEvent,
                   logging::with_os_error({}, saved.error().os_error()));
    return DiscoveryError{std::move(warnings),
                          DiscoveryFailure::vendor_and_cache_save(std::move(error), saved.error())};
  }
  return DiscoveryError{std::move(warnings), DiscoveryFailure::vendor(std::move(error))};
}

}  // namespace

std::expected<DiscoveryReport, DiscoveryError> discover(VendorClient& client, const AppPaths& paths,
                                                        DownloadState& state, const DiscoveryCallback& on_event,
                                                        Date start, Date end, DownloadMode mode) {
  logging::info(logging::kTargetDiscovery, kStartedEvent,
                {date_field("start", start), date_field("end", end), Field::symbol("mode", download_mode_name(mode))});
  on_event(ListingOrders{});

  auto orders = client.list_orders(start, end);
  if (!orders) {
    logging::error(logging::kTargetDiscovery, kListingFailedEvent,
                   {Field::text("error_kind", orders.error().log_code()),
                    http_status_field(orders.error())});
    // No order has been handled yet, so there are no updates to save and the failure is returned
    // without going through `stop`.
    return std::unexpected(DiscoveryError{{}, DiscoveryFailure::vendor(std::move(orders.error()))});
  }
  const std::size_t total = orders->size();
  logging::info(logging::kTargetDiscovery, kListingCompletedEvent, {count_field("orders", total)});
  on_event(Progress{0, total});

  Collected collected;
  // Empties `collected` by moving out of it, so each use must return at once.
  auto stop = [&](VendorError error) {
    return std::unexpected(fatal_after_updates(state, paths, std::move(collected.updates),
                                               std::move(collected.warnings), std::move(error)));
  };

  for (std::size_t index = 0; index < total; ++index) {
    const Order& order = (*orders)[index];
    const std::size_t position = index + 1;
    const std::optional<std::string> key = order_cache_key(order);

    std::optional<std::vector<std::string>> cached;
    // Other modes skip the lookup but still record what the page shows, which refreshes the cache
    // for later NewOnly runs.
    if (key && mode == DownloadMode::NewOnly) {
      cached = state.cached_order_invoices(*key, order.order_date, order.status);
    }
    // Tests whether there is a cached answer, not whether it holds ids: an empty list would still
    // count as a cached order and add no invoices.
    if (cached) {
      ++collected.cached_orders;
      for (const std::string& id : *cached) {
        auto invoice = client.invoice_from_id(id, order.order_date);
        // An id that cannot be turned into an invoice ends the run; there is no fallback to the
        // detail page.
        if (!invoice) return stop(std::move(invoice.error()));
        collected.add(std::move(*invoice));
      }
    } else if (auto invoices = client.discover_order_invoices(order); invoices) {
      if (invoices->empty()) {
        // Only a preliminary invoice: nothing to keep until the final one shows up.
        if (key) collected.updates.insert_or_assign(*key, std::nullopt);
      } else {
        if (key) {
          OrderInvoiceRecord record{order.order_date, order.status, {}};
          // The ids are copied here, before the loop below moves the invoices out. The record
          // takes each id on the page, including those add() drops as repeats from another order,
          // so it stays complete for this order.
          for (const Invoice& invoice : *invoices) record.invoice_ids.push_back(invoice.id);
          collected.updates.insert_or_assign(*key, std::move(record));
        }
        for (Invoice& invoice : *invoices) collected.add(std::move(invoice));
      }
    } else if (is_order_warning(invoices.error())) {
      if (key) collected.updates.insert_or_assign(*key, std::nullopt);
      // Must run before the error is moved into the warning below.
      logging::warn(logging::kTargetDiscovery, kOrderWarningEvent,
                    {count_field("order_index", position), date_field("order_date", order.order_date),
                     Field::text("order_number", invoices.error().logged_order_number().value_or("")),
                     Field::text("error_kind", invoices.error().log_code())});
      collected.warnings.push_back(DiscoveryWarning{std::move(invoices.error())});
    } else {
      return stop(std::move(invoices.error()));
    }
    // Reached after cached, read and warned orders alike. Three orders report 0, 1, 2 and 3 of 3,
    // the 0 coming from the call before the loop.
    on_event(Progress{position, total});
  }

  // A failed save fails the whole run: the caller gets the warnings and the reason, but not the
  // invoices collected.
  if (auto saved = state.persist_order_cache_updates(paths, std::move(collected.updates)); !saved) {
    logging::event(logging::Level::Error, logging::kTargetDiscovery, kCacheSaveFailedEvent,
                   logging::with_os_error({count_field("warnings", collected.warnings.size())}, saved.error().os_error()));
    return std::unexpected(DiscoveryError{std::move(collected.warnings), DiscoveryFailure::cache_save(saved.error())});
  }
  logging::info(logging::kTargetDiscovery, kFinishedEvent,
                {count_field("invoices", collected.invoices.size()), count_field("cached_orders", collected.cached_orders),
                 count_field("warnings", collected.warnings.size())});
  return DiscoveryReport{std::move(collected.invoices), std::move(collected.warnings), collected.cached_orders};
}

}  // namespace quorvane_downloader::discovery
