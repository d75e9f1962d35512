/*
 * Carries the whole conversation with the portal over one HTTP session. Page fetches go through a
 * single path: wait for a pacing slot, send, follow redirects on the same origin, then read and
 * decode the body under a size limit. Login, the overview walk and invoice discovery are built on
 * that path and differ only in which page they ask for and how they judge the text. They share the
 * session's cookies, so login has to succeed before the order pages are requested. Failures come
 * back as VendorError values, while broken built-in assumptions end in invariant or panic.
 */
#include "portal/client.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "build_config.h"
#include "platform/invariant.h"
#include "platform/ascii.h"
#include "platform/encoding.h"
#include "platform/mime.h"
#include "portal/invoices.h"
#include "portal/links.h"
#include "portal/page_state.h"

extern "C" {
// Only the addresses of these two symbols matter: they mark where the certificate data linked into
// the program starts and ends. The length comes from their difference, not from a terminating
// zero.
extern const char qvx_ca_bundle_begin[];
extern const char qvx_ca_bundle_end[];
}

namespace quorvane_downloader {

namespace {

using platform::HttpClock;
using platform::HttpFailure;
using platform::Url;

constexpr std::string_view kBuiltInBaseUrl = QVX_PORTAL_BASE_URL;

constexpr std::string_view kLocationHeader = "Location";
constexpr std::string_view kRefererHeader = "Referer";
constexpr std::string_view kOriginHeader = "Origin";
constexpr std::string_view kCharsetParameter = "charset";
constexpr std::string_view kDefaultEncodingLabel = "utf-8";
// A followed redirect's body is read away to keep the connection open, but only this much.
constexpr std::size_t kRedirectBodyDrainLimit = 64 * 1024;

// Starts with a slash, so resolving it against the base URL replaces the path and keeps the
// origin.
constexpr std::string_view kAccountPath = "/konto_tracking.htm";
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
constexpr std::string_view kIdentifierField = "kundennr";
constexpr std::string_view kPasswordField = "kundenpasswort";
constexpr std::string_view kDoLoginField = "DoLogin";
constexpr std::string_view kDoLoginValue = "1";
constexpr std::string_view kCurrentUrlField = "CurrentUrl";
constexpr std::string_view kCurrentUrlValue = "/";
constexpr std::string_view kSubmitField = "kundenholensubmit";

// Has no default case, so a compiler can point out an HttpFailure value that is added later and
// not mapped here.
VendorError from_http_failure(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::Timeout:
      return VendorError(VendorError::Kind::Timeout);
    case HttpFailure::Other:
      return VendorError(VendorError::Kind::Network);
  }
  panic("unknown HTTP failure");
}

// Other 3xx codes, such as 300 and 304, go back to the caller as they are; read_html then reports
// them as HttpStatus.
bool is_followed_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// 301, 302 and 303 turn a POST into a GET without body, as browsers do; 307 and 308 keep both.
bool redirect_drops_body(std::uint16_t status) { return status == 301 || status == 302 || status == 303; }

// The limit is tested before each read, so the total can pass it by one chunk: after 60 KiB a 16
// KiB chunk is still read, and the loop stops at 76 KiB. A read error merely ends the draining,
// because nobody uses this response afterwards.
void drain(HttpResponse& response) {
  std::size_t read = 0;
  while (read <= kRedirectBodyDrainLimit) {
    auto chunk = response.read_chunk();
    if (!chunk || !*chunk) return;
    read += (*chunk)->size();
  }
}

// Falls back to utf-8 when the header is absent, does not parse or has no charset parameter. A
// charset that is present but unknown is returned unchanged; read_html handles that case.
std::string declared_encoding_label(const HttpResponse& response) {
  auto content_type = response.header(platform::kContentTypeHeader);
  auto mime = content_type ? platform::parse_content_type(*content_type) : std::nullopt;
  if (!mime) return std::string(kDefaultEncodingLabel);
  return std::string(mime->parameter(kCharsetParameter).value_or(kDefaultEncodingLabel));
}

// One portal page, fetched through the paced send_request and read with read_html.
std::expected<std::string, VendorError> fetch_html(VendorClient& client, HttpRequest request) {
  auto response = client.send_request(std::move(request));
  if (!response) return std::unexpected(response.error());
  return read_html(*response);
}

}  // namespace

