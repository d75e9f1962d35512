#include "portal/links.h"

#include <utility>

namespace quorvane_downloader {

using platform::Url;

bool is_same_origin_url(const Url& url, const Url& base_url) {
  return url.origin() == base_url.origin() && url.username().empty() && url.password().empty();
}

bool is_safe_overview_url(const Url& url, const Url& base_url) {
  // The query is free. The walk's loop check compares whole URLs, and a
  // fragment would let a page already read pass for a new one.
  return is_same_origin_url(url, base_url) && url.path() == kOverviewPath && !url.fragment();
}

bool is_safe_detail_url(const Url& url, const Url& base_url) {
  // The query is the portal's own business: it names the order and may carry a session.
  return is_same_origin_url(url, base_url) && url.path() == kDetailPath && !url.fragment();
}

std::optional<Url> trusted_detail_url(Url url, const Url& base_url) {
  // A fragment only places a browser on the page and is never sent: dropping it
  // changes nothing the portal sees, and the order keeps the URL that is requested.
  url.set_fragment(std::nullopt);
  if (!is_safe_detail_url(url, base_url)) return std::nullopt;
  return url;
}

bool is_safe_invoice_download_url(const Url& url, std::string_view id, const Url& base_url) {
  if (!is_same_origin_url(url, base_url) || url.path() != kInvoicePath || url.fragment()) return false;
  const auto pairs = platform::parse_form_urlencoded(url.query().value_or(""));
  return pairs.size() == 1 && pairs.front().first == kInvoiceQueryKey && pairs.front().second == id;
}

}  // namespace quorvane_downloader
