// Time to read one order overview page of 50 orders: parsing, classifying and running
// every selector the overview reader uses; and the decoding throughput for such a page.
//
//   cmake --build build -j2 --target qvx_bench
//   ./build/bench/qvx_bench --benchmark_filter='Overview|PageState|Decode'
// and read the _min rows.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "overview_fixture.h"
#include "pages.h"
#include "platform/encoding.h"
#include "platform/html.h"
#include "portal.h"
#include "portal/page_state.h"

namespace {

using quorvane_downloader::PageState;
using quorvane_downloader::page_state;
using quorvane_downloader::platform::html::Document;
using quorvane_downloader::platform::html::Element;
using quorvane_downloader::platform::html::normalized_label;
using quorvane_downloader::platform::html::normalized_text;
using quorvane_downloader::platform::html::Selector;
using qvx_bench::fifty_order_overview;
using qvx_bench::kOrdersPerPage;

// A shop page carries much besides the orders: scripts, a large footer, tracking
// snippets. The benchmarks run on the stand-in's page as it is and filled up to this size.
constexpr std::size_t kHeavyPageBytes = 200 * 1024;

// The overview page with 50 orders and a pagination row, filled with a footer up to
// `padded_to` bytes.
std::string overview_fixture(std::size_t padded_to) {
  using qvx::portal::pages::PaginationLink;
  std::string page = fifty_order_overview({
      PaginationLink::arrow("#", "fa-chevron-left", /*disabled=*/true),
      PaginationLink::page("/konto_tracking.htm?page=1&limit=50", 1, /*active=*/true),
      PaginationLink::page("/konto_tracking.htm?page=2&limit=50", 2, /*active=*/false),
      PaginationLink::page("/konto_tracking.htm?page=3&limit=50", 3, /*active=*/false),
      PaginationLink::arrow("/konto_tracking.htm?page=2&limit=50", "fa-chevron-right", /*disabled=*/false),
  });

  std::string filler = "\n<footer class=\"site-footer\"><div class=\"container\"><div class=\"row\">\n";
  for (int column = 0; filler.size() + page.size() + 4096 < padded_to; ++column) {
    filler += "<div class=\"col-md-3 footer-col\"><h4>Produkte " + std::to_string(column) + "</h4><ul class=\"list-unstyled\">";
    for (int link = 0; link < 12; ++link) {
      const auto n = std::to_string(column * 12 + link);
      filler += "<li><a href=\"/produkt-" + n + ".htm\" title=\"Günstig drucken: Produkt " + n +
                "\">Produkt " + n + " &ndash; Größen &amp; Papiere</a></li>";
    }
    filler += "</ul></div>\n<script>window.dataLayer=window.dataLayer||[];dataLayer.push({'event':'view','slot':" +
              std::to_string(column) + ",'items':['a','b','c']});</script>\n";
  }
  filler += "</div></div></footer>\n";
  page.insert(page.rfind("</body>"), filler);
  return page;
}

const std::string& fixture(std::size_t padded_to = kHeavyPageBytes) {
  static const std::string plain = overview_fixture(0);
  static const std::string heavy = overview_fixture(kHeavyPageBytes);
  return padded_to == 0 ? plain : heavy;
}

// The selectors of the overview reader, compiled once.
struct OverviewSelectors {
  Selector container{".tracking-order-container"};
  Selector heading{".tracking-order-container h1"};
  Selector search_form{".tracking-order-container form#orderSearchForm[method='post' i][action='/konto_tracking.htm']"};
  Selector filter{".tracking-order-container .order-filter"};
  Selector row{".tracking-order-body"};
  Selector pair{".order-label-value-container .clearfix"};
  Selector label{".order-label"};
  Selector value{".order-value"};
  Selector grid_entry{".tracking-order-items .col-4"};
  Selector detail_link{".order-action-links a[title='Auftragsdetails ansehen'][href]"};
  Selector pagination_link{".tracking-order-pagination .pagination a[href]"};
  Selector next_icon{"i.fa-chevron-right"};
  Selector empty_block{".tracking-order-container > .row > .col-12 > .order-filter ~ .mt-20"};
  Selector enabled_next_icon{".tracking-order-pagination .pagination a[href]:not(.disable-paginate) i.fa-chevron-right"};
};

const OverviewSelectors& selectors() {
  static const OverviewSelectors compiled;
  return compiled;
}

std::optional<std::string> optional_field(Element row, std::string_view label) {
  for (const Element pair : row.select(selectors().pair)) {
    const auto label_element = pair.select_first(selectors().label);
    if (!label_element || normalized_label(*label_element) != label) continue;
    const auto value_element = pair.select_first(selectors().value);
    if (!value_element) continue;
    auto value = normalized_text(*value_element);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// What reading an overview page does once the page is parsed; returns the number of
// orders so that nothing is optimised away.
std::size_t read_overview(const Document& document) {
  const auto& s = selectors();
  if (page_state(document) != PageState::LoggedIn) std::abort();
  if (!document.select_first(s.container)) std::abort();
  bool heading = false;
  for (const Element h1 : document.select(s.heading)) {
    if (normalized_text(h1) == "Meine Bestellungen") {
      heading = true;
      break;
    }
  }
  if (!heading || !document.select_first(s.search_form) || !document.select_first(s.filter)) std::abort();

  std::size_t orders = 0;
  for (const Element row : document.select(s.row)) {
    for (const std::string_view label : {"Bestell-Nr.", "Auftrags-Nr.", "Eingangsdatum", "Referenz"}) {
      benchmark::DoNotOptimize(optional_field(row, label));
    }
    for (const Element entry : row.select(s.grid_entry)) {
      const auto label = entry.select_first(s.label);
      if (!label || normalized_label(*label) != "Auftragsstatus") continue;
      const auto value = entry.select_first(s.value);
      benchmark::DoNotOptimize(value ? normalized_text(*value) : std::string());
      break;
    }
    const auto link = row.select_first(s.detail_link);
    if (!link) std::abort();
    benchmark::DoNotOptimize(link->attribute("href"));
    ++orders;
  }
  std::optional<std::string_view> next;
  for (const Element link : document.select(s.pagination_link)) {
    if (link.has_class("disable-paginate") || !link.select_first(s.next_icon) || link.attribute("href") == "#") {
      continue;
    }
    next = link.attribute("href");
  }
  if (orders != kOrdersPerPage || !next) std::abort();
  return orders;
}

// On a shared, loaded machine nearly every run of a few milliseconds is cut by a
// context switch and pays for refilled caches afterwards. The least time of many
// single runs (the _min rows) is the figure of the code itself; the mean shows the load.
double least(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
constexpr int kSingleRuns = 40;

void BM_OverviewParse(benchmark::State& state) {
  const auto page_size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Document::parse(fixture(page_size)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture(page_size).size()));
  state.counters["page_bytes"] = static_cast<double>(fixture(page_size).size());
}
BENCHMARK(BM_OverviewParse)->Arg(0)->Arg(kHeavyPageBytes)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kSingleRuns)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

void BM_OverviewSelectors(benchmark::State& state) {
  const auto page_size = static_cast<std::size_t>(state.range(0));
  const Document document = Document::parse(fixture(page_size));
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_overview(document));
  }
}
BENCHMARK(BM_OverviewSelectors)->Arg(0)->Arg(kHeavyPageBytes)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kSingleRuns)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

