// Reading one overview page of 50 orders the way the listing does (one parse,
// classification, the overview checks, every row and the next link), against a
// bare gumbo parse of the same bytes: what the reader adds on top of the parser.
//
//   cmake --build build/test -j2 --target qvx_bench
//   build/test/bench/qvx_bench --benchmark_filter='OrderPage'
// The OrderPageAgainstBareParse row carries the ratio of the least times of both,
// measured alternately so that the machine's load falls on both alike.

#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "overview_fixture.h"
#include "pages.h"
#include "portal.h"
#include "portal/orders.h"

namespace {

using quorvane_downloader::parse_order_page;
using quorvane_downloader::platform::Url;
using Clock = std::chrono::steady_clock;
using qvx_bench::fifty_order_overview;
using qvx_bench::kOrdersPerPage;

constexpr int kAlternateRounds = 200;

// The overview page with 50 orders and a pagination row leading to page 2.
std::string fifty_order_page() {
  using qvx::portal::pages::PaginationLink;
  return fifty_order_overview({
      PaginationLink::arrow("#", "fa-chevron-left", /*disabled=*/true),
      PaginationLink::page("?page=1&limit=50", 1, /*active=*/true),
      PaginationLink::page("?page=2&limit=50", 2, /*active=*/false),
      PaginationLink::arrow("?page=2&limit=50", "fa-chevron-right", /*disabled=*/false),
  });
}

const std::string& page() {
  static const std::string html = fifty_order_page();
  return html;
}

const Url& base_url() {
  static const Url url = *Url::parse("https://localhost:44380/");
  return url;
}

const Url& page_url() {
  static const Url url = *Url::parse("https://localhost:44380/konto_tracking.htm?limit=50");
  return url;
}

double read_page_seconds() {
  const auto start = Clock::now();
  auto result = parse_order_page(page(), page_url(), base_url());
  const auto elapsed = Clock::now() - start;
  if (!result || result->orders.size() != kOrdersPerPage || !result->next_page) std::abort();
  benchmark::DoNotOptimize(result);
  return std::chrono::duration<double>(elapsed).count();
}

// gumbo_parse alone; freeing its tree is not part of the figure.
double bare_parse_seconds() {
  const auto start = Clock::now();
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, page().data(), page().size());
  const auto elapsed = Clock::now() - start;
  benchmark::DoNotOptimize(output);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return std::chrono::duration<double>(elapsed).count();
}

double least(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
constexpr int kSingleRuns = 40;

void BM_OrderPageRead(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(read_page_seconds());
  state.counters["page_bytes"] = static_cast<double>(page().size());
}
BENCHMARK(BM_OrderPageRead)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20)->Repetitions(kSingleRuns)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

void BM_OrderPageBareGumboParse(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(bare_parse_seconds());
}
BENCHMARK(BM_OrderPageBareGumboParse)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20)->Repetitions(kSingleRuns)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

// Both, alternating; the time shown is the reader's, "ratio" is least reader time
// over least bare parse time.
void BM_OrderPageAgainstBareParse(benchmark::State& state) {
  double least_read = std::numeric_limits<double>::infinity();
  double least_parse = std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    for (int round = 0; round < kAlternateRounds; ++round) {
      least_parse = std::min(least_parse, bare_parse_seconds());
      least_read = std::min(least_read, read_page_seconds());
    }
    state.SetIterationTime(least_read);
  }
  state.counters["read_us"] = least_read * 1e6;
  state.counters["bare_parse_us"] = least_parse * 1e6;
  state.counters["ratio"] = least_read / least_parse;
}
BENCHMARK(BM_OrderPageAgainstBareParse)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

}  // namespace
