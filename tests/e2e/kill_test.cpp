// Crash consistency of a download batch: the built program is killed with
// SIGKILL at random moments while it files invoices (some of them large) from
// the stand-in portal, and started again each time. Whatever moment the kill
// hits, the history must parse, name only complete files, and no final invoice
// name may hold a partial file; in the end every invoice is filed exactly once
// and no temporary file of any run is left anywhere.
//
// The moments come from a seeded generator whose seed the test prints; set
// QVX_KILL_TEST_SEED to replay a run.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "calendar.h"
#include "platform/files.h"
#include "portal.h"
#include "portal_session.h"
#include "pty.h"
#include "state.h"

namespace quorvane_downloader::testing {
namespace {

namespace fs = std::filesystem;
namespace portal = qvx::portal;
using namespace std::chrono_literals;

constexpr int kKills = 100;
constexpr std::string_view kInvoicePath = "/auftrag_rechnung.htm";
// Invoices added to the shop whenever fewer than kLowWater are left to file, so
// that every kill finds a batch to interrupt.
constexpr std::size_t kInvoicesPerOrder = 30;
constexpr std::size_t kLowWater = 20;
// One invoice in this many is large: its download and sync take long enough to be
// hit in the middle.
constexpr int kLargeEvery = 6;

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  portal::Sha256 hash;
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  return hash.hex_digest();
}

struct Served {
  std::uint64_t size;
  std::string sha256;
};

class KillDuringBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = std::random_device{}();
    if (const char* given = std::getenv("QVX_KILL_TEST_SEED")) seed_ = static_cast<std::uint32_t>(std::stoul(given));
    std::cout << "QVX_KILL_TEST_SEED=" << seed_ << std::endl;
    RecordProperty("seed", std::to_string(seed_));
    random_.seed(seed_);

    server_ = &home_.serve(scenario_with_customer());
    add_order();
    add_order();
    // The first run logs in by typing; every later one finds the details saved.
    auto program = start_at_main_menu(home_, {.stderr_is_terminal = false});
    ASSERT_TRUE(program);
    program->send(keys::kEscape);
    ASSERT_EQ(program->wait_for_exit(), 0);
  }

  // A new order at the top of the overview, with invoices of random sizes.
  void add_order() {
    const std::string number = std::to_string(1000 + orders_);
    ++orders_;
    std::vector<portal::InvoiceButton> buttons;
    std::map<std::string, portal::Pdf> pdfs;
    for (std::size_t i = 1; i <= kInvoicesPerOrder; ++i) {
      const std::string id = number + "-" + std::to_string(i);
      const bool large = std::uniform_int_distribution<int>(1, kLargeEvery)(random_) == 1;
      const std::uint64_t size = large ? std::uniform_int_distribution<std::uint64_t>(2 << 20, 12 << 20)(random_)
                                       : std::uniform_int_distribution<std::uint64_t>(200, 64 << 10)(random_);
      buttons.push_back(portal::InvoiceButton::final_invoice(id));
      pdfs[id] = portal::Pdf::generated(id, size);
      served_[id] = Served{size, portal::GeneratedBytes(id).sha256(size)};
    }
    server_->modify_scenario([&](portal::Scenario& s) {
      s.orders.insert(s.orders.begin(), portal::Order::make(number, today_, std::move(buttons)));
      s.pdfs.merge(pdfs);
    });
  }

  // Where an invoice lands: its year folder, the order date and its number.
  fs::path final_path(const std::string& id) const {
    return home_.download_root() / numbered_invoice_path(today_, id);
  }

  // Whether the file at `path` holds exactly what the portal served for `id`;
  // a file once found complete is not read again (nothing replaces it).
  bool complete(const std::string& id, const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || size != served_.at(id).size) return false;
    if (verified_.contains(id)) return true;
    if (file_sha256(path) != served_.at(id).sha256) return false;
    verified_.insert(id);
    return true;
  }

  // What must hold whenever the program is not running. Returns the history.
  DownloadState check_consistency(const std::string& when) {
    SCOPED_TRACE(when);
    DownloadState history;
    if (fs::exists(home_.state_file())) {
      auto loaded = DownloadState::load(AppPaths{home_.data_dir(), home_.download_root()});
      EXPECT_TRUE(loaded.has_value()) << "the history does not load";
      if (loaded) history = std::move(*loaded);
    }
    for (const auto& [id, record] : history.downloaded_invoices) {
      const fs::path path = home_.download_root() / record.relative_path;
      EXPECT_EQ(path, final_path(id));
      EXPECT_TRUE(complete(id, path)) << "the history lists " << id << " but its file is missing or partial";
    }
    const fs::path year = final_path("x").parent_path();
    if (!fs::exists(year)) return history;
    for (const auto& entry : fs::directory_iterator(year)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(platform::kTemporaryFilePrefix)) continue;
      const std::string prefix = platform::format_iso_date(today_) + "_";
      const bool invoice_name = name.starts_with(prefix) && name.ends_with(".pdf") &&
                                served_.contains(name.substr(prefix.size(), name.size() - prefix.size() - 4));
      EXPECT_TRUE(invoice_name) << "an unexpected file " << name;
      if (invoice_name) {
        EXPECT_TRUE(complete(name.substr(prefix.size(), name.size() - prefix.size() - 4), entry.path()))
            << "a partial file at the final name " << name;
      }
    }
    return history;
  }

  std::size_t invoice_requests() const { return server_->request_count(kInvoicePath); }

  TestHome home_;
  portal::Portal* server_ = nullptr;
  const Date today_ = local_today();
  std::uint32_t seed_ = 0;
  std::mt19937 random_;
  std::size_t orders_ = 0;
  std::map<std::string, Served> served_;
  std::set<std::string> verified_;
};

