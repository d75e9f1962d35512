/*
 * Crashes the program in forked children and checks from the parent both what the user sees on
 * stderr and, where a log can exist, what the child left in it. Each child starts logging,
 * installs the panic hook and then fails in its own way: a broken invariant, an escaped exception
 * or a direct panic. The parent matches the signal and the whole stderr text. Folder and clock are
 * set up before the fork, so both processes agree on the path of the log.
 */
#include <locale.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/invariant.h"
#include "logging.h"
#include "logging_internal.h"
#include "scoped_language.h"
#include "scoped_logging.h"
#include "temp_dir.h"
#include "files.h"

namespace quorvane_downloader {
namespace {

using testing::read_file;

namespace fs = std::filesystem;
using logging::TimePoint;

// The date must agree with the file name in todays_log(); change one and the other has to follow.
TimePoint fixed_clock() { return std::chrono::sys_days(std::chrono::year{2025} / 3 / 1) + std::chrono::hours(12); }

// Runs while the process is crashing, so it calls write() directly and leaves stdio buffers and
// locks alone. The size drops the terminating null: 19 bytes in the array, 18 written.
void print_cleanup_marker() {
  constexpr char kMarker[] = "terminal restored\n";
  [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, kMarker, sizeof kMarker - 1);
}

// The violation sits on the line after this constant.
constexpr int kViolationLine = __LINE__ + 1;
void violate_invariant() { invariant(false, "an internal message nobody should see"); }

// Each crash runs in a forked child (gtest's "fast" death tests), which starts
// logging itself in this test's data folder.
class CrashTest : public ::testing::Test {
 protected:
  // The "fast" style forks without starting the program again, so the child inherits this fixture
  // and writes into the very folder the parent reads afterwards.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  fs::path logs() const { return scoped_logging_.log_folder(); }
  fs::path todays_log() const { return logs() / "qvx-invoice-downloader.2025-03-01.log"; }

  testing::TempDir dir_;
  // Declared after dir_ because its initializer uses dir_.path(); it is also destroyed first,
  // while the folder still exists.
  testing::ScopedLogging scoped_logging_{dir_.path(), &fixed_clock};
};

TEST_F(CrashTest, PanicWithHealthyLoggingWritesReportAndPointsToIt) {
  // gtest accepts a match anywhere in stderr, so the ^ and $ matter: they rule out extra output
  // and fix the order, cleanup first and notice second.
  EXPECT_EXIT(
      {
        logging::LoggingGuard guard = logging::init();
        guard.install_panic_hook();
        set_crash_cleanup(&print_cleanup_marker);
        violate_invariant();
      },
      ::testing::KilledBySignal(SIGABRT),
      "^terminal restored\nThe application stopped unexpectedly\\.\nCrash details were written to .*/logs\\.\n$");

  // SIGABRT ends the child without running the guard's destructor, so whatever is found here was
  // written by the crash path itself.
  const std::string log = read_file(todays_log());
  const std::string header =
      "ERROR application panicked at " + std::string(__FILE__) + ":" + std::to_string(kViolationLine) + ":";
  const std::size_t at = log.find(header);
  ASSERT_NE(at, std::string::npos) << log;
  const std::size_t line_end = log.find('\n', at);
  // The header ends with the colon after the line number, so the rest of that line is the column:
  // "35" if the line ends in ":35".
  const std::string column = log.substr(at + header.size(), line_end - at - header.size());
  EXPECT_FALSE(column.empty());
  // An empty string would pass this check as well, which is why emptiness is tested separately
  // above.
  EXPECT_EQ(column.find_first_not_of("0123456789"), std::string::npos) << column;
  // The trace follows right after, frame by frame, and an empty line closes the report.
  EXPECT_EQ(log.substr(line_end + 1, 7), "    0: ") << log;
  // Each frame names its function as its source does: a trace of bare addresses
  // tells a support person nothing without the very build that crashed.
  EXPECT_NE(log.find("(quorvane_downloader::panic(std::basic_string_view<char, std::char_traits<char> >, "
                     "std::source_location)+0x"),
            std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with("\n\n"));
  EXPECT_EQ(log.find("an internal message"), std::string::npos);
}

// The notice speaks the user's language, looked up when the handler is
// installed: a crash asks nothing of the catalogue. The report stays English.
TEST_F(CrashTest, TheNoticeIsInTheUsersLanguageAndTheReportInEnglish) {
  ASSERT_TRUE(testing::locale_installed(testing::kGermanLocale)) << testing::kGermanLocaleMissing;
  EXPECT_EXIT(
      {
        testing::ScopedMessageLanguage german(testing::kGermanDesktop);
        logging::LoggingGuard guard = logging::init();
        guard.install_panic_hook();
        // From here on the catalogue would answer in English.
        ::setlocale(LC_MESSAGES, "C");
        violate_invariant();
      },
      ::testing::KilledBySignal(SIGABRT),
      "^Das Programm wurde unerwartet beendet\\.\nDie Details zum Absturz wurden in .*/logs gespeichert\\.\n$");
  const std::string log = read_file(todays_log());
  EXPECT_NE(log.find("ERROR application panicked at " + std::string(__FILE__)), std::string::npos) << log;
}

// An exception that leaves a thread function ends in std::terminate, so join() never returns. No
// source location is known there, hence "<unknown>:0:0", and the exception's own text must stay
// out of the log.
TEST_F(CrashTest, EscapedExceptionOnAnotherThreadIsReportedToo) {
  EXPECT_EXIT(
      {
        logging::LoggingGuard guard = logging::init();
        guard.install_panic_hook();
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT),
      "^The application stopped unexpectedly\\.\nCrash details were written to .*/logs\\.\n$");
  const std::string log = read_file(todays_log());
  EXPECT_NE(log.find("ERROR application panicked at <unknown>:0:0\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("escaped"), std::string::npos);
}

TEST_F(CrashTest, PanicWithoutLoggingSaysTheDetailsWereNotWritten) {
  fs::create_directories(logs().parent_path());
  // A regular file takes the place of the log folder, so logging cannot open anything below it.
  // Only the parent folder is created beforehand, which leaves the path itself free.
  std::ofstream(logs()) << "not a folder\n";
  EXPECT_EXIT(
      {
        logging::LoggingGuard guard = logging::init();
        guard.install_panic_hook();
        panic("no log");
      },
      ::testing::KilledBySignal(SIGABRT),
      "^Warning: application logging is unavailable\\.\nThe application stopped unexpectedly\\.\n"
      "Crash details could not be written to the application log\\.\n$");
}

TEST_F(CrashTest, PanicWhileAnotherThreadWritesDoesNotWaitForTheWriter) {
  EXPECT_EXIT(
      {
        logging::LoggingGuard guard = logging::init();
        guard.install_panic_hook();
        std::atomic<bool> holding{false};
        std::thread([&] {
          logging::test_hooks::hold_writer_lock();
          // Set only once the lock is held. The main thread waits for it, so the panic is certain
          // to meet a taken lock.
          holding = true;
          // The thread must stay alive and keep the lock; a panic that waited for it would hang
          // instead of aborting.
          for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }).detach();
        while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        panic("writer busy");
      },
      ::testing::KilledBySignal(SIGABRT),
      "^The application stopped unexpectedly\\.\nCrash details could not be written to the application log\\.\n$");
  EXPECT_EQ(read_file(todays_log()).find("panicked"), std::string::npos);
}

}  // namespace
}  // namespace quorvane_downloader
