#pragma once

// Which portal URLs the program follows: the overview, an order's detail page
// and an invoice download, each only on the portal origin. Every reader of a
// portal page and every request of the session asks here, so that a link one
// of them accepts is never refused by another.

#include <optional>
#include <string_view>

#include "platform/url.h"

namespace quorvane_downloader {

inline constexpr std::string_view kOverviewPath = "/konto_tracking.htm";
inline constexpr std::string_view kDetailPath = "/konto_tracking_detail.htm";
inline constexpr std::string_view kInvoicePath = "/auftrag_rechnung.htm";
inline constexpr std::string_view kInvoiceQueryKey = "j";

// Same scheme, host and effective port as `base_url`, and no user name or password.
bool is_same_origin_url(const platform::Url& url, const platform::Url& base_url);

// Same origin, no user information, the overview path, no fragment.
bool is_safe_overview_url(const platform::Url& url, const platform::Url& base_url);

// Same origin, no user information, the detail path, no fragment.
bool is_safe_detail_url(const platform::Url& url, const platform::Url& base_url);

// An order's detail link as it will be requested: without its fragment, and
// only when that is a safe detail URL; nothing otherwise.
std::optional<platform::Url> trusted_detail_url(platform::Url url, const platform::Url& base_url);

// Same origin, no user information, the invoice path, no fragment, and a query of
// exactly one pair j=`id` once form-decoded.
bool is_safe_invoice_download_url(const platform::Url& url, std::string_view id, const platform::Url& base_url);

}  // namespace quorvane_downloader
