// A discovery run over 500 orders against the stand-in portal on loopback.
//
// Cold, every detail page is read: the pacing alone needs (requests - 1) x 100 ms,
// so `ratio` (wall time over that bound) says how much the program's own work adds.
// Warm, every order is cached and every invoice downloaded: `requests` is what
// the run still sends (the overview pages only).
//
//   build/test/bench/qvx_bench --benchmark_filter='Discovery'

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "discovery.h"
#include "portal.h"

namespace {

using namespace quorvane_downloader;
namespace portal = qvx::portal;
namespace fs = std::filesystem;

constexpr int kOrders = 500;

portal::Scenario five_hundred_orders() {
  portal::Scenario scenario;
  scenario.customers.push_back({"100200", "geheim"});
  const std::chrono::sys_days newest{std::chrono::year{2024} / 12 / 31};
  for (int i = 0; i < kOrders; ++i) {
    // Newest first, a few orders a day, all inside 2024.
    const Date date{newest - std::chrono::days{i * 2 / 3}};
    const std::string number = std::to_string(700000 + kOrders - i);
    scenario.orders.push_back(
        portal::Order::make(number, date, {portal::InvoiceButton::final_invoice(number + "-1")}));
  }
  return scenario;
}

struct Setup {
  portal::Portal server{five_hundred_orders()};
  fs::path folder = fs::temp_directory_path() / ("qvx-discovery-bench-" + std::to_string(::getpid()));
  AppPaths paths{folder / "data", folder / "Downloads" / "Quorvane"};
  DownloadState history;
  std::optional<VendorClient> client;

  Setup() {
    client.emplace(*VendorClient::with_base_url(*platform::Url::parse(server.base_url())));
    if (!client->login({"100200", "geheim"})) throw std::runtime_error("login failed");
  }
  ~Setup() { fs::remove_all(folder); }

  std::expected<discovery::DiscoveryReport, discovery::DiscoveryError> run(DownloadMode mode) {
    server.clear_requests();
    return discovery::discover(*client, paths, history, [](const discovery::DiscoveryEvent&) {},
                               std::chrono::year{2024} / 1 / 1, std::chrono::year{2024} / 12 / 31, mode);
  }
};

void BM_DiscoveryCold(benchmark::State& state) {
  Setup setup;
  double requests = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto report = setup.run(DownloadMode::Redownload);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!report || report->invoices.size() != kOrders) {
      state.SkipWithError("discovery failed");
      return;
    }
    requests = static_cast<double>(setup.server.requests().size());
  }
  const double bound = (requests - 1) * std::chrono::duration<double>(kRequestInterval).count();
  state.counters["requests"] = requests;
  state.counters["wall_s"] = seconds;
  state.counters["pacing_bound_s"] = bound;
  state.counters["ratio"] = seconds / bound;
}
BENCHMARK(BM_DiscoveryCold)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_DiscoveryWarm(benchmark::State& state) {
  Setup setup;
  auto cold = setup.run(DownloadMode::NewOnly);
  if (!cold) {
    state.SkipWithError("cold discovery failed");
    return;
  }
  for (const auto& invoice : cold->invoices) {
    setup.history.downloaded_invoices[invoice.id] = {invoice.order_date, invoice.id + ".pdf"};
  }
  double requests = 0;
  double cached = 0;
  for (auto _ : state) {
    auto report = setup.run(DownloadMode::NewOnly);
    if (!report) {
      state.SkipWithError("warm discovery failed");
      return;
    }
    requests = static_cast<double>(setup.server.requests().size());
    cached = static_cast<double>(report->cached_orders);
  }
  state.counters["requests"] = requests;
  state.counters["cached_orders"] = cached;
}
BENCHMARK(BM_DiscoveryWarm)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
