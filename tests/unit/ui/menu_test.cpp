/*
 * Drives run_menu with in-memory doubles for the credential store, the prompts and the folder
 * opener, and checks what it prints, asks, changes on disk and returns. A test queues answers in
 * ScriptedPrompts, calls run(), then reads the captured output and the doubles' records. One test
 * may call run() several times on the same fixture: asked, max_years, opened and removals add up
 * across those runs, while stdout_ and stderr_ hold the latest run. A script has to finish with an
 * answer that ends the menu, or the next question finds an empty queue and fails the test. The
 * last two tests check the menu table and the error sentences without running the menu.
 */
#include "ui/menu.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "logging.h"
#include "scoped_logging.h"
#include "temp_dir.h"
#include "ui/commands.h"

namespace quorvane_downloader::ui {
namespace {

using testing::read_file;

namespace fs = std::filesystem;
using testing::TempDir;

// Includes the final newline, so that several refusals in a row can be joined and compared with
// the whole of stderr.
constexpr std::string_view kRefusal =
    "This action is unavailable because the download history could not be loaded. The existing history will not be "
    "overwritten.\n";

class FakeStore : public CredentialStore {
 public:
  // An empty optional is a successful load that found nothing, as distinct from a read error.
  std::expected<std::optional<Credentials>, CredentialReadError> load() override { return std::nullopt; }
  std::expected<void, CredentialSaveFailed> save(const Credentials&) override { return {}; }
  std::expected<void, CredentialDeleteError> remove() override {
    // Counted before the failure is decided, so a failed removal counts as an attempt too.
    ++removals;
    if (removal_fails) return std::unexpected(CredentialDeleteError{});
    return {};
  }
  bool removal_fails = false;
  int removals = 0;
};

// Answers the menu's questions from scripts; a question without a scripted
// answer fails the test and is answered like a broken terminal.
class ScriptedPrompts : public MenuPrompts {
 public:
  using ChoiceAnswer = std::expected<std::optional<MenuChoice>, UiError>;
  using YearAnswer = std::expected<std::optional<std::int32_t>, UiError>;
  using YesNoAnswer = std::expected<bool, UiError>;

  ChoiceAnswer choice() override {
    // Recorded before the script is consulted, so that the failure text of next() ends with the
    // very question that had no answer.
    asked.push_back("choice");
    return next(choices);
  }
  YearAnswer year(std::int32_t max_year) override {
    asked.push_back("year");
    max_years.push_back(max_year);
    return next(years);
  }
  YesNoAnswer confirm_redownload(std::int32_t year) override {
    // The year is part of the record, so one comparison of asked checks both the order of the
    // questions and the year they named.
    asked.push_back("confirm_redownload " + std::to_string(year));
    return next(confirmations);
  }
  YesNoAnswer confirm_clear_history() override {
    asked.push_back("confirm_clear_history");
    return next(confirmations);
  }

  std::deque<ChoiceAnswer> choices;
  std::deque<YearAnswer> years;
  // Shared by both yes/no questions: answers are used in the order the questions come, whichever
  // question it is.
  std::deque<YesNoAnswer> confirmations;
  std::vector<std::string> asked;
  std::vector<std::int32_t> max_years;

 private:
  // T is one of the three answer types above, all of which take a UiError. The prompt error makes
  // run_menu return, so a script that is too short gives a failed test and not an endless loop.
  template <class T>
  T next(std::deque<T>& script) {
    if (script.empty()) {
      ADD_FAILURE() << "unexpected question after: " << ::testing::PrintToString(asked);
      return std::unexpected(UiError::prompt());
    }
    // Moved out first, because pop_front destroys the element.
    T answer = std::move(script.front());
    script.pop_front();
    return answer;
  }
};

class RecordingOpener : public FolderOpener {
 public:
  std::expected<void, std::error_code> open(const fs::path& folder) override {
    // Recorded before the simulated failure, so opened counts failed attempts as well.
    opened.push_back(folder);
    // The folder must exist by the time the desktop is asked to show it.
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    if (fails) return std::unexpected(std::make_error_code(std::errc::io_error));
    return {};
  }
  bool fails = false;
  std::vector<fs::path> opened;
};

class MenuTest : public ::testing::Test {
 protected:
  // Creates the data folder but not the download folder, which lets the folder tests see that the
  // menu creates it itself.
  MenuTest() {
    state_.paths = AppPaths{dir_.path() / "data", dir_.path() / "Downloads" / "Quorvane"};
    fs::create_directories(state_.paths.data_dir);
  }