// The whole page: one parse, classification and every selector.
void BM_OverviewParseAndSelect(benchmark::State& state) {
  const auto page_size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_overview(Document::parse(fixture(page_size))));
  }
}
BENCHMARK(BM_OverviewParseAndSelect)->Arg(0)->Arg(kHeavyPageBytes)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kSingleRuns)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

// As above, but classifying from the text first (a second parse), for a reader that
// calls page_state(html) before parsing the page itself.
void BM_OverviewClassifyThenParseAndSelect(benchmark::State& state) {
  const auto page_size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(page_state(fixture(page_size)));
    benchmark::DoNotOptimize(read_overview(Document::parse(fixture(page_size))));
  }
}
BENCHMARK(BM_OverviewClassifyThenParseAndSelect)->Arg(0)->Arg(kHeavyPageBytes)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kSingleRuns)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

void BM_PageStateFromText(benchmark::State& state) {
  const auto page_size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(page_state(fixture(page_size)));
  }
}
BENCHMARK(BM_PageStateFromText)->Arg(0)->Arg(kHeavyPageBytes)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kSingleRuns)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

void decode_benchmark(benchmark::State& state, std::string_view encoding) {
  const std::size_t page_size = kHeavyPageBytes;
  // The page is UTF-8 with a little German text; as windows-1252 every byte maps,
  // the high ones to two- or three-byte UTF-8.
  const std::string& bytes = fixture(page_size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(quorvane_downloader::platform::encoding::decode(bytes, encoding));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_DecodeUtf8(benchmark::State& state) { decode_benchmark(state, "UTF-8"); }
BENCHMARK(BM_DecodeUtf8)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

void BM_DecodeWindows1252(benchmark::State& state) { decode_benchmark(state, "windows-1252"); }
BENCHMARK(BM_DecodeWindows1252)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

// A page nested as deep as a broken or hostile one can be, where every element
// carries all classes of the warning selector but the outermost: a selector
// matcher that tries every ancestor for every descendant combinator needs minutes
// here (the time grows with the depth to the fourth power).
std::string deeply_nested_page(std::size_t depth) {
  std::string html = "<!DOCTYPE html><html><body>";
  for (std::size_t i = 0; i < depth; ++i) html += "<div class=\"waring-text warning-items warning-item\"><span>";
  html += "Sie sind angemeldet";
  return html;
}

void BM_PageStateDeeplyNested(benchmark::State& state) {
  const auto page = deeply_nested_page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(page_state(page));
  }
}
// Deeply nested spans around one long text: each span's status text is the whole
// text, so reading it out in full for every span costs depth times text length.
void BM_PageStateNestedSpansAroundLongText(benchmark::State& state) {
  std::string page = "<!DOCTYPE html><html><body>";
  for (int i = 0; i < 5000; ++i) page += "<span>";
  page += std::string(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(page_state(page));
  }
}
BENCHMARK(BM_PageStateNestedSpansAroundLongText)->Arg(kHeavyPageBytes)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kSingleRuns)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

BENCHMARK(BM_PageStateDeeplyNested)->Arg(400)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kSingleRuns)->ComputeStatistics("min", least)->ReportAggregatesOnly(true);

}  // namespace