// The session and the pacer are held by pointer, so moving a client hands over the same
// connections and pacing state. A moved-from client holds neither and must not send requests.
VendorClient::VendorClient(Url base_url, std::unique_ptr<platform::HttpSession> http)
    : base_url_(std::move(base_url)), http_(std::move(http)), pacing_(std::make_unique<RequestPacer>()) {}

VendorClient::VendorClient(VendorClient&&) noexcept = default;
VendorClient& VendorClient::operator=(VendorClient&&) noexcept = default;
VendorClient::~VendorClient() = default;

std::expected<VendorClient, VendorError> VendorClient::create() {
  auto base_url = Url::parse(kBuiltInBaseUrl);
  // The address is fixed when the program is built, so a parse failure is a broken build and not
  // an error the user could act on.
  invariant(base_url.has_value(), "the built-in portal base URL parses");
  return with_base_url(std::move(*base_url));
}

std::expected<VendorClient, VendorError> VendorClient::with_base_url(Url base_url) {
  // The bundle is passed as a view without copying; it stays valid after settings is gone because
  // it points at data linked into the program.
  platform::HttpSessionSettings settings{
      .user_agent = std::string(kUserAgent),
      .connect_timeout = kConnectTimeout,
      .ca_bundle = std::string_view(qvx_ca_bundle_begin,
                                    static_cast<std::size_t>(qvx_ca_bundle_end - qvx_ca_bundle_begin)),
  };
  auto http = platform::HttpSession::create(settings);
  if (!http) return std::unexpected(VendorError::client_initialization(std::move(http.error().reason)));
  return VendorClient(std::move(base_url), std::move(*http));
}

// With a limit of 9, the first redirect arrives with visited 1 and the ninth with visited 9, both
// allowed; a tenth arrives with 10 and is refused. The comparison is with the portal's origin, not
// with the previous hop.
bool redirect_allowed(const Url& target, const Url& base_url, std::size_t visited) {
  // Origin equality already fails for opaque origins.
  return target.origin() == base_url.origin() && visited <= kMaxVisitedBeforeRedirect;
}

std::expected<HttpResponse, VendorError> VendorClient::send_request(HttpRequest request) {
  // The slot is taken before anything is sent, so a failed request still counts;
  // the lock is never held while waiting or sending.
  pacing_->wait_for_slot();

  // The clock starts after the pacing wait, so a long wait does not use up the request's time. All
  // hops share this one deadline, and none of them takes a new pacing slot.
  auto deadline = HttpClock::now() + total_timeout_;
  std::size_t visited = 1;
  for (;;) {
    auto response = http_->send(request, deadline);
    if (!response) return std::unexpected(from_http_failure(response.error()));
    auto status = response->status();
    if (!is_followed_redirect_status(status)) return std::move(*response);
    auto location = response->header(kLocationHeader);
    // Nothing to follow, or nothing that names a place: the caller sees the 3xx itself.
    if (!location) return std::move(*response);
    // A relative Location is resolved against the URL of the current hop, which set_url below
    // keeps up to date.
    auto target = Url::parse(*location, &request.url());
    if (!target) return std::move(*response);
    // Must come before the next send: a 307 or 308 repeats the POST with its body, and for the
    // login form that body holds the password, which may not go to another origin.
    if (!redirect_allowed(*target, base_url_, visited)) {
      return std::unexpected(VendorError(VendorError::Kind::UnsupportedRedirect));
    }
    drain(*response);
    // A GET passes through unchanged whatever the redirect status.
    if (redirect_drops_body(status) && request.method() == platform::HttpMethod::Post) {
      request.become_get_without_body();
    }
    request.set_url(std::move(*target));
    ++visited;
  }
}

