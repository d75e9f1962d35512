// What one log line costs: formatting, the existence check of the day's file
// and the unbuffered append.

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "logging.h"
#include "logging_internal.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane_downloader;

// Deletes whatever an earlier run left under the same fixed name, so the caller starts with an
// existing, empty folder; removal afterwards is the caller's job.
fs::path fresh_folder(const char* name) {
  const fs::path folder = fs::temp_directory_path() / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

void BM_LogEvent(benchmark::State& state) {
  const fs::path data_home = fresh_folder("qvx-bench-logging");
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  logging::test_hooks::reset();
  {
    // The inner block ends the guard's life before the reset and before the folder is removed; the
    // guard must not outlive either step.
    const logging::LoggingGuard guard = logging::init();
    for (auto _ : state) {
      logging::info(logging::kTargetBatch, "invoice downloaded",
                    {logging::Field::text("invoice_id", "r-1234567"), logging::Field::number("bytes", 48213)});
    }
  }
  logging::test_hooks::reset();
  fs::remove_all(data_home);
}
BENCHMARK(BM_LogEvent);

void BM_FormatLine(benchmark::State& state) {
  // Read once outside the loop, so the clock call is not part of the measured formatting.
  const auto time = std::chrono::system_clock::now();
  for (auto _ : state) {
    // Unlike the value in BM_LogEvent, this one contains a tab and double quotes, so the formatter
    // also meets special characters.
    benchmark::DoNotOptimize(logging::format_line(
        time, logging::Level::Info, logging::kTargetBatch, "invoice downloaded",
        {logging::Field::text("invoice_id", "r-1234567\t\"x\""), logging::Field::number("bytes", 48213)}));
  }
}
BENCHMARK(BM_FormatLine);

// A folder of a long-running installation: seven dated files and some clutter.
void BM_RetentionPass(benchmark::State& state) {
  const fs::path folder = fresh_folder("qvx-bench-retention");
  for (int day = 1; day <= 7; ++day) {
    std::ofstream(folder / logging::log_file_name(std::chrono::year{2025} / 3 / day)) << "x\n";
  }
  for (int i = 0; i < 10; ++i) std::ofstream(folder / ("notes-" + std::to_string(i) + ".txt")) << "x\n";
  for (auto _ : state) {
    // The files are dated 1 to 7 March and the pass runs as of 7 March. The folder is filled only
    // once, so later iterations work on what the first one left.
    benchmark::DoNotOptimize(logging::retain_application_logs(folder, std::chrono::year{2025} / 3 / 7));
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_RetentionPass);

}  // namespace
