/*
 * Reads one page of the order overview into its orders and an optional link to the next page, and
 * rewrites an overview URL to ask for a fixed number of orders per page. parse_order_page works in
 * a fixed sequence: login state, landmarks of the overview, order rows, pagination, and finally
 * whether a page without rows is a genuine empty result. A failure at any stage ends the page, so
 * one bad row also discards the rows read before it. Links from the page pass the checks of
 * portal/links.h before they are stored. The compiled selectors are the one thing kept between
 * calls.
 */
#include "portal/orders.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/invariant.h"
#include "platform/translation.h"
#include "portal/page_state.h"

namespace quorvane_downloader {

namespace {

using platform::Url;
using platform::html::Document;
using platform::html::Element;
using platform::html::normalized_label;
using platform::html::normalized_text;
using platform::html::Selector;

constexpr std::string_view kContainerSelector = ".tracking-order-container";
constexpr std::string_view kHeadingSelector = ".tracking-order-container h1";
constexpr std::string_view kHeadingText = "Meine Bestellungen";
// The i flag makes the method match in any letter case, while the form id and the action must
// match exactly. A changed action path makes is_overview_page reject the page.
constexpr std::string_view kSearchFormSelector =
    ".tracking-order-container form#orderSearchForm[method='post' i][action='/konto_tracking.htm']";
constexpr std::string_view kFilterSelector = ".tracking-order-container .order-filter";
constexpr std::string_view kOrderRowSelector = ".tracking-order-body";
constexpr std::string_view kLabelledPairSelector = ".order-label-value-container .clearfix";
constexpr std::string_view kLabelSelector = ".order-label";
constexpr std::string_view kValueSelector = ".order-value";
constexpr std::string_view kItemsGridEntrySelector = ".tracking-order-items .col-4";
constexpr std::string_view kDetailLinkSelector = ".order-action-links a[title='Auftragsdetails ansehen'][href]";
constexpr std::string_view kPaginationLinkSelector = ".tracking-order-pagination .pagination a[href]";
constexpr std::string_view kNextPageIconSelector = "i.fa-chevron-right";
constexpr std::string_view kDisabledPaginationClass = "disable-paginate";
// The block must be a later sibling of the filter in the same column, so a similar block elsewhere
// in the container does not count as the portal's empty result.
constexpr std::string_view kEmptyResultBlockSelector =
    ".tracking-order-container > .row > .col-12 > .order-filter ~ .mt-20";
// Stricter than the candidates in next_page_url: an enabled arrow that leads only to "#" matches
// here as well and keeps a page from being verified as empty.
constexpr std::string_view kEnabledNextPageIconSelector =
    ".tracking-order-pagination .pagination a[href]:not(.disable-paginate) i.fa-chevron-right";
constexpr std::string_view kEmptyResultHeadingTag = "h1";
constexpr std::string_view kEmptyResultHeading = "ERGEBNISSE (0)";
constexpr std::string_view kEmptyResultSentenceTag = "p";
constexpr std::string_view kEmptyResultSentence =
    "Keine Ergebnisse gefunden! Bitte verwenden sie eine andere Auftragsnummer.";
// A link that only keeps the browser where it is; the portal writes it on the last page.
constexpr std::string_view kInertHref = "#";
constexpr std::string_view kHrefAttribute = "href";

constexpr std::string_view kOrderNumberLabel = "Bestell-Nr.";
constexpr std::string_view kJobNumberLabel = "Auftrags-Nr.";
constexpr std::string_view kDateLabel = "Eingangsdatum";
constexpr std::string_view kReferenceLabel = "Referenz";
constexpr std::string_view kStatusLabel = "Auftragsstatus";

// TRANSLATORS: a field of the order overview, named in "An order is missing or
// has an invalid {field}."
constexpr std::string_view kOrderNumberField = platform::translatable("order number");
constexpr std::string_view kJobNumberField = platform::translatable("job number");
constexpr std::string_view kDateField = platform::translatable("date");
constexpr std::string_view kStatusField = platform::translatable("status");
constexpr std::string_view kDetailLinkField = platform::translatable("detail link");

constexpr char kQuerySeparator = '&';
constexpr char kNameValueSeparator = '=';
constexpr char kDateSeparator = '.';

constexpr std::string_view kInvalidSelector = "valid order overview selector";

struct Selectors {
  Selector container{kContainerSelector, kInvalidSelector};
  Selector heading{kHeadingSelector, kInvalidSelector};
  Selector search_form{kSearchFormSelector, kInvalidSelector};
  Selector filter{kFilterSelector, kInvalidSelector};
  Selector order_row{kOrderRowSelector, kInvalidSelector};
  Selector labelled_pair{kLabelledPairSelector, kInvalidSelector};
  Selector label{kLabelSelector, kInvalidSelector};
  Selector value{kValueSelector, kInvalidSelector};
  Selector items_grid_entry{kItemsGridEntrySelector, kInvalidSelector};
  Selector detail_link{kDetailLinkSelector, kInvalidSelector};
  Selector pagination_link{kPaginationLinkSelector, kInvalidSelector};
  Selector next_page_icon{kNextPageIconSelector, kInvalidSelector};
  Selector empty_result_block{kEmptyResultBlockSelector, kInvalidSelector};
  Selector enabled_next_page_icon{kEnabledNextPageIconSelector, kInvalidSelector};
};

// Compiled on first use and then shared, so reading many rows does not compile the same selectors
// again.
const Selectors& selectors() {
  static const Selectors compiled;
  return compiled;
}

VendorError unexpected_response() { return VendorError(VendorError::Kind::UnexpectedResponse); }
VendorError unsafe_order_link() { return VendorError(VendorError::Kind::UnsafeOrderLink); }

// All four landmarks are required, so that a logged-in page of another kind is not read as an
// overview with no orders. One matching h1 is enough; other headings in the container do no harm.
bool is_overview_page(const Document& document) {
  const auto& s = selectors();
  if (!document.select_first(s.container)) return false;
  const auto headings = document.select(s.heading);
  const bool has_heading = std::any_of(headings.begin(), headings.end(),
                                       [](Element heading) { return normalized_text(heading) == kHeadingText; });
  return has_heading && document.select_first(s.search_form) && document.select_first(s.filter);
}

// A row's labelled pairs that have a label element, read once for all of the
// row's fields: looking each field up with its own search below the row would
// walk the row and normalise its labels once per field.
struct LabelledPair {
  std::string label;  // normalised label of the pair's first label element
  std::optional<Element> value;  // the pair's first value element
};

std::vector<LabelledPair> labelled_pairs(Element row) {
  const auto& s = selectors();
  std::vector<LabelledPair> pairs;
  for (const Element pair : row.select(s.labelled_pair)) {
    const auto label = pair.select_first(s.label);
    // A pair without a label can never be looked up and is dropped. A pair without a value element
    // is kept with an empty optional, which field() passes over.
    if (!label) continue;
    pairs.push_back({normalized_label(*label), pair.select_first(s.value)});
  }
  return pairs;
}

// The first pair with this label and a value that is not empty.
std::optional<std::string> field(const std::vector<LabelledPair>& pairs, std::string_view label) {
  // An empty value does not end the search: with two "Referenz" pairs, the first blank and the
  // second "A", the result is "A". An absent label and one with only blank values both give
  // nothing, so callers cannot tell them apart.
  for (const auto& pair : pairs) {
    if (pair.label != label || !pair.value) continue;
    auto value = normalized_text(*pair.value);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// The status is read from the items grid, not from the labelled pairs, and has no fallback to a
// later entry as field() has. Each break leads to the same malformed-order error as a row without
// the label.
std::expected<std::string, VendorError> order_status(Element row) {
  const auto& s = selectors();
  for (const Element entry : row.select(s.items_grid_entry)) {
    const auto label = entry.select_first(s.label);
    if (!label || normalized_label(*label) != kStatusLabel) continue;
    // The first entry with the label decides, even when its value is unusable.
    const auto value = entry.select_first(s.value);
    if (!value) break;
    auto status = normalized_text(*value);
    if (status.empty()) break;
    return status;
  }
  return std::unexpected(VendorError::malformed_order(kStatusField));
}

// Two failures are kept apart: an absent link or an href that does not parse is a malformed order,
// while a URL that parses but leaves the portal origin or the detail path is an unsafe link.
// "/konto_tracking_detail.htm?nId=5#top" is accepted and stored without "#top".
std::expected<Url, VendorError> detail_url(Element row, const Url& base_url) {
  const auto link = row.select_first(selectors().detail_link);
  const auto href = link ? link->attribute(kHrefAttribute) : std::nullopt;
  auto url = href ? Url::parse(*href, &base_url) : std::nullopt;
  if (!url) return std::unexpected(VendorError::malformed_order(kDetailLinkField));
  auto trusted = trusted_detail_url(std::move(*url), base_url);
  if (!trusted) return std::unexpected(unsafe_order_link());
  return std::move(*trusted);
}

std::expected<Order, VendorError> parse_order_row(Element row, const Url& base_url) {
  // Fields are checked one after another, so the error names the first unusable one. The reference
  // is the exception: it may be absent and is stored as an empty optional.
  const auto pairs = labelled_pairs(row);
  auto order_number = field(pairs, kOrderNumberLabel);
  if (!order_number) return std::unexpected(VendorError::malformed_order(kOrderNumberField));
  auto job_number = field(pairs, kJobNumberLabel);
  if (!job_number) return std::unexpected(VendorError::malformed_order(kJobNumberField));
  const auto date_text = field(pairs, kDateLabel);
  const auto order_date = date_text ? parse_order_date(*date_text) : std::nullopt;
  if (!order_date) return std::unexpected(VendorError::malformed_order(kDateField));
  auto reference = field(pairs, kReferenceLabel);
  auto status = order_status(row);
  if (!status) return std::unexpected(status.error());
  auto detail = detail_url(row, base_url);
  if (!detail) return std::unexpected(detail.error());
  return Order{
      .order_number = std::move(*order_number),
      .job_number = std::move(*job_number),
      .order_date = *order_date,
      .reference = std::move(reference),
      .status = std::move(*status),
      .detail_url = std::move(*detail),
  };
}

// The one link to the next overview page, if the page has one. Links that are
// disabled, carry no next arrow or lead nowhere are not candidates; every other
// one must stay on the overview of the portal origin, and all of them must agree.
std::expected<std::optional<Url>, VendorError> next_page_url(const Document& document, const Url& page_url,
                                                            const Url& base_url) {
  const auto& s = selectors();
  std::optional<Url> next;
  for (const Element link : document.select(s.pagination_link)) {
    if (link.has_class(kDisabledPaginationClass)) continue;
    if (!link.select_first(s.next_page_icon)) continue;
    const auto href = link.attribute(kHrefAttribute);
    // The selector only picks links with an href.
    invariant(href.has_value(), "a pagination link has an href");
    if (*href == kInertHref) continue;
    // Relative links resolve against the page they stand on, so "?p=2" keeps that page's path, but
    // the result is judged against the base URL. Resolving against the base instead would give
    // such a link the wrong path.
    auto url = Url::parse(*href, &page_url);
    if (!url || !is_safe_overview_url(*url, base_url)) return std::unexpected(unsafe_order_link());
    // Several links may point to the next page as long as their full URLs are identical. Two
    // different targets fail the page, because choosing one could skip orders.
    if (!next) {
      next = std::move(*url);
    } else if (next->href() != url->href()) {
      return std::unexpected(unexpected_response());
    }
  }
  // An empty optional is a success and means there is no further page; failures have already
  // returned.
  return next;
}

// Looks at direct children only, and one child must carry the whole text: text spread over two
// elements, or wrapped one level deeper in another tag, does not match.
bool has_child_with_text(Element parent, std::string_view tag, std::string_view text) {
  const auto children = parent.children();
  return std::any_of(children.begin(), children.end(),
                     [&](Element child) { return child.tag() == tag && normalized_text(child) == text; });
}

}  // namespace

std::optional<Date> parse_order_date(std::string_view text) {
  // The portal writes "05.03.2024". Day and month are also taken without their
  // leading zero ("5.3.2024"), as a date pattern reads them; the year must have
  // exactly four digits, so that "5.3.24" is never read as the year 24. Nothing
  // else is allowed around or between the numbers, not even white space.
  constexpr std::size_t kMaxDayMonthDigits = 2;
  constexpr std::size_t kYearDigits = 4;
  // In "5.3.2024" the separators are at 1 and 3, so the day is "5", the month "3" and the year
  // "2024". A third separator would end up in the year part and fail its digit check.
  const auto first = text.find(kDateSeparator);
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find(kDateSeparator, first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto day = platform::ascii::parse_digits(text.substr(0, first), 1, kMaxDayMonthDigits);
  const auto month = platform::ascii::parse_digits(text.substr(first + 1, second - first - 1), 1, kMaxDayMonthDigits);
  const auto year = platform::ascii::parse_digits(text.substr(second + 1), kYearDigits, kYearDigits);
  if (!day || !month || !year) return std::nullopt;
  const Date date{std::chrono::year{static_cast<int>(*year)}, std::chrono::month{*month}, std::chrono::day{*day}};
  // The digit checks look at length alone; this rejects dates the calendar does not have, such as
  // 31.02.2024 or 0.3.2024.
  if (!date.ok()) return std::nullopt;
  return date;
}

// Collects the row's pairs anew on each call. Code that needs several fields of one row should
// call labelled_pairs once and use field(), as parse_order_row does.
std::optional<std::string> optional_field(Element row, std::string_view label) {
  return field(labelled_pairs(row), label);
}

void set_orders_per_page(Url& url) {
  // Writing P for the parameter name and V for its value, "a=1&P=10&b=2" becomes "a=1&b=2&P=V".
  // Repeated P pairs are all removed, and running the function again on its own result changes
  // nothing.
  const std::string query = url.query().value_or(std::string());
  std::string rewritten;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    // The minimum turns "not found" into the end of the query, so the last piece is handled like
    // the others and the loop stops right after it. An absent query is one empty piece and ends as
    // "P=V".
    const auto end = std::min(query.find(kQuerySeparator, start), query.size());
    const std::string_view piece = std::string_view(query).substr(start, end - start);
    // Names are compared as written, without percent-decoding, and a piece without an equals sign
    // is a name as a whole.
    const std::string_view name = piece.substr(0, std::min(piece.find(kNameValueSeparator), piece.size()));
    if (name != kOrdersPerPageParameter) {
      if (!first) rewritten.push_back(kQuerySeparator);
      // Other pieces are copied byte for byte. Decoding and encoding them again could change the
      // spelling of parameters the portal put there.
      rewritten.append(piece);
      first = false;
    }
    if (end == query.size()) break;
    start = end + 1;
  }
  // The separator is added only if something was kept, so the query never starts with one on
  // account of the appended pair.
  if (!rewritten.empty()) rewritten.push_back(kQuerySeparator);
  rewritten.append(kOrdersPerPageParameter);
  rewritten.push_back(kNameValueSeparator);
  rewritten.append(kOrdersPerPageValue);
  url.set_query(rewritten);
}

bool is_verified_empty_order_result(const Document& document) {
  const auto& s = selectors();
  if (document.select_first(s.enabled_next_page_icon)) return false;
  const auto blocks = document.select(s.empty_result_block);
  // Heading and sentence must be children of the same block; finding them in two different blocks
  // proves nothing.
  return std::any_of(blocks.begin(), blocks.end(), [](Element block) {
    return has_child_with_text(block, kEmptyResultHeadingTag, kEmptyResultHeading) &&
           has_child_with_text(block, kEmptyResultSentenceTag, kEmptyResultSentence);
  });
}

std::expected<OrderPage, VendorError> parse_order_page(const Document& document, const Url& page_url,
                                                      const Url& base_url) {
  // An ended session shows the login form where the overview was.
  if (page_state(document) != PageState::LoggedIn) return std::unexpected(unexpected_response());
  if (!is_overview_page(document)) return std::unexpected(unexpected_response());

  OrderPage page;
  // The first bad row fails the page instead of being skipped, so an order that could not be read
  // never goes unnoticed.
  for (const Element row : document.select(selectors().order_row)) {
    auto order = parse_order_row(row, base_url);
    if (!order) return std::unexpected(order.error());
    page.orders.push_back(std::move(*order));
  }

  auto next = next_page_url(document, page_url, base_url);
  if (!next) return std::unexpected(next.error());
  page.next_page = std::move(*next);

  // An overview without rows is believed only when the portal says so in its own words.
  if (page.orders.empty() && (page.next_page || !is_verified_empty_order_result(document))) {
    return std::unexpected(unexpected_response());
  }
  return page;
}

std::expected<OrderPage, VendorError> parse_order_page(std::string_view html, const Url& page_url,
                                                      const Url& base_url) {
  // The parsed document lives only for the duration of this call, so nothing in the returned page
  // may refer to its elements.
  return parse_order_page(Document::parse(html), page_url, base_url);
}

}  // namespace quorvane_downloader
