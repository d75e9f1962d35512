// What one portal request costs on top of the pacing wait, on a kept-alive
// loopback connection to the stand-in portal, and how fast read_html turns a
// large page into text.
//
//   build/bench/qvx_bench --benchmark_filter='Client'

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "portal.h"
#include "portal/client.h"

namespace {

using namespace quorvane_downloader;
namespace portal = qvx::portal;

platform::Url parse(const std::string& text) { return *platform::Url::parse(text); }

// The wait is not what is measured: sleeping one interval outside the timed
// region makes every timed request find its pacing slot free.
void wait_for_slot(benchmark::State& state) {
  state.PauseTiming();
  std::this_thread::sleep_for(kRequestInterval);
  state.ResumeTiming();
}

// The timed loop: one request of `url` an iteration, in a free pacing slot, and
// its page read as text. A request or a reading that fails stops the benchmark.
void request_and_read(benchmark::State& state, VendorClient& client, const platform::Url& url) {
  for (auto _ : state) {
    wait_for_slot(state);
    auto response = client.send_request(HttpRequest::get(url));
    if (!response) {
      state.SkipWithError("request failed");
      break;
    }
    auto text = read_html(*response);
    if (!text) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(text);
  }
}

void BM_ClientRequestOverhead(benchmark::State& state) {
  portal::Portal server(portal::Scenario{});
  auto client = VendorClient::with_base_url(parse(server.base_url()));
  if (!client) {
    state.SkipWithError("client");
    return;
  }
  auto url = parse(server.url("/"));
  // The TLS handshake happens once, before timing starts.
  if (auto warm = client->send_request(HttpRequest::get(url)); !warm || !read_html(*warm)) {
    state.SkipWithError("warm-up request failed");
    return;
  }
  request_and_read(state, *client, url);
  state.counters["connections"] = static_cast<double>(server.connections_accepted());
}
BENCHMARK(BM_ClientRequestOverhead)->Unit(benchmark::kMicrosecond)->Iterations(40);

void BM_ClientReadHtml(benchmark::State& state, const char* content_type, const char* filler) {
  constexpr std::size_t kPageBytes = 4 * 1024 * 1024;
  std::string page = "<html><body>";
  while (page.size() < kPageBytes) {
    page += "<p>Rechnung ";
    page += filler;
    page += " 12345 vom 05.03.2024</p>\n";
  }
  portal::Portal server(portal::Scenario{});
  portal::Fault fault;
  fault.path = "/page";
  fault.status = 200;
  fault.body = page;
  fault.headers.push_back({"Content-Type", content_type});
  server.set_fault(fault);
  auto client = VendorClient::with_base_url(parse(server.base_url()));
  if (!client) {
    state.SkipWithError("client");
    return;
  }
  auto url = parse(server.url("/page"));
  request_and_read(state, *client, url);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK_CAPTURE(BM_ClientReadHtml, utf8, "text/html; charset=utf-8", "\xC3\xBC")
    ->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_ClientReadHtml, windows_1252, "text/html; charset=ISO-8859-1", "\xE4")
    ->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
