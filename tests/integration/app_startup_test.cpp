/*
 * Checks how a run of the application begins and ends: an outcome becomes an exit status, lines on
 * standard error and a log record, the menu's result becomes such an outcome, and the download
 * history is loaded or refused. The fixture keeps the data, download and log folders under one
 * temporary folder. Tests that need a log start it in a chosen state first, then capture standard
 * error around the call and compare the printed text, and in most of them the log files as well.
 */
#include "ui/app.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "logging.h"
#include "scoped_logging.h"
#include "temp_dir.h"
#include "files.h"

namespace quorvane_downloader::ui {
namespace {

using testing::read_file;

namespace fs = std::filesystem;

// Files are joined in directory order, which is unspecified, so callers search the text instead of
// comparing it whole. A path that is missing or is a plain file gives an empty string;
// directory_iterator would throw on either.
std::string all_logs(const fs::path& folder) {
  std::string text;
  if (!fs::is_directory(folder)) return text;
  for (const auto& entry : fs::directory_iterator(folder)) text += read_file(entry.path());
  return text;
}

class StartupTest : public ::testing::Test {
 protected:
  // Unavailable blocks the log folder before logging starts; StoppedDuringRun lets the start
  // succeed and takes the log files away afterwards.
  enum class Logging { Healthy, Unavailable, StoppedDuringRun };

  // Starts logging as the program does; standard error of the start is dropped.
  logging::LoggingGuard start_logging(Logging state) {
    if (state == Logging::Unavailable) {
      // An ofstream creates no folders. Without the parent the blocking file would silently not
      // appear, and the start could succeed.
      fs::create_directories(scoped_logging_.log_folder().parent_path());
      std::ofstream(scoped_logging_.log_folder()) << "a file where the log folder belongs\n";
    }
    ::testing::internal::CaptureStderr();
    logging::LoggingGuard guard = logging::init();
    ::testing::internal::GetCapturedStderr();
    if (state == Logging::StoppedDuringRun) {
      for (const auto& entry : fs::directory_iterator(scoped_logging_.log_folder())) fs::remove(entry.path());
      ::testing::internal::CaptureStderr();
      // Writing here lets the logger meet the missing file before the code under test runs, and
      // keeps anything it prints about that out of the text a test compares.
      logging::info(logging::kTargetUi, "a line that finds its file gone");
      ::testing::internal::GetCapturedStderr();
    }
    return guard;
  }

  AppPaths paths() const { return AppPaths{dir_.path() / "data", dir_.path() / "Downloads" / "Quorvane"}; }
  std::string hint() const {
    return "More details are available in " + scoped_logging_.log_folder().string() + ".\n";
  }

