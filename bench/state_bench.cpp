// Download history: load and save times and memory for large histories.
//
//   build/bench/qvx_bench --benchmark_filter=State
//
// Saves skip the fsync so that the figures show the program's own work, not
// the disk's. Memory comes from mallinfo2: reading streams the file through a
// buffer on the stack, so the heap it holds at the end (the loaded history) is
// its peak; heap_per_file_byte relates that to the file size. A save holds no
// heap of its own beyond a few small texts (the writer streams through a fixed
// buffer); a recorded download changes the history in place, and a discovery
// run's cache update adds one copy of the cache (BM_StateCacheCopyForUpdate,
// copy_heap_per_file_byte).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "state.h"

namespace {

// Bytes the allocator has handed out and not yet got back.
long long heap_in_use() { return static_cast<long long>(mallinfo2().uordblks); }

}  // namespace

namespace quorvane_downloader {
namespace {

namespace fs = std::filesystem;

// A history as a long-time customer would have it: one record per invoice and
// one cached order per invoice, with realistic key and path lengths.
DownloadState history_of(int invoices) {
  DownloadState state;
  for (int i = 0; i < invoices; ++i) {
    Date date{std::chrono::year{2015 + i % 10}, std::chrono::month{1u + i % 12}, std::chrono::day{1u + i % 28}};
    std::string id = "RE" + std::to_string(4000000 + i);
    std::string number = std::to_string(20000 + i) + "-" + std::to_string(100 + i % 900);
    std::string iso = platform::format_iso_date(date);
    state.downloaded_invoices[id] = {date, fs::path(platform::format_year(date.year())) / (iso + "_" + number + ".pdf")};
    state.discovered_order_invoices["nId:" + std::to_string(9000000 + i)] = {date, "Versendet", {id}};
  }
  return state;
}

class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (fs::temp_directory_path() / "qvx-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
  }
  ~BenchFolder() { fs::remove_all(root_); }
  AppPaths paths() const { return AppPaths{root_ / "data", root_ / "downloads"}; }

 private:
  fs::path root_;
};

void BM_StateSaveWithoutSync(benchmark::State& bench) {
  BenchFolder folder;
  AppPaths paths = folder.paths();
  DownloadState state = history_of(static_cast<int>(bench.range(0)));
  // The program's own work apart from the disk: every sync returns at once.
  platform::test_hooks::replace_sync([](int) { return 0; });
  for (auto _ : bench) {
    auto saved = state.save(paths);
    if (!saved) bench.SkipWithError(saved.error().cause().c_str());
  }
  platform::test_hooks::replace_sync(nullptr);
  bench.counters["file_bytes"] = static_cast<double>(fs::file_size(paths.data_dir / kStateFileName));
}

// What changing a copy of one of the history's maps costs besides the save: the
// copy, in time and heap per byte of the file. A cache update pays it for the
// cache (BM_StateCacheCopyForUpdate). Recording a download changes the history in
// place and undoes the change when the save fails, which spares one copy of the
// downloaded invoices per invoice (BM_StateHistoryCopySpared, against
// BM_StateSaveWithoutSync and BM_StateSaveSynced).
template <typename Map>
void copy_benchmark(benchmark::State& bench, Map DownloadState::*map) {
  BenchFolder folder;
  AppPaths paths = folder.paths();
  DownloadState state = history_of(static_cast<int>(bench.range(0)));
  if (!state.save(paths)) std::abort();
  long long copy_bytes = 0;
  for (auto _ : bench) {
    long long before = heap_in_use();
    Map copy = state.*map;
    copy_bytes = heap_in_use() - before;
    benchmark::DoNotOptimize(copy);
  }
  bench.counters["copy_heap_per_file_byte"] =
      static_cast<double>(copy_bytes) / static_cast<double>(fs::file_size(paths.data_dir / kStateFileName));
}

void BM_StateCacheCopyForUpdate(benchmark::State& bench) {
  copy_benchmark(bench, &DownloadState::discovered_order_invoices);
}

void BM_StateHistoryCopySpared(benchmark::State& bench) { copy_benchmark(bench, &DownloadState::downloaded_invoices); }

void BM_StateSaveSynced(benchmark::State& bench) {
  BenchFolder folder;
  AppPaths paths = folder.paths();
  DownloadState state = history_of(static_cast<int>(bench.range(0)));
  for (auto _ : bench) {
    auto saved = state.save(paths);
    if (!saved) bench.SkipWithError(saved.error().cause().c_str());
  }
}

void BM_StateLoad(benchmark::State& bench) {
  BenchFolder folder;
  AppPaths paths = folder.paths();
  {
    DownloadState state = history_of(static_cast<int>(bench.range(0)));
    if (!state.save(paths)) std::abort();
  }
  long long held_bytes = 0;
  for (auto _ : bench) {
    long long before = heap_in_use();
    auto loaded = DownloadState::load(paths);
    held_bytes = heap_in_use() - before;
    if (!loaded) bench.SkipWithError(loaded.error().cause().c_str());
    benchmark::DoNotOptimize(loaded);
  }
  double file_bytes = static_cast<double>(fs::file_size(paths.data_dir / kStateFileName));
  bench.counters["file_bytes"] = file_bytes;
  bench.counters["heap_per_file_byte"] = static_cast<double>(held_bytes) / file_bytes;
}

BENCHMARK(BM_StateSaveWithoutSync)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateCacheCopyForUpdate)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateHistoryCopySpared)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateSaveSynced)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateLoad)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane_downloader
