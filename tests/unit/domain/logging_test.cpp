/*
 * Checks the application log from the single line up to a whole run. The first tests call the line
 * formatter and the clean-up of old files directly. The later ones start logging in a temporary
 * folder, move a global clock by hand and compare the day files and standard error with what is
 * expected. A recurring rule is that a log that cannot be written costs a warning and the offered
 * folder, while the program goes on.
 */
#include "build_config.h"
#include "logging.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging_internal.h"
#include "scoped_logging.h"
#include "temp_dir.h"
#include "portal/error.h"
#include "files.h"
#include "process_settings.h"

namespace quorvane_downloader::logging {
namespace {

using testing::read_file;
using testing::write_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

// The time that logging sees in these tests. It is global because the clock is handed over as a
// plain function pointer, which cannot carry state of its own.
TimePoint g_now;
TimePoint fake_clock() { return g_now; }

// Adds the time of day to midnight of the date without a time zone, which matches the Z at the end
// of the written lines.
TimePoint at(year_month_day date, std::chrono::microseconds time_of_day) { return sys_days(date) + time_of_day; }

// A set, because the order in which a directory is iterated is unspecified.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Truncates a file that is already there. The text "old" lets a test see later whether something
// was written to the file.
void touch(const fs::path& path) { std::ofstream(path) << "old\n"; }

TEST(LogLineTest, FormatsTimeLevelTargetMessageAndFields) {
  // The fraction has six different digits, so a lost or swapped digit shows in the expected lines.
  const TimePoint time = at(year{2025} / 3 / 1, 9h + 15min + 2s + 123456us);
  struct Case {
    Level level;
    std::string_view target;
    std::vector<Field> fields;
    std::string expected;
  };
  // The level column is five wide so that messages line up.
  const Case cases[] = {
      {Level::Info, kTargetUi, {Field::symbol("choice", "DownloadNew")},
       "2025-03-01T09:15:02.123456Z  INFO quorvane_downloader::ui: menu action selected choice=DownloadNew\n"},
      {Level::Warn, kTargetBatch, {Field::text("folder", "downloads")},
       "2025-03-01T09:15:02.123456Z  WARN quorvane_downloader::batch: menu action selected folder=\"downloads\"\n"},
      {Level::Error, kTargetLogging, {Field::text("operation", "login"), Field::number("http_status", 0)},
       "2025-03-01T09:15:02.123456Z ERROR quorvane_downloader::logging: menu action selected operation=\"login\" "
       "http_status=0\n"},
      {Level::Info, kTargetDiscovery, {Field::number("count", -12)},
       "2025-03-01T09:15:02.123456Z  INFO quorvane_downloader::discovery: menu action selected count=-12\n"},
      {Level::Warn, kTargetDiscovery, {},
       "2025-03-01T09:15:02.123456Z  WARN quorvane_downloader::discovery: menu action selected\n"},
  };
  for (const Case& c : cases) {
    // initializer_list cannot be built from a vector; format one field list at a time.
    std::string line;
    switch (c.fields.size()) {
      case 0:
        line = format_line(time, c.level, c.target, "menu action selected", {});
        break;
      case 1:
        line = format_line(time, c.level, c.target, "menu action selected", {c.fields[0]});
        break;
      // Stands for two fields, the most that a case here has; a case with three would need a
      // branch of its own, or its last field would be missing from the line.
      default:
        line = format_line(time, c.level, c.target, "menu action selected", {c.fields[0], c.fields[1]});
        break;
    }
    EXPECT_EQ(line, c.expected);
  }
}

// Missing zeros would shift the columns and break sorting by text: 42 microseconds must become
// .000042, not .42. The second time is the last microsecond of a leap day, where rounding up would
// change the date.
TEST(LogLineTest, PadsFractionAndClockFields) {
  EXPECT_EQ(format_line(at(year{2024} / 12 / 31, 42us), Level::Info, kTargetUi, "m", {}),
            "2024-12-31T00:00:00.000042Z  INFO quorvane_downloader::ui: m\n");
  EXPECT_EQ(format_line(at(year{2024} / 2 / 29, 23h + 59min + 59s + 999999us), Level::Info, kTargetUi, "m", {}),
            "2024-02-29T23:59:59.999999Z  INFO quorvane_downloader::ui: m\n");
}

TEST(LogLineTest, TextFieldsAreQuotedAndEscapedSoEachEventStaysOneLine) {
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\path", R"("C:\\path")"},
      {"two\nlines\r", R"("two\nlines\r")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"bell\x07 del\x7f", R"("bell\u{7} del\u{7f}")"},
      {"c1\xC2\x85", R"("c1\u{85}")"},
      {"Gr\xC3\xBC\xC3\x9F\x65 \xE2\x80\xA6", "\"Gr\xC3\xBC\xC3\x9F\x65 \xE2\x80\xA6\""},
      {"bad\xFF\xC3", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    const std::string line = format_line(at(year{2025} / 1 / 1, 0us), Level::Info, kTargetUi, "m",
                                         {Field::text("value", c.value)});
    EXPECT_EQ(line, "2025-01-01T00:00:00.000000Z  INFO quorvane_downloader::ui: m value=" + c.written + "\n");
  }
}

struct RetentionCase {
  std::string name;
  // "name" is a regular file, "name/" a folder, "name@" a symbolic link to an existing dated file.
  std::vector<std::string> entries;
  // Names without the "/" or "@" mark; whatever else the case lists must still be there
  // afterwards.
  std::set<std::string> removed;
};

// Builds the one form of name that retention recognises; the near misses in the table below are
// spelled out by hand instead.
std::string dated(std::string_view date) { return "qvx-invoice-downloader." + std::string(date) + ".log"; }

TEST(RetentionTest, KeepsTodayAndTheSixNewestEarlierDatedFilesOnly) {
  const year_month_day today = year{2025} / 3 / 10;
  // One more than the six that are kept, so with nothing else to remove 2020-02-29 has to go. In
  // the cases built on this list, a further victim would mean that an extra entry was counted
  // wrongly.
  const std::vector<std::string> seven_earlier = {dated("2025-03-09"), dated("2025-03-01"), dated("2025-02-11"),
                                                  dated("2024-12-24"), dated("2024-06-30"), dated("2023-01-01"),
                                                  dated("2020-02-29")};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> entries = seven_earlier;
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  // What counts is the number of files, not their age in days: with two more old files there are
  // nine earlier ones, and the three oldest go. 2019-02-30 has the right form but is no real date,
  // so it neither takes up a place nor is removed, although it is older than some files that stay.
  const RetentionCase cases[] = {
      {"six earlier are all kept", {dated("2025-03-10"), dated("2025-03-09"), dated("2024-01-01"),
                                    dated("2023-01-01"), dated("2022-01-01"), dated("2021-01-01"),
                                    dated("2020-01-01")},
       {}},
      {"today does not count", with({dated("2025-03-10")}), {dated("2020-02-29")}},
      {"without today's file", seven_earlier, {dated("2020-02-29")}},
      {"gaps do not matter", with({dated("1999-05-05"), dated("2001-01-01")}),
       {dated("2020-02-29"), dated("2001-01-01"), dated("1999-05-05")}},
      {"only real dates in the exact form are candidates",
       with({dated("2019-02-30"), "qvx-invoice-downloader.2019-1-01.log", "qvx-invoice-downloader.2019-01-011.log",
             "qvx-invoice-downloader.2019-01-01.txt", "other.2019-01-01.log", "notes.txt",
             "qvx-invoice-downloader.2019-13-01.log", "qvx-invoice-downloader.2019-00-10.log"}),
       {dated("2020-02-29")}},
      {"folders and links are never candidates",
       with({dated("2010-01-01") + "/", dated("2011-01-01") + "@"}), {dated("2020-02-29")}},
  };
  for (const RetentionCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::set<std::string> expected;
    // Taken by value, because the mark at the end is cut off before the name is used.
    for (std::string entry : c.entries) {
      if (entry.ends_with('/')) {
        entry.pop_back();
        fs::create_directory(dir.path() / entry);
      } else if (entry.ends_with('@')) {
        entry.pop_back();
        // Points at a regular file with a valid dated name, so a check that followed links would
        // take the link for a candidate and remove it.
        fs::create_symlink(dir.path() / dated("2025-03-09"), dir.path() / entry);
      } else {
        touch(dir.path() / entry);
      }
      if (!c.removed.contains(entry)) expected.insert(entry);
    }
    ASSERT_TRUE(retain_application_logs(dir.path(), today).has_value());
    EXPECT_EQ(names_in(dir.path()), expected);
  }
}

// The caller has to be able to tell "nothing to remove" from "could not look", so a missing folder
// is not treated as an empty one.
TEST(RetentionTest, UnreadableFolderIsAnError) {
  testing::TempDir dir;
  EXPECT_FALSE(retain_application_logs(dir.path() / "missing", year{2025} / 1 / 1).has_value());
}

// Each test starts logging afresh in its own data folder, on a clock it controls.
class LoggingTest : public ::testing::Test {
 protected:
  // The clock is global and earlier tests move it, so every test sets it back to the morning of 1
  // March before it starts logging.
  void SetUp() override { g_now = at(year{2025} / 3 / 1, 9h); }

  fs::path logs() const { return scoped_logging_.log_folder(); }
  fs::path file_of(std::string_view date) const { return logs() / dated(date); }

  // Starts logging with standard error captured; returns what was printed.
  std::string init_capturing(std::optional<LoggingGuard>& guard) {
    ::testing::internal::CaptureStderr();
    // The guard is handed back through the parameter because it has to outlive this call: the
    // tests go on logging and ask it for the folder.
    guard.emplace(init());
    return ::testing::internal::GetCapturedStderr();
  }

  // Declared before scoped_logging_, which is built from its path; members are destroyed in
  // reverse order, so the folder also outlasts the logging set up in it.
  testing::TempDir dir_;
  testing::ScopedLogging scoped_logging_{dir_.path(), &fake_clock};
};

TEST_F(LoggingTest, StartWritesTheStartLineIntoTodaysFileAndOffersTheFolder) {
  fs::create_directories(logs());
  // A second run on the same day has to append, so this line must still stand before the start
  // line.
  std::ofstream(file_of("2025-03-01")) << "earlier line\n";
  std::optional<LoggingGuard> guard;
  EXPECT_EQ(init_capturing(guard), "");
  EXPECT_EQ(read_file(file_of("2025-03-01")),
            "earlier line\n"
            "2025-03-01T09:00:00.000000Z  INFO quorvane_downloader::logging: application started "
            "version=\"" QVX_VERSION "\"\n");
  EXPECT_EQ(guard->log_directory(), logs());
  EXPECT_EQ(available_log_directory(), logs());
}

TEST_F(LoggingTest, StartRemovesTheOldestOfSevenEarlierFiles) {
  fs::create_directories(logs());
  // Today and seven earlier days. Six of the earlier ones stay, which makes seven files with
  // today's, and 2025-02-20 is the one too many.
  const char* dates[] = {"2025-03-01", "2025-02-28", "2025-02-27", "2025-02-26", "2025-02-25",
                         "2025-02-24", "2025-02-23", "2025-02-20"};
  for (const char* date : dates) touch(file_of(date));
  std::optional<LoggingGuard> guard;
  init_capturing(guard);
  EXPECT_FALSE(fs::exists(file_of("2025-02-20")));
  EXPECT_TRUE(fs::exists(file_of("2025-02-23")));
  EXPECT_EQ(names_in(logs()).size(), 7u);
}

// A target passes if it is the program's name itself or continues it with a double colon.
// Comparing the beginning alone would let quorvane_downloaderx through, and a single colon is no
// separator.
TEST_F(LoggingTest, OnlyTheProgramsOwnTargetsAreWritten) {
  std::optional<LoggingGuard> guard;
  init_capturing(guard);
  info("quorvane_downloader", "root");
  info("quorvane_downloader::ui", "module");
  info("quorvane_downloader::ui::prompts", "nested");
  info("quorvane_downloaderx", "lookalike");
  info("quorvane_downloader:ui", "one colon");
  info("hyper::client", "library");
  const std::string log = read_file(file_of("2025-03-01"));
  EXPECT_NE(log.find("quorvane_downloader: root\n"), std::string::npos);
  EXPECT_NE(log.find("quorvane_downloader::ui: module\n"), std::string::npos);
  EXPECT_NE(log.find("quorvane_downloader::ui::prompts: nested\n"), std::string::npos);
  EXPECT_EQ(log.find("lookalike"), std::string::npos);
  EXPECT_EQ(log.find("one colon"), std::string::npos);
  EXPECT_EQ(log.find("library"), std::string::npos);
}

TEST_F(LoggingTest, FailureRecordsCarryOperationCodeAndStatus) {
  std::optional<LoggingGuard> guard;
  init_capturing(guard);
  guard->record_failure("interactive menu");
  // No HTTP response exists for a network failure, so the status is written as 0 instead of being
  // left out.
  guard->record_vendor_failure("login", VendorError(VendorError::Kind::Network));
  // The kind and the status come from the wrapped error, not from the order-discovery wrapper
  // around it. The expected text runs up to the line end, so the order number and the address
  // cannot follow the status.
  guard->record_vendor_failure(
      "login", VendorError::order_discovery("7", "https://portal.example/d", VendorError::http_status(503)));
  guard->record_failure("start", "another process holds the instance lock");
  guard->record_vendor_failure("login", VendorError::client_initialization("curl runs on \"GnuTLS\""));
  const std::string log = read_file(file_of("2025-03-01"));
  // The clock stands still during this test, so all of the records share the same time stamp.
  const std::string prefix = "2025-03-01T09:00:00.000000Z ERROR quorvane_downloader::logging: ";
  EXPECT_NE(log.find(prefix + "operation failed operation=\"interactive menu\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find(prefix +
                     "vendor operation failed operation=\"login\" error_kind=\"vendor_network\" http_status=0\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(prefix +
                     "vendor operation failed operation=\"login\" error_kind=\"vendor_http_status\" "
                     "http_status=503\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(prefix +
                     "operation failed operation=\"start\" reason=\"another process holds the instance lock\"\n"),
            std::string::npos)
      << log;
  // The quotes inside the reason are escaped in the log, and the C++ literal escapes them once
  // more.
  EXPECT_NE(log.find(prefix +
                     "vendor operation failed operation=\"login\" error_kind=\"vendor_client_initialization\" "
                     "http_status=0 reason=\"curl runs on \\\"GnuTLS\\\"\"\n"),
            std::string::npos)
      << log;
}

TEST_F(LoggingTest, CrossingMidnightSwitchesFileAndAppliesRetention) {
  fs::create_directories(logs());
  // With today's file these are seven, which the start leaves alone because today's does not
  // count. After midnight 1 March is an earlier day as well, so seven earlier files face a limit
  // of six.
  const char* earlier[] = {"2025-02-28", "2025-02-27", "2025-02-26", "2025-02-25", "2025-02-24", "2025-02-23"};
  for (const char* date : earlier) touch(file_of(date));
  g_now = at(year{2025} / 3 / 1, 23h + 59min + 59s);
  std::optional<LoggingGuard> guard;
  init_capturing(guard);
  info(kTargetUi, "before midnight");
  // Six earlier files plus yesterday's: the oldest has to go at the switch.
  g_now = at(year{2025} / 3 / 2, 1s);
  ::testing::internal::CaptureStderr();
  // The change of day is noticed when a line is written: this call opens the new file, removes the
  // surplus one and then writes.
  info(kTargetUi, "after midnight");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // The whole file is compared, so the switch adds no second start line.
  EXPECT_EQ(read_file(file_of("2025-03-02")), "2025-03-02T00:00:01.000000Z  INFO quorvane_downloader::ui: after midnight\n");
  const std::string yesterday = read_file(file_of("2025-03-01"));
  EXPECT_NE(yesterday.find("before midnight"), std::string::npos);
  EXPECT_EQ(yesterday.find("after midnight"), std::string::npos);
  EXPECT_FALSE(fs::exists(file_of("2025-02-23")));
  EXPECT_TRUE(fs::exists(file_of("2025-02-24")));
  // A change of day is no fault, so the folder is still offered.
  EXPECT_EQ(guard->log_directory(), logs());
}

TEST_F(LoggingTest, DeletedFileWarnsOnceIsNotRecreatedAndMarksLoggingBrokenForTheRun) {
  std::optional<LoggingGuard> guard;
  init_capturing(guard);
  // On this platform removing the name does not invalidate an open file, so appending to it would
  // still succeed while the text went nowhere visible. The loss has to be noticed by other means
  // than a failed write.
  fs::remove(file_of("2025-03-01"));

  ::testing::internal::CaptureStderr();
  info(kTargetUi, "lost one");
  info(kTargetUi, "lost two");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: application logging stopped working.\n");
  // A fresh file with just the later lines would look complete, although the earlier lines of the
  // day are gone.
  EXPECT_FALSE(fs::exists(file_of("2025-03-01")));
  EXPECT_EQ(guard->log_directory(), std::nullopt);
  EXPECT_EQ(available_log_directory(), std::nullopt);

  // The next day's file is written again, but the run keeps saying the log is
  // unreliable: lines of this run are missing from it.
  g_now = at(year{2025} / 3 / 2, 8h);
  ::testing::internal::CaptureStderr();
  info(kTargetUi, "next day");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(read_file(file_of("2025-03-02")).find("next day"), std::string::npos);
  // Writing has recovered, but the folder stays withheld for the rest of the run.
  EXPECT_EQ(guard->log_directory(), std::nullopt);
}

TEST_F(LoggingTest, FolderAndFileAreCreatedAsTheUmaskAllows) {
  // Folders are requested with 0777 and files with 0666, so a mask of 027 leaves 0750 and 0640.
  // Tighter or looser fixed modes would fail the comparisons below.
  testing::ScopedUmask umask(027);
  std::optional<LoggingGuard> guard;
  EXPECT_EQ(init_capturing(guard), "");
  EXPECT_EQ(testing::mode_of(logs().parent_path()), "0750");
  EXPECT_EQ(testing::mode_of(logs()), "0750");
  EXPECT_EQ(testing::mode_of(file_of("2025-03-01")), "0640");
  g_now = at(year{2025} / 3 / 2, 8h);
  // Opens the next day's file, which has to get its mode by the same rule as the one opened at the
  // start.
  info(kTargetUi, "next day");
  EXPECT_EQ(testing::mode_of(file_of("2025-03-02")), "0640");
}

// A link in the place of a log file is not followed, at the start or at a day's
// switch: the lines, crash reports among them, carry outside text and would land
// in whatever file it names, or make one where it points.
TEST_F(LoggingTest, ALinkAtALogFilesNameIsNeverWrittenThrough) {
  // Outside the log folder, so it survives the rebuilding of that folder in each round and can
  // show whether something was written through a link.
  const fs::path victim = dir_.path() / "victim";
  const fs::path made = dir_.path() / "made through the link";
  for (bool dangling : {false, true}) {
    for (const char* when : {"2025-03-01", "2025-03-02"}) {
      SCOPED_TRACE(::testing::Message() << (dangling ? "dangling link" : "link to a file") << " for " << when);
      // The four rounds each start logging in the same process, so its state is put back before
      // every start.
      test_hooks::reset();
      g_now = at(year{2025} / 3 / 1, 9h);
      fs::remove_all(logs());
      fs::create_directories(logs());
      write_file(victim, "victim\n");
      fs::create_symlink(dangling ? made : victim, file_of(when));
      // A link at the name for 1 March is met by the start itself, one for 2 March only at the
      // change of day. The warning therefore differs: unavailable from the beginning, or stopped
      // working later.
      const bool at_start = std::string_view(when) == "2025-03-01";

      std::optional<LoggingGuard> guard;
      EXPECT_EQ(init_capturing(guard), at_start ? "Warning: application logging is unavailable.\n" : "");
      g_now = at(year{2025} / 3 / 2, 8h);
      ::testing::internal::CaptureStderr();
      info(kTargetUi, "next day");
      // The report goes to the same day file and must not get through the link either. An empty
      // result tells the caller that no report was saved.
      EXPECT_EQ(write_crash_report("ERROR application panicked at x:1:1\n"), std::nullopt);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                at_start ? "" : "Warning: application logging stopped working.\n");
      EXPECT_EQ(guard->log_directory(), std::nullopt);
      EXPECT_EQ(read_file(victim), "victim\n");
      EXPECT_FALSE(fs::exists(made));
      // The link is left where it is; replacing it by a real file would also have kept the target
      // unharmed, but that is not what is expected.
      EXPECT_TRUE(fs::is_symlink(file_of(when)));
    }
  }
}

TEST_F(LoggingTest, FailedAppendWarnsOnce) {
  std::optional<LoggingGuard> guard;
  init_capturing(guard);
  // Tomorrow's file opens fine, but every append to it fails as on a full disk.
  fs::create_symlink("/dev/full", file_of("2025-03-02"));
  g_now = at(year{2025} / 3 / 2, 8h);
  ::testing::internal::CaptureStderr();
  info(kTargetUi, "one");
  info(kTargetUi, "two");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: application logging stopped working.\n");
  EXPECT_EQ(guard->log_directory(), std::nullopt);
}

// Throws on the writer's own clock read, so that the exception leaves while the
// writer lock is held, as a failure in the middle of a write would.
int g_clock_reads_until_throw = -1;
// A negative counter never throws. From 1, the first read passes and lowers it to 0, and the
// second throws and leaves -1, so the clock works again by itself afterwards.
TimePoint throwing_clock() {
  if (g_clock_reads_until_throw >= 0 && g_clock_reads_until_throw-- == 0) throw std::runtime_error("clock");
  return g_now;
}

TEST_F(LoggingTest, FailureInsideAWriteDropsEveryLaterLineSilently) {
  // Set before the start while the counter is still -1, so the start itself runs undisturbed.
  test_hooks::set_clock(&throwing_clock);
  std::optional<LoggingGuard> guard;
  init_capturing(guard);
  g_clock_reads_until_throw = 1;  // the line's own time stamp, then the writer's day check
  // The exception reaches the caller of info(); it is not swallowed on the way.
  EXPECT_THROW(info(kTargetUi, "interrupted"), std::runtime_error);
  ::testing::internal::CaptureStderr();
  // The clock no longer throws here, so the line is dropped because of the earlier interruption
  // and not because of a new failure.
  info(kTargetUi, "after the failure");
  EXPECT_EQ(guard->log_directory(), std::nullopt);
  // No warning is printed, unlike for a failed append, and asking the guard for the folder stays
  // quiet too.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(file_of("2025-03-01")).find("after the failure"), std::string::npos);
  EXPECT_EQ(write_crash_report("ERROR application panicked at x:1:1\n"), std::nullopt);
}

TEST_F(LoggingTest, UnusableLogFolderMeansRunningWithoutLog) {
  fs::create_directories(logs().parent_path());
  // A regular file takes the place of the log folder, so the folder can be neither created nor
  // opened.
  touch(logs());
  std::optional<LoggingGuard> guard;
  EXPECT_EQ(init_capturing(guard), "Warning: application logging is unavailable.\n");
  EXPECT_EQ(guard->log_directory(), std::nullopt);
  EXPECT_EQ(available_log_directory(), std::nullopt);
  // Callers need not ask whether logging works: both calls below have to return normally and leave
  // no trace in the file standing there.
  info(kTargetUi, "dropped");
  guard->record_failure("interactive menu");
  EXPECT_EQ(read_file(logs()), "old\n");
}

// The refused start gets a guard without a folder, and the first run must not notice: its guard
// goes on offering the folder.
TEST_F(LoggingTest, SecondStartInOneProcessIsRefused) {
  std::optional<LoggingGuard> first;
  init_capturing(first);
  std::optional<LoggingGuard> second;
  EXPECT_EQ(init_capturing(second), "Warning: application logging is unavailable.\n");
  EXPECT_EQ(second->log_directory(), std::nullopt);
  EXPECT_EQ(first->log_directory(), logs());
}

}  // namespace
}  // namespace quorvane_downloader::logging
