#pragma once

// The program's one session with the Quorvane portal: origin, cookies,
// redirects, request pacing, HTML decoding, the login conversation and every
// request for a page; the pages themselves are read by portal/orders.h and
// portal/invoices.h.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "credentials_record.h"
#include "platform/http.h"
#include "platform/url.h"
#include "portal/error.h"
#include "invoice.h"
#include "portal/orders.h"
#include "portal/pacing.h"

namespace quorvane_downloader {

using HttpRequest = platform::HttpRequest;
using HttpResponse = platform::HttpResponse;

// The portal answers robots and people alike; say who we are.
inline constexpr std::string_view kUserAgent = "qvx-invoice-downloader/" QVX_VERSION;
inline constexpr std::chrono::seconds kConnectTimeout{10};
// From the start of connecting until the body has been read, all redirects included.
inline constexpr std::chrono::seconds kTotalRequestTimeout{30};
// A request may visit at most this many URLs before a redirect is refused,
// so at most nine redirects are followed.
inline constexpr std::size_t kMaxVisitedBeforeRedirect = 9;

class VendorClientTestAccess;

// The portal session. Every request to the portal goes through send_request;
// requests are prepared with HttpRequest::get/post on URLs resolved against base_url().
// Movable, not copyable: it owns the connections and the cookie jar.
class VendorClient {
 public:
  // A client for the portal address built into the program (QVX_PORTAL_BASE_URL).
  // Named `create` because `new` is a C++ keyword.
  // Fails with ClientInitialization, carrying why, when the HTTPS client cannot be built.
  static std::expected<VendorClient, VendorError> create();
  // A client whose portal origin is that of `base_url` (an https URL with path "/").
  // Fails with ClientInitialization, carrying why, when the HTTPS client cannot be built.
  static std::expected<VendorClient, VendorError> with_base_url(platform::Url base_url);

  VendorClient(VendorClient&&) noexcept;
  VendorClient& operator=(VendorClient&&) noexcept;
  ~VendorClient();

  const platform::Url& base_url() const { return base_url_; }

  // Waits for the pacing slot, sends the request, follows redirects that stay on
  // the portal origin and returns the response head whatever its status.
  // Fails with Timeout, UnsupportedRedirect or Network. Taking the pacing slot is
  // safe from any thread; the connection itself serves one request at a time, and
  // sending the next request abandons the unread body of the previous response.
  // A response must not outlive its client.
  std::expected<HttpResponse, VendorError> send_request(HttpRequest request);

  // Fetches the start page, posts the login form and checks the account page.
  // On success the cookie jar holds a logged-in session. Fails with
  // CredentialsRejected, UnexpectedResponse, HttpStatus or a transport error;
  // no request follows the first failure.
  std::expected<void, VendorError> login(const Credentials& credentials);

  // Walks the overview from the newest orders back to `start` and returns the
  // orders dated `start` through `end` (both inclusive), newest first. One paced
  // request per page. Fails with InvalidDateRange before any request, with the
  // page errors of parse_order_page, UnexpectedOrderSequence, PaginationLoop or a
  // transport error; no partial list is returned.
  std::expected<std::vector<Order>, VendorError> list_orders(Date start, Date end);

  // Reads one order's detail page for its final invoices (one paced request).
  // UnsafeOrderLink, unwrapped, when the order's detail URL is not safe; every
  // other failure wrapped by order_discovery_error.
  std::expected<std::vector<Invoice>, VendorError> discover_order_invoices(const Order& order);

  // An invoice rebuilt from a cached id: its download URL on this client's
  // origin. MalformedInvoiceAction when the id cannot be one.
  std::expected<Invoice, VendorError> invoice_from_id(std::string_view id, Date order_date) const;

 private:
  friend class VendorClientTestAccess;
  VendorClient(platform::Url base_url, std::unique_ptr<platform::HttpSession> http);

  platform::Url base_url_;
  std::unique_ptr<platform::HttpSession> http_;
  std::unique_ptr<RequestPacer> pacing_;
  // Only tests shorten it, to see the timeout without waiting half a minute.
  std::chrono::milliseconds total_timeout_ = kTotalRequestTimeout;
};

// The portal's pages are a few hundred kilobytes; a body beyond this is a broken
// or hostile server, and reading on would only fill memory.
inline constexpr std::size_t kMaxHtmlBodyBytes = 16 * 1024 * 1024;

// Checks the status (outside 200-299: HttpStatus, the body stays unread), reads
// the whole body and decodes it by its declared charset (UTF-8 when none or an
// unknown one; a byte order mark wins). Fails with HttpStatus, Timeout or Network,
// and with UnexpectedResponse as soon as the body passes kMaxHtmlBodyBytes (the
// rest stays unread).
std::expected<std::string, VendorError> read_html(HttpResponse& response);

// The next piece of a response body, or nothing at its end, for callers that
// stream the body themselves. Fails with Timeout or Network.
std::expected<std::optional<std::string_view>, VendorError> read_body_chunk(HttpResponse& response);

// Decides whether a redirect from a request of a client on `base_url` is
// followed: the target must be on the portal origin and the chain short enough.
// `visited` counts the URLs already requested, the one redirected from included.
bool redirect_allowed(const platform::Url& target, const platform::Url& base_url, std::size_t visited);

// What the login workflow uses to get a logged-in session; replaced in its tests.
class LoginService {
 public:
  virtual ~LoginService() = default;
  virtual std::expected<VendorClient, VendorError> login(const Credentials& credentials) = 0;
};

// The real login: a new client (so a fresh cookie jar) for every attempt.
class VendorLogin final : public LoginService {
 public:
  std::expected<VendorClient, VendorError> login(const Credentials& credentials) override;
};

}  // namespace quorvane_downloader