  // Runs the menu and collects what it printed.
  std::expected<void, UiError> run() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Runs between starting and fetching the capture. Fetching ends the capture, so every run
    // starts with empty output and replaces the strings of the run before.
    auto outcome = run_menu(store_, prompts_, opener_, state_);
    stdout_ = ::testing::internal::GetCapturedStdout();
    stderr_ = ::testing::internal::GetCapturedStderr();
    return outcome;
  }

  void choose(MenuChoice choice) { prompts_.choices.emplace_back(choice); }
  // A successful answer that holds no choice, which is how Esc reaches the menu; an error would be
  // std::unexpected instead.
  void leave() { prompts_.choices.emplace_back(std::nullopt); }

  TempDir dir_;
  FakeStore store_;
  ScriptedPrompts prompts_;
  RecordingOpener opener_;
  // Starts without a history, which the menu treats as one that could not be loaded. Tests that
  // need the history entries call history.emplace() first.
  MenuState state_{std::nullopt, AppPaths{}, std::nullopt};
  std::string stdout_;
  std::string stderr_;
};

// Both endings count as success, and neither of them removes the saved login as LogOut would.
TEST_F(MenuTest, EscAndExitEndTheMenuQuietly) {
  leave();
  EXPECT_TRUE(run());
  choose(MenuChoice::Exit);
  EXPECT_TRUE(run());
  EXPECT_EQ(stdout_ + stderr_, "");
  EXPECT_EQ(store_.removals, 0);
}

// The prompt's error comes back as the result of run_menu: the first half checks its kind, the
// second its sentence.
TEST_F(MenuTest, PromptErrorsEndTheMenuWithThatError) {
  prompts_.choices.emplace_back(std::unexpected(UiError::interrupted()));
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), UiError::Kind::Interrupted);

  prompts_.choices.emplace_back(std::unexpected(UiError::prompt()));
  outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Could not read a menu choice from the terminal.");
}

TEST_F(MenuTest, WithoutAHistoryTheFourHistoryEntriesRefuseWithoutAskingAnything) {
  // A damaged file stands where the history is kept, so that the last check can show that a
  // refused action leaves it byte for byte as it was.
  fs::path state_file = state_.paths.data_dir / "state.json";
  const std::string damaged = "{ not json";
  std::ofstream(state_file) << damaged;
  for (MenuChoice choice : {MenuChoice::DownloadNew, MenuChoice::DownloadYear, MenuChoice::RedownloadYear,
                            MenuChoice::ClearHistory})
    choose(choice);
  choose(MenuChoice::OpenFolder);  // still works
  leave();
  EXPECT_TRUE(run());
  std::string four_refusals;
  for (int i = 0; i < 4; ++i) four_refusals += kRefusal;
  EXPECT_EQ(stderr_, four_refusals);
  // Six choices make up the whole dialogue: four refused entries, OpenFolder and the final Esc. A
  // year or confirmation question would add a different string.
  EXPECT_EQ(prompts_.asked, std::vector<std::string>(6, "choice"));
  EXPECT_EQ(opener_.opened, std::vector<fs::path>{state_.paths.download_dir});
  EXPECT_EQ(read_file(state_file), damaged);
}

TEST_F(MenuTest, YearQuestionsStepBackOrEndTheMenu) {
  // An empty history is enough to unlock the entries that need one; it does not have to contain
  // any invoices.
  state_.history.emplace();
  // Esc at the year, then "no" at the confirmation, then Ctrl-C at the confirmation.
  choose(MenuChoice::DownloadYear);
  // Esc here leads back to the menu, so the next question asked is a choice again.
  prompts_.years.emplace_back(std::nullopt);
  choose(MenuChoice::RedownloadYear);
  prompts_.years.emplace_back(2023);
  prompts_.confirmations.emplace_back(false);
  choose(MenuChoice::RedownloadYear);
  prompts_.years.emplace_back(2022);
  // No leave() follows, because the interruption itself has to end this run.
  prompts_.confirmations.emplace_back(std::unexpected(UiError::interrupted()));
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), UiError::Kind::Interrupted);
  // The extra parentheses keep the commas of the braced list from being read as separate macro
  // arguments.
  EXPECT_EQ(prompts_.asked, (std::vector<std::string>{"choice", "year", "choice", "year", "confirm_redownload 2023",
                                                      "choice", "year", "confirm_redownload 2022"}));
  // The year question came up three times, each time with the current local year as its upper
  // limit.
  EXPECT_EQ(prompts_.max_years, std::vector<std::int32_t>(3, current_local_year()));
  EXPECT_EQ(stdout_ + stderr_, "");

  // The first run used up its scripts, so this one starts at an empty queue. A prompt error at the
  // year question ends the menu, unlike Esc at the same place.
  choose(MenuChoice::DownloadYear);
  prompts_.years.emplace_back(std::unexpected(UiError::prompt()));
  outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), UiError::Kind::Prompt);
}