// The end of the body is a success holding an empty optional, so callers must test for failure
// first and for the end second. The status is not looked at here.
std::expected<std::optional<std::string_view>, VendorError> read_body_chunk(HttpResponse& response) {
  auto chunk = response.read_chunk();
  if (!chunk) return std::unexpected(from_http_failure(chunk.error()));
  return *chunk;
}

std::expected<std::string, VendorError> read_html(HttpResponse& response) {
  auto status = response.status();
  if (status < 200 || status > 299) return std::unexpected(VendorError::http_status(status));

  auto encoding = platform::encoding::encoding_for_label(declared_encoding_label(response));
  // Reached for a charset label the decoder does not know; the page is then decoded as UTF-8
  // instead of being refused.
  if (!encoding) encoding = platform::encoding::encoding_for_label(kDefaultEncodingLabel);
  invariant(encoding.has_value(), "utf-8 is a known encoding label");

  std::string body;
  for (;;) {
    auto chunk = response.read_chunk();
    if (!chunk) return std::unexpected(from_http_failure(chunk.error()));
    if (!*chunk) break;
    // Written as a subtraction so that the sum cannot overflow; body never exceeds the limit, so
    // the difference cannot wrap either. With 100 bytes left, a chunk of 100 is taken and one of
    // 101 fails. A body of exactly the limit is accepted.
    if ((*chunk)->size() > kMaxHtmlBodyBytes - body.size()) {
      return std::unexpected(VendorError(VendorError::Kind::UnexpectedResponse));
    }
    body.append(**chunk);
  }
  // Decoding waits for the whole body because a multi-byte character may be split between two
  // chunks.
  return platform::encoding::decode(body, *encoding);
}

std::expected<void, VendorError> VendorClient::login(const Credentials& credentials) {
  // The start page is fetched for the cookies it sets; its content says nothing.
  if (auto start = fetch_html(*this, HttpRequest::get(base_url_)); !start) {
    return std::unexpected(start.error());
  }

  // The body holds the password: it is encoded straight into a buffer that is wiped when dropped.
  const std::array<std::pair<std::string_view, std::string_view>, 5> fields{{
      {kIdentifierField, credentials.identifier},
      {kPasswordField, credentials.password.view()},
      {kDoLoginField, kDoLoginValue},
      {kCurrentUrlField, kCurrentUrlValue},
      {kSubmitField, {}},
  }};
  auto post = HttpRequest::post(base_url_, std::string(kFormContentType),
                                platform::serialize_form_urlencoded_secret(fields));
  post.set_header(kRefererHeader, base_url_.href());
  post.set_header(kOriginHeader, base_url_.origin().serialize());
  auto after_post = fetch_html(*this, std::move(post));
  if (!after_post) return std::unexpected(after_post.error());
  // Only a clear rejection ends the login here: the portal may answer the post
  // with some intermediate page, and the account page decides.
  if (page_state(*after_post) == PageState::Rejected) {
    return std::unexpected(VendorError(VendorError::Kind::CredentialsRejected));
  }

  // The answer to the post is not proof of a login, so a page is requested whose content tells the
  // two states apart.
  auto account_url = Url::parse(kAccountPath, &base_url_);
  invariant(account_url.has_value(), "the account path resolves against the base URL");
  auto account = fetch_html(*this, HttpRequest::get(std::move(*account_url)));
  if (!account) return std::unexpected(account.error());
  // Stricter than the check after the post: an unrecognized page was tolerated there, but here it
  // fails, since no later request could settle the question.
  switch (page_state(*account)) {
    case PageState::LoggedIn:
      return {};
    case PageState::Rejected:
      return std::unexpected(VendorError(VendorError::Kind::CredentialsRejected));
    case PageState::Unrecognized:
      return std::unexpected(VendorError(VendorError::Kind::UnexpectedResponse));
  }
  panic("unknown page state");
}

