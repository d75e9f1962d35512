// How the page readers cope with pages a broken or hostile portal could send, shaped
// to hurt a parser or a selector matcher: small ones, and (BM_PathologicalAtCap) ones
// of up to the 16 MiB a page may have. Pages beyond the parser's limits are refused
// (the refused counter says so). Each case is a whole read of a decoded page: parsing, classification and
// every selector, as discovery does it.
//
//   cmake --build build -j2 --target qvx_bench
//   ./build/bench/qvx_bench --benchmark_filter='Pathological'
// and read the _min rows; page_bytes says how large the page was.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "pages.h"
#include "platform/html.h"
#include "platform/html_bounds.h"
#include "platform/url.h"
#include "portal.h"
#include "portal/invoices.h"
#include "portal/orders.h"

namespace {

using namespace std::chrono;
using qvx::portal::InvoiceButton;
using qvx::portal::Order;
using quorvane_downloader::parse_invoice_page;
using quorvane_downloader::parse_order_page;
using quorvane_downloader::platform::Url;

const Url& base_url() {
  static const Url url = *Url::parse("https://localhost:8443/");
  return url;
}
const Url& overview_url() {
  static const Url url = *Url::parse("https://localhost:8443/konto_tracking.htm?limit=50");
  return url;
}
constexpr year_month_day kOrderDate = year{2024} / 3 / 5;

double least(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
constexpr int kSingleRuns = 5;

// `page` with `depth` unclosed divs opened right before the element whose start tag
// begins with `marker`: everything the reader looks for sits below them.
std::string nested(std::string page, std::string_view marker, std::size_t depth) {
  std::string wrappers;
  wrappers.reserve(depth * 5);
  for (std::size_t i = 0; i < depth; ++i) wrappers += "<div>";
  const std::size_t at = page.find(marker);
  if (at == std::string::npos) std::abort();
  page.insert(at, wrappers);
  return page;
}

std::string detail_page(std::size_t buttons) {
  Order order = Order::make("4711", kOrderDate);
  for (std::size_t i = 0; i < buttons; ++i) order.invoices.push_back(InvoiceButton::final_invoice("12345-" + std::to_string(i)));
  return qvx::portal::pages::detail_page(order);
}

std::string overview_page(std::size_t rows) {
  std::vector<Order> orders;
  for (std::size_t i = 0; i < rows; ++i) orders.push_back(Order::make(std::to_string(4711000 + i), kOrderDate));
  std::vector<const Order*> shown;
  for (const auto& order : orders) shown.push_back(&order);
  return qvx::portal::pages::overview_page(shown, {});
}

// Every start tag below the order container, and every button, given `count` extra attributes.
std::string with_attributes(std::string page, std::string_view from_marker, std::size_t count) {
  std::string attributes;
  for (std::size_t i = 0; i < count; ++i) attributes += " data-a" + std::to_string(i) + "=\"v" + std::to_string(i) + "\"";
  std::string out;
  std::size_t at = page.find(from_marker);
  if (at == std::string::npos) std::abort();
  out.append(page, 0, at);
  for (std::size_t i = at; i < page.size(); ++i) {
    out += page[i];
    if (page[i] == '<' && i + 1 < page.size() && std::isalpha(static_cast<unsigned char>(page[i + 1]))) {
      std::size_t name_end = i + 1;
      while (name_end < page.size() && std::isalnum(static_cast<unsigned char>(page[name_end]))) ++name_end;
      out.append(page, i + 1, name_end - i - 1);
      out += attributes;
      i = name_end - 1;
    }
  }
  return out;
}

// A page deeper or wider than the parser's limits is refused as an unrecognized page.
bool within_limits(const std::string& page) {
  return !quorvane_downloader::platform::html::Document::parse(page).refused();
}

bool refused(const auto& result) {
  return !result && result.error().kind() == quorvane_downloader::VendorError::Kind::UnexpectedResponse;
}

void read_detail(benchmark::State& state, const std::string& page, std::size_t expected_invoices) {
  const bool expect_refusal = !within_limits(page);
  for (auto _ : state) {
    auto invoices = parse_invoice_page(page, base_url(), kOrderDate);
    if (expect_refusal ? !refused(invoices) : (!invoices || invoices->size() != expected_invoices)) {
      state.SkipWithError("the detail page was not read as expected");
      return;
    }
    benchmark::DoNotOptimize(invoices);
  }
  state.counters["page_bytes"] = static_cast<double>(page.size());
  state.counters["refused"] = expect_refusal ? 1 : 0;
}

void read_overview(benchmark::State& state, const std::string& page, std::size_t expected_orders) {
  const bool expect_refusal = !within_limits(page);
  for (auto _ : state) {
    auto orders = parse_order_page(page, overview_url(), base_url());
    if (expect_refusal ? !refused(orders) : (!orders || orders->orders.size() != expected_orders)) {
      state.SkipWithError("the overview page was not read as expected");
      return;
    }
    benchmark::DoNotOptimize(orders);
  }
  state.counters["page_bytes"] = static_cast<double>(page.size());
  state.counters["refused"] = expect_refusal ? 1 : 0;
}

constexpr std::string_view kDetailContainer = "<div class=\"order-detail-container";
constexpr std::string_view kOverviewContainer = "<div class=\"tracking-order-container";

void BM_PathologicalDetailDeepNesting(benchmark::State& state) {
  read_detail(state, nested(detail_page(2), kDetailContainer, static_cast<std::size_t>(state.range(0))), 2);
}
BENCHMARK(BM_PathologicalDetailDeepNesting)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kSingleRuns)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

void BM_PathologicalOverviewDeepNesting(benchmark::State& state) {
  read_overview(state, nested(overview_page(50), kOverviewContainer, static_cast<std::size_t>(state.range(0))), 50);
}
BENCHMARK(BM_PathologicalOverviewDeepNesting)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kSingleRuns)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