TEST_F(MenuTest, ClearingTheHistoryNeedsAYesAndLeavesPdfsAlone) {
  fs::path pdf = state_.paths.download_dir / "2024" / "2024-03-05_12345-678.pdf";
  fs::create_directories(pdf.parent_path());
  std::ofstream(pdf) << "%PDF-1.7";
  state_.history.emplace();
  // The record's path is relative to the download folder and matches the PDF written above, so
  // clearing has a real file it could wrongly touch.
  state_.history->downloaded_invoices.emplace(
      "12345-678", DownloadRecord{Date{std::chrono::year(2024), std::chrono::month(3), std::chrono::day(5)},
                                  "2024/2024-03-05_12345-678.pdf"});
  ASSERT_TRUE(state_.history->save(state_.paths));
  // The saved text is kept so that declining can be checked against the file's exact bytes.
  const std::string saved = read_file(state_.paths.data_dir / "state.json");

  choose(MenuChoice::ClearHistory);
  prompts_.confirmations.emplace_back(false);  // Enter takes the default: no
  leave();
  EXPECT_TRUE(run());
  EXPECT_EQ(stdout_ + stderr_, "");
  EXPECT_EQ(read_file(state_.paths.data_dir / "state.json"), saved);

  choose(MenuChoice::ClearHistory);
  prompts_.confirmations.emplace_back(true);
  leave();
  EXPECT_TRUE(run());
  EXPECT_EQ(stdout_, "Download history cleared. Existing PDFs were not changed.\n");
  // A yes empties the history in memory but keeps the history object itself, so the entries that
  // need one stay available.
  EXPECT_TRUE(state_.history->downloaded_invoices.empty());
  EXPECT_EQ(read_file(pdf), "%PDF-1.7");
}

// The history has one record, which makes a clear that failed on disk but went through in memory
// visible as a size of 0.
TEST_F(MenuTest, AFailedClearIsReportedAndTheMenuGoesOn) {
  state_.history.emplace();
  state_.history->downloaded_invoices.emplace(
      "1-1", DownloadRecord{Date{std::chrono::year(2024), std::chrono::month(1), std::chrono::day(2)}, "2024/a.pdf"});
  // A file where the data folder should be: the history cannot be written.
  fs::remove_all(state_.paths.data_dir);
  // Writing an empty string still creates the file. With a regular file at this path, opening
  // anything beneath it fails with ENOTDIR, the error expected in the log below.
  std::ofstream(state_.paths.data_dir) << "";
  choose(MenuChoice::ClearHistory);
  prompts_.confirmations.emplace_back(true);
  leave();
  EXPECT_TRUE(run());
  EXPECT_TRUE(stderr_.starts_with("Could not clear download history: ")) << stderr_;
  // One newline means one line of output; the hint about the log would be a second line.
  EXPECT_EQ(std::count(stderr_.begin(), stderr_.end(), '\n'), 1) << "no log hint without a log: " << stderr_;
  EXPECT_EQ(state_.history->downloaded_invoices.size(), 1u) << "memory follows the file";

  // With a log, the failure is recorded there, and the hint points to it.
  {
    // The log gets a folder of its own, since the data folder is blocked by a file at this point.
    TempDir log_home;
    testing::ScopedLogging scoped(log_home.path());
    std::optional<logging::LoggingGuard> guard(logging::init());
    choose(MenuChoice::ClearHistory);
    prompts_.confirmations.emplace_back(true);
    leave();
    EXPECT_TRUE(run());
    // Released after the menu has run and before the log files are read back.
    guard.reset();
    EXPECT_TRUE(stderr_.ends_with("More details are available in " + scoped.log_folder().string() + ".\n"))
        << stderr_;
    const auto events = testing::log_events(testing::read_files_in(scoped.log_folder()), "quorvane_downloader::ui");
    // The two events are the chosen action and its failure, in that order. Leaving with Esc adds
    // no event of its own.
    EXPECT_EQ(events, (std::vector<std::string>{"INFO menu action selected choice=ClearHistory",
                                                 "ERROR download history could not be cleared "
                                                 "os_error=\"ENOTDIR: Not a directory\""}));
  }

  // Ctrl-C or a broken terminal at the question ends the menu.
  for (UiError error : {UiError::interrupted(), UiError::prompt()}) {
    choose(MenuChoice::ClearHistory);
    prompts_.confirmations.emplace_back(std::unexpected(error));
    auto outcome = run();
    ASSERT_FALSE(outcome);
    // The error has to come back with the kind it had at the question; no leave() is queued, so
    // going on with the menu would fail the test.
    EXPECT_EQ(outcome.error().kind(), error.kind());
  }
}