std::expected<std::vector<Order>, VendorError> VendorClient::list_orders(Date start, Date end) {
  if (start > end) return std::unexpected(VendorError(VendorError::Kind::InvalidDateRange));

  auto page_url = Url::parse(kOverviewPath, &base_url_);
  invariant(page_url.has_value(), "the overview path resolves against the base URL");
  set_orders_per_page(*page_url);
  // Holds the URLs in the form they take after set_orders_per_page, the first page included, so a
  // next link leading back to the start is caught as well.
  std::unordered_set<std::string> visited{page_url->href()};
  std::vector<Order> result;
  // Lives outside the page loop so that the first order of a page is compared with the last order
  // of the page before it.
  std::optional<Date> last_seen;

  for (;;) {
    auto html = fetch_html(*this, HttpRequest::get(*page_url));
    if (!html) return std::unexpected(html.error());
    auto page = parse_order_page(*html, *page_url, base_url_);
    if (!page) return std::unexpected(page.error());

    // The whole page is checked before any of it is taken: newest first, across pages too.
    bool reaches_before_start = false;
    for (const Order& order : page->orders) {
      // Equal dates are fine; only a newer order after an older one breaks the sequence. Stopping
      // early relies on this order, so an unsorted overview is an error and not a shorter list.
      if (last_seen && order.order_date > *last_seen) {
        return std::unexpected(VendorError(VendorError::Kind::UnexpectedOrderSequence));
      }
      last_seen = order.order_date;
      reaches_before_start = reaches_before_start || order.order_date < start;
    }
    for (Order& order : page->orders) {
      // For a range of 1 to 31 March, a page with orders of 2 April, 15 March and 28 February
      // yields only the one of 15 March, and the February order ends the walk.
      if (order.order_date >= start && order.order_date <= end) result.push_back(std::move(order));
    }

    // Later pages can only hold older orders.
    if (reaches_before_start || !page->next_page) return result;

    Url next = std::move(*page->next_page);
    set_orders_per_page(next);
    // Guarantees that no page is requested twice, even when the overview links in a circle.
    if (!visited.insert(next.href()).second) return std::unexpected(VendorError(VendorError::Kind::PaginationLoop));
    page_url = std::move(next);
  }
}

std::expected<std::vector<Invoice>, VendorError> VendorClient::discover_order_invoices(const Order& order) {
  // Unwrapped on purpose: a link off the portal stops the whole run, not one order.
  if (!is_safe_detail_url(order.detail_url, base_url_)) {
    return std::unexpected(VendorError(VendorError::Kind::UnsafeOrderLink));
  }
  auto html = fetch_html(*this, HttpRequest::get(order.detail_url));
  // The wrapper adds the order's number and link, so the user can tell which order failed.
  if (!html) return std::unexpected(order_discovery_error(order, base_url_, html.error()));
  auto invoices = parse_invoice_page(*html, base_url_, order.order_date);
  if (!invoices) return std::unexpected(order_discovery_error(order, base_url_, invoices.error()));
  return invoices;
}

// Sends no request: the URL is built from the id alone, and the date is taken from the caller as
// given.
std::expected<Invoice, VendorError> VendorClient::invoice_from_id(std::string_view id, Date order_date) const {
  auto url = invoice_url(base_url_, id);
  if (!url) return std::unexpected(url.error());
  return Invoice{std::string(id), std::move(*url), order_date};
}

// When the login fails, the new client is destroyed on return together with its session, so a
// retry starts without the cookies of the failed attempt.
std::expected<VendorClient, VendorError> VendorLogin::login(const Credentials& credentials) {
  auto client = VendorClient::create();
  if (!client) return std::unexpected(std::move(client.error()));
  if (auto logged_in = client->login(credentials); !logged_in) return std::unexpected(logged_in.error());
  return std::move(*client);
}

}  // namespace quorvane_downloader