TEST_F(KillDuringBatch, EveryKillLeavesAConsistentHistoryAndTheLastRunFilesEverythingOnce) {
  SCOPED_TRACE("QVX_KILL_TEST_SEED=" + std::to_string(seed_));
  std::size_t kills_in_batch = 0;
  for (int kill = 1; kill <= kKills; ++kill) {
    const DownloadState history = check_consistency("before start " + std::to_string(kill));
    if (served_.size() - history.downloaded_invoices.size() < kLowWater) add_order();

    auto program = PtyProgram::start(QVX_PROGRAM_PATH, home_.environment(), {.stderr_is_terminal = false});
    ASSERT_TRUE(program);
    // Most kills hit the batch itself; some the start, the login or the discovery.
    const bool in_batch = std::uniform_int_distribution<int>(1, 4)(random_) > 1;
    if (in_batch) {
      ASSERT_TRUE(program->wait_for_screen(kMainMenuQuestion)) << program->screen_text();
      const std::size_t before = invoice_requests();
      ASSERT_TRUE(choose_menu_entry(*program, menu_entry::kDownloadNew));
      ASSERT_TRUE(wait_until([&] { return invoice_requests() > before; })) << program->screen_text();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 700)(random_)));
      ++kills_in_batch;
    } else {
      const auto moment = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1200)(random_));
      const auto deadline = std::chrono::steady_clock::now() + moment;
      // A bare Enter takes the first entry, Download new invoices. The menu helper
      // would not do here: its wait for the cursor is not bounded by the moment, and
      // the program would handle its typed filter before the batch could begin.
      if (program->wait_for_screen(kMainMenuQuestion, moment)) program->send(keys::kEnter);
      std::this_thread::sleep_until(deadline);
    }
    ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
    ASSERT_EQ(program->wait_for_signal_death(), SIGKILL) << "kill " << kill << " came after the program ended";
    check_consistency("after kill " + std::to_string(kill));
    if (HasFailure()) return;
  }

  // A last run without a kill.
  auto program = PtyProgram::start(QVX_PROGRAM_PATH, home_.environment(), {.stderr_is_terminal = false});
  ASSERT_TRUE(program);
  ASSERT_TRUE(program->wait_for_screen(kMainMenuQuestion)) << program->screen_text();
  ASSERT_TRUE(choose_menu_entry(*program, menu_entry::kDownloadNew));
  ASSERT_TRUE(wait_until([&] { return program->screen_text().find("Downloaded: ") != std::string::npos; }, 120s))
      << program->screen_text();
  ASSERT_TRUE(wait_until([&] { return program->screen_text().ends_with("type to filter"); })) << program->screen_text();
  program->send(keys::kEscape);
  ASSERT_EQ(program->wait_for_exit(), 0);
  EXPECT_EQ(program->standard_error(), "");

  const DownloadState history = check_consistency("at the end");
  EXPECT_EQ(history.downloaded_invoices.size(), served_.size());
  std::size_t final_files = 0;
  for (const auto& entry : fs::directory_iterator(final_path("x").parent_path())) {
    if (!entry.path().filename().string().starts_with(platform::kTemporaryFilePrefix)) ++final_files;
  }
  EXPECT_EQ(final_files, served_.size());
  // Whatever the kills left, the last run cleared it away: nothing of the
  // program's temporary form stays, in any folder.
  std::uint64_t leftover_bytes = 0;
  std::size_t leftovers = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home_.root())) {
    if (!platform::is_temporary_file_name(entry.path().filename().string())) continue;
    ADD_FAILURE() << "a temporary file was left behind: " << entry.path();
    ++leftovers;
    if (entry.is_regular_file()) leftover_bytes += entry.file_size();
  }
  for (const auto& [id, served] : served_) EXPECT_TRUE(verified_.contains(id)) << id << " was never filed";
  std::cout << kKills << " kills (" << kills_in_batch << " in a batch), " << served_.size() << " invoices, "
            << leftovers << " temporary files left at the end (" << leftover_bytes << " bytes)" << std::endl;
}

