#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "state.h"
#include "temp_dir.h"
#include "files.h"

namespace quorvane_downloader {
namespace {

using testing::read_file;

namespace fs = std::filesystem;
using quorvane_downloader::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kIterations = 200;
// A loaded machine gets fewer iterations rather than a failed test.
constexpr auto kTimeBudget = std::chrono::seconds(90);

// Big enough that a save takes many write calls, so kills land inside it.
DownloadState large_state(const std::string& variant) {
  DownloadState state;
  for (int i = 0; i < 3000; ++i) {
    std::string id = variant + "-" + std::to_string(i);
    Date date{std::chrono::year{2020 + i % 5}, std::chrono::month{1u + i % 12}, std::chrono::day{1u + i % 28}};
    state.downloaded_invoices[id] = {date, fs::path(std::to_string(2020 + i % 5)) / ("Rechnung-" + id + "-ä.pdf")};
    state.discovered_order_invoices["nId:" + std::to_string(100000 + i)] = {date, "Versendet", {id}};
  }
  return state;
}

std::size_t remove_temporary_files(const fs::path& dir) {
  std::size_t removed = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".tmp")) removed += fs::remove(entry.path()) ? 1 : 0;
  }
  return removed;
}

// A save killed at any moment leaves state.json either as it was or as the
// new state, never anything in between; the temporary file it may leave
// behind is never read and never stops a later save.
TEST(StateFileKill, SaveKilledAtAnyPointLeavesTheOldOrTheNewFile) {
  TempDir temp;
  const AppPaths paths{temp.path() / "data", temp.path() / "downloads"};
  const fs::path file = paths.data_dir / "state.json";
  const DownloadState first = large_state("a");
  const DownloadState second = large_state("b");

  ASSERT_TRUE(second.save(paths).has_value());
  const std::string second_text = read_file(file);
  auto started = Clock::now();
  ASSERT_TRUE(first.save(paths).has_value());
  const auto save_time = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  const std::string first_text = read_file(file);
  ASSERT_NE(first_text, second_text);

  std::mt19937 random(std::random_device{}());
  // From before the first write to after a few whole saves.
  std::uniform_int_distribution<long> delay_us(0, 3 * save_time.count() + 1000);
  const auto deadline = Clock::now() + kTimeBudget;
  int iterations = 0;
  int kills_inside_a_save = 0;
  for (; iterations < kIterations && Clock::now() < deadline; ++iterations) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (unsigned n = 0;; ++n) (void)(n % 2 == 0 ? second : first).save(paths);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const std::string text = read_file(file);
    ASSERT_TRUE(text == first_text || text == second_text) << "iteration " << iterations;
    auto loaded = DownloadState::load(paths);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().cause();
    ASSERT_EQ(*loaded, text == first_text ? first : second);

    // A save beside a leftover temporary file works and publishes the same bytes.
    ASSERT_TRUE(loaded->save(paths).has_value());
    ASSERT_EQ(read_file(file), text);
    // A save leaves a named leftover only where the file system has no unnamed
    // files, or when killed within its final rename; the next start removes
    // those, a save does not.
    kills_inside_a_save += remove_temporary_files(paths.data_dir) > 0 ? 1 : 0;
  }
  RecordProperty("iterations", iterations);
  RecordProperty("kills_inside_a_save", kills_inside_a_save);
  std::cout << iterations << " kills, " << kills_inside_a_save << " of them inside a save\n";
}

}  // namespace
}  // namespace quorvane_downloader