void BM_PathologicalDetailManyButtons(benchmark::State& state) {
  const auto buttons = static_cast<std::size_t>(state.range(0));
  read_detail(state, detail_page(buttons), buttons);
}
BENCHMARK(BM_PathologicalDetailManyButtons)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kSingleRuns)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

void BM_PathologicalOverviewManyRows(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  read_overview(state, overview_page(rows), rows);
}
BENCHMARK(BM_PathologicalOverviewManyRows)->Arg(1'000)->Arg(5'000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kSingleRuns)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

void BM_PathologicalDetailHugeAttributeLists(benchmark::State& state) {
  read_detail(state, with_attributes(detail_page(10), kDetailContainer, static_cast<std::size_t>(state.range(0))), 10);
}
BENCHMARK(BM_PathologicalDetailHugeAttributeLists)->Arg(100)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kSingleRuns)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

void BM_PathologicalOverviewHugeAttributeLists(benchmark::State& state) {
  read_overview(state, with_attributes(overview_page(50), kOverviewContainer, static_cast<std::size_t>(state.range(0))), 50);
}
BENCHMARK(BM_PathologicalOverviewHugeAttributeLists)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kSingleRuns)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

// Parsing alone, without classification or selectors: the parser's share of the
// figures above.
void BM_PathologicalParseOnlyDeepNesting(benchmark::State& state) {
  const std::string page = nested(detail_page(2), kDetailContainer, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quorvane_downloader::platform::html::Document::parse(page));
  state.counters["page_bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_PathologicalParseOnlyDeepNesting)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

void BM_PathologicalParseOnlyHugeAttributeLists(benchmark::State& state) {
  const std::string page = with_attributes(detail_page(10), kDetailContainer, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quorvane_downloader::platform::html::Document::parse(page));
  state.counters["page_bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_PathologicalParseOnlyHugeAttributeLists)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

// A page that ends inside a tag of ever more distinct attributes: the parser would
// compare each with all before it, so the page must be refused by the linear pass
// alone. Time per page byte stays flat from the smallest size to the largest.
void BM_PathologicalParseOnlyUnterminatedAttributeList(benchmark::State& state) {
  std::string page = detail_page(2) + "<div";
  for (long i = 0; i < state.range(0); ++i) page += " data-a" + std::to_string(i) + "=v";
  bool refused = false;
  for (auto _ : state) {
    const auto document = quorvane_downloader::platform::html::Document::parse(page);
    refused = document.refused();
    benchmark::DoNotOptimize(document);
  }
  state.counters["page_bytes"] = static_cast<double>(page.size());
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["seconds_per_byte"] = benchmark::Counter(static_cast<double>(page.size()),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_PathologicalParseOnlyUnterminatedAttributeList)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

// A page that is one parse error after another (stray end tags) up to the size a
// page may have. The parser is told to record no errors; recording them would
// keep one record per error alive with the tree. held_MB is the heap the parsed
// document holds.
void BM_PathologicalParseOnlyParseErrors(benchmark::State& state) {
  std::string page = detail_page(2);
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
  page.reserve(size);
  while (page.size() + 4 <= size) page += "</x>";
  const auto heap = [] {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
  };
  double held = 0;
  for (auto _ : state) {
    const double before = heap();
    auto document = quorvane_downloader::platform::html::Document::parse(page);
    held = heap() - before;
    benchmark::DoNotOptimize(document);
  }
  state.counters["page_bytes"] = static_cast<double>(page.size());
  state.counters["held_MB"] = held / 1e6;
}
BENCHMARK(BM_PathologicalParseOnlyParseErrors)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

}  // namespace

// The same kinds of page filled up to the size a page may have (16 MiB), from 1 MiB
// on: each is read or refused in time proportional to its size, so the time per MB
// (the rate column) stays flat. The deep and wide pages are refused before parsing;
// those at the parser's limits are parsed whole.
namespace at_cap {

enum Kind { DeepNesting, NestingAtTheLimit, OneHugeAttributeList, AttributesAtTheLimit, ManyButtons, ManyRows };

std::string filled(Kind kind, std::size_t size) {
  std::string page = "<!DOCTYPE html><html><body>";
  page.reserve(size + 4096);
  switch (kind) {
    case DeepNesting:
      while (page.size() < size) page += "<div>";
      break;
    case NestingAtTheLimit: {
      const std::size_t depth = quorvane_downloader::platform::html::kShapeLimits.depth - 5;  // html and body are written out and implied, and a void element
      while (page.size() < size) {
        for (std::size_t i = 0; i < depth; ++i) page += "<div>";
        for (std::size_t i = 0; i < depth; ++i) page += "</div>";
      }
      break;
    }
    case OneHugeAttributeList:
      page += "<div";
      for (std::size_t i = 0; page.size() < size; ++i) page += " a" + std::to_string(i) + "=v";
      page += ">";
      break;
    case AttributesAtTheLimit:
      while (page.size() < size) {
        page += "<div";
        for (std::size_t i = 0; i < quorvane_downloader::platform::html::kShapeLimits.attributes; ++i) {
          page += " a" + std::to_string(i) + "=v";
        }
        page += "></div>";
      }
      break;
    case ManyButtons:  // a button of the stand-in's page is about 250 bytes
      return detail_page(std::max<std::size_t>(1, size / 250));
    case ManyRows:  // a row about 1,700
      return overview_page(std::max<std::size_t>(1, size / 1700));
  }
  return page;
}

void BM_PathologicalAtCap(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const std::string page = filled(kind, static_cast<std::size_t>(state.range(1)) * 1024 * 1024);
  for (auto _ : state) {
    if (kind == ManyRows) {
      benchmark::DoNotOptimize(parse_order_page(page, overview_url(), base_url()));
    } else if (kind == ManyButtons) {
      benchmark::DoNotOptimize(parse_invoice_page(page, base_url(), kOrderDate));
    } else {
      benchmark::DoNotOptimize(quorvane_downloader::platform::html::Document::parse(page));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.counters["page_bytes"] = static_cast<double>(page.size());
  state.counters["refused"] = quorvane_downloader::platform::html::Document::parse(page).refused() ? 1 : 0;
}
BENCHMARK(BM_PathologicalAtCap)
    ->ArgsProduct({{DeepNesting, NestingAtTheLimit, OneHugeAttributeList, AttributesAtTheLimit, ManyButtons, ManyRows},
                   {1, 4, 16}})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

}  // namespace at_cap