  // Must stay above scoped_logging_: members are built in declaration order, and that one is given
  // this folder's path. Destruction runs the other way, so the folder outlives it.
  testing::TempDir dir_;
  testing::ScopedLogging scoped_logging_{dir_.path()};
};

TEST_F(StartupTest, ExitStatusRecordsTheFailureThenTellsTheUserWhereTheLogIs) {
  // The second field picks the form of the record: with nullopt it is "operation failed", with a
  // VendorError it is "vendor operation failed" plus error_kind and http_status.
  const ProgramFailure menu_failure{kOperationInteractiveMenu, std::nullopt,
                                    "The operating system Downloads directory is unavailable."};
  const ProgramFailure login_failure{kOperationLogin, VendorError(VendorError::Kind::Network),
                                     "Could not connect to Quorvane or read its response."};
  // The text given to the error belongs in the log's reason field only; the user sees just the
  // message.
  const ProgramFailure client_failure{kOperationLogin, VendorError::client_initialization("curl made no handle"),
                                      "Could not initialize the connection to Quorvane."};
  const ProgramFailure start_failure{kOperationStart, std::nullopt,
                                     "Another copy of qvx-invoice-downloader is already running.", true,
                                     "another process holds the instance lock"};
  const struct {
    const char* name;
    Logging logging;
    RunOutcome outcome;
    int status;
    std::string record;  // empty: nothing recorded
    // False with a failure means the "logging is unavailable" line is expected instead; for the
    // normal end it is not consulted, as nothing may be printed.
    bool hint;
  } cases[] = {
      {"normal end", Logging::Healthy, std::nullopt, 0, "", false},
      {"menu failure", Logging::Healthy, menu_failure, 1,
       "ERROR quorvane_downloader::logging: operation failed operation=\"interactive menu\"\n", true},
      {"portal failure at login", Logging::Healthy, login_failure, 1,
       "ERROR quorvane_downloader::logging: vendor operation failed operation=\"login\" "
       "error_kind=\"vendor_network\" http_status=0\n",
       true},
      {"portal client not built, and why", Logging::Healthy, client_failure, 1,
       "ERROR quorvane_downloader::logging: vendor operation failed operation=\"login\" "
       "error_kind=\"vendor_client_initialization\" http_status=0 reason=\"curl made no handle\"\n",
       true},
      {"start refused, and why", Logging::Healthy, start_failure, 1,
       "ERROR quorvane_downloader::logging: operation failed operation=\"start\" "
       "reason=\"another process holds the instance lock\"\n",
       true},
      {"no log at all", Logging::Unavailable, menu_failure, 1, "", false},
      {"log broke during the run", Logging::StoppedDuringRun, menu_failure, 1, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedLogging fresh(dir_.path());
    // The cases share one log path. This clears the records of the case before, and also the plain
    // file an Unavailable case leaves, which would block the next start. remove_all accepts a
    // missing path too.
    fs::remove_all(scoped_logging_.log_folder());
    const logging::LoggingGuard guard = start_logging(c.logging);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(exit_status(guard, c.outcome), c.status);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    if (!c.outcome) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_EQ(printed, c.outcome->message + "\n" + (c.hint ? hint() : "Application logging is unavailable.\n"));
    }
    // The guard is still alive, so the record has to be in the file before logging ends.
    const std::string log = all_logs(scoped_logging_.log_folder());
    if (!c.record.empty()) {
      EXPECT_NE(log.find(c.record), std::string::npos) << log;
    } else {
      // "vendor operation failed" contains this text as well, so one search rules out both forms
      // of record.
      EXPECT_EQ(log.find("operation failed"), std::string::npos) << log;
    }
  }
}

TEST_F(StartupTest, OnlyAnInterruptedMenuEndsQuietly) {
  // An empty result is success. It and an interruption both give nullopt, which the test above
  // maps to status 0 with nothing printed.
  EXPECT_EQ(menu_outcome({}), std::nullopt);
  EXPECT_EQ(menu_outcome(std::unexpected(UiError::interrupted())), std::nullopt);
  const RunOutcome prompt_failure = menu_outcome(std::unexpected(UiError::prompt()));
  ASSERT_TRUE(prompt_failure.has_value());
  EXPECT_EQ(prompt_failure->operation, "interactive menu");
  EXPECT_EQ(prompt_failure->message, "Could not read a menu choice from the terminal.");
  const RunOutcome path_failure =
      menu_outcome(std::unexpected(UiError::paths(PathError(PathError::Kind::DataDirectoryUnavailable))));
  ASSERT_TRUE(path_failure.has_value());
  EXPECT_EQ(path_failure->message, "The operating system application data directory is unavailable.");
}

TEST_F(StartupTest, UnreadableHistoryIsReportedAndLeftAlone) {
  // Cut off after the colon, so it is not valid JSON.
  const std::string damaged = "{\"downloaded_invoices\": ";
  fs::create_directories(paths().data_dir);
  std::ofstream(paths().data_dir / "state.json") << damaged;

  for (const Logging state : {Logging::Healthy, Logging::Unavailable}) {
    testing::ScopedLogging fresh(dir_.path());
    fs::remove_all(scoped_logging_.log_folder());
    const logging::LoggingGuard guard = start_logging(state);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_history(paths()), std::nullopt);
    const std::string lines =
        "The download history file is malformed or has an unsupported schema.\n"
        "Downloads and history clearing are unavailable until the download history is repaired.\n";
    // Without a log the run goes on quietly: no "unavailable" line here.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), state == Logging::Healthy ? lines + hint() : lines);
    if (state == Logging::Healthy) {
      EXPECT_NE(all_logs(scoped_logging_.log_folder())
                    .find("ERROR quorvane_downloader::ui: download history could not be loaded\n"),
                std::string::npos);
    }
  }
  // Compared after both rounds, so neither load may rewrite, empty or replace the file the user is
  // told to repair.
  EXPECT_EQ(read_file(paths().data_dir / "state.json"), damaged);
}

TEST_F(StartupTest, MissingHistoryIsAnEmptyOneWithoutComplaint) {
  const logging::LoggingGuard guard = start_logging(Logging::Healthy);
  ::testing::internal::CaptureStderr();
  // Nothing has created the data folder. The result must be an engaged optional holding an empty
  // history, since nullopt stands for a history that could not be loaded.
  const std::optional<DownloadState> history = load_history(paths());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(history.has_value());
  EXPECT_TRUE(history->downloaded_invoices.empty());
}

}  // namespace
}  // namespace quorvane_downloader::ui