TEST_F(MenuTest, FoldersAreCreatedThenOpenedAndFailuresKeepTheMenu) {
  choose(MenuChoice::OpenFolder);
  choose(MenuChoice::OpenLogFolder);
  leave();
  EXPECT_TRUE(run());
  // The download folder did not exist before this run, and RecordingOpener checks at the moment of
  // opening that it does.
  EXPECT_EQ(opener_.opened, (std::vector<fs::path>{state_.paths.download_dir, state_.paths.log_dir()}));
  EXPECT_EQ(stdout_ + stderr_, "");

  opener_.fails = true;
  choose(MenuChoice::OpenFolder);
  choose(MenuChoice::OpenLogFolder);
  leave();
  EXPECT_TRUE(run());
  EXPECT_EQ(stderr_, "Could not open the invoice download folder.\nCould not open the application log folder.\n");

  // A file in the way of the folders.
  fs::remove_all(dir_.path() / "Downloads");
  // The two obstacles differ: this file takes the place of the download folder's parent, while the
  // one below takes the place of the log folder itself.
  std::ofstream(dir_.path() / "Downloads") << "";
  fs::remove_all(state_.paths.log_dir());
  std::ofstream(state_.paths.log_dir()) << "";
  choose(MenuChoice::OpenFolder);
  choose(MenuChoice::OpenLogFolder);
  leave();
  EXPECT_TRUE(run());
  EXPECT_EQ(stderr_, "Could not create the invoice download folder.\nCould not create the application log folder.\n");
  // Two folders opened in the first run and two failed attempts in the second make four; the third
  // run adds none.
  EXPECT_EQ(opener_.opened.size(), 4u) << "nothing is opened that could not be created";
}

TEST_F(MenuTest, LogOutEndsTheMenuEitherWay) {
  choose(MenuChoice::LogOut);
  // There is no leave() after LogOut, so the menu has to return by itself.
  EXPECT_TRUE(run());
  EXPECT_EQ(stdout_, "Logged out. Saved login details were removed.\n");
  EXPECT_EQ(store_.removals, 1);
  EXPECT_FALSE(state_.session.has_value());

  store_.removal_fails = true;
  choose(MenuChoice::LogOut);
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), UiError::Kind::Logout);
  // The sentence of the credential store's error is passed on unchanged, and the success line is
  // not printed.
  EXPECT_EQ(outcome.error().message(), CredentialDeleteError{}.message());
  EXPECT_EQ(stdout_ + stderr_, "");
  EXPECT_EQ(store_.removals, 2);
}

TEST(MenuChoices, NamesAndTextsInMenuOrder) {
  std::vector<std::string> names;
  std::vector<std::string> texts;
  std::vector<std::string> gated;
  std::vector<std::string> below_the_page;
  for (const MenuEntry& entry : menu_entries()) {
    // Compares addresses, not values: menu_entry has to return the element of the same table that
    // menu_entries walks, not a copy.
    EXPECT_EQ(&menu_entry(entry.choice), &entry) << entry.name;
    names.emplace_back(entry.name);
    texts.emplace_back(entry.text);
    if (entry.needs_history) gated.emplace_back(entry.name);
    if (entry.shown == Shown::AfterScrolling) below_the_page.emplace_back(entry.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"DownloadNew", "DownloadYear", "RedownloadYear", "ClearHistory",
                                             "OpenFolder", "OpenLogFolder", "LogOut", "Exit"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"Download new invoices", "Download invoices for a year",
                                             "Redownload invoices for a year", "Clear download history",
                                             "Open download folder", "Open log folder", "Log out", "Exit"}));
  EXPECT_EQ(gated, (std::vector<std::string>{"DownloadNew", "DownloadYear", "RedownloadYear", "ClearHistory"}));
  EXPECT_EQ(below_the_page, std::vector<std::string>{"Exit"});
  // Seven rows at once plus the one entry shown after scrolling account for the eight entries.
  EXPECT_EQ(menu_rows_shown_at_once(), 7u);
}

TEST(MenuErrors, FolderErrorsShowTheirSentenceOnly) {
  const std::error_code cause = std::make_error_code(std::errc::permission_denied);
  // The cause goes into the error but not into its sentence, so the user sees no system error text
  // here.
  EXPECT_EQ(UiError::folder(UiError::Kind::CreateDownloadFolder, cause).message(),
            "Could not create the invoice download folder.");
  EXPECT_EQ(UiError::interrupted().message(), "Operation interrupted.");
  EXPECT_EQ(UiError::paths(PathError(PathError::Kind::DownloadsDirectoryUnavailable)).message(),
            "The operating system Downloads directory is unavailable.");
}

}  // namespace
}  // namespace quorvane_downloader::ui