// The temporary files of the program's form anywhere below `folder`.
std::vector<fs::path> temporary_files_below(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (platform::is_temporary_file_name(entry.path().filename().string())) found.push_back(entry.path());
  }
  return found;
}

// Where the file system has no unnamed files (a Downloads folder on vfat or a network
// share), a download is written under a temporary name in its year folder, and a kill
// leaves that name behind. The next start must sweep it away there, not only beside
// the history.
TEST(KillDuringANamedDownload, TheNextStartLeavesNoTemporaryFile) {
  TestHome home;
  const Date today = local_today();
  const std::string id = "1000-1";
  portal::Portal& server = home.serve(scenario_with_customer());
  server.modify_scenario([&](portal::Scenario& s) {
    s.orders.insert(s.orders.begin(), portal::Order::make("1000", today, {portal::InvoiceButton::final_invoice(id)}));
    s.pdfs[id] = portal::Pdf::generated(id, 256 << 10);
  });
  // The body stops halfway until the portal goes: the kill certainly finds the download under way.
  server.set_fault(portal::Fault::stall_body(std::string(kInvoicePath), 128 << 10, 1h));
  const StartOptions options{.stderr_is_terminal = false, .without_unnamed_files = true};

  auto program = start_at_main_menu(home, options);
  ASSERT_TRUE(program);
  ASSERT_TRUE(choose_menu_entry(*program, menu_entry::kDownloadNew));
  const fs::path year_folder = (home.download_root() / numbered_invoice_path(today, id)).parent_path();
  ASSERT_TRUE(wait_until([&] { return fs::exists(year_folder) && temporary_files_below(year_folder).size() == 1; }))
      << program->screen_text();
  ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
  ASSERT_EQ(program->wait_for_signal_death(), SIGKILL);
  ASSERT_EQ(temporary_files_below(year_folder).size(), 1u) << "the kill left no named temporary file to sweep";

  auto next = start_at_main_menu(home, options);
  ASSERT_TRUE(next);
  next->send(keys::kEscape);
  ASSERT_EQ(next->wait_for_exit(), 0);
  EXPECT_EQ(temporary_files_below(home.root()), std::vector<fs::path>{});
}

}  // namespace
}  // namespace quorvane_downloader::testing
