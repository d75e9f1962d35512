// The three download entries of the built program, driven through a
// pseudo-terminal against a stand-in portal whose orders each test chooses.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "calendar.h"
#include "portal.h"
#include "portal_session.h"
#include "process_settings.h"
#include "pty.h"
#include "state.h"
#include "files.h"

namespace quorvane_downloader::testing {
namespace {

namespace fs = std::filesystem;
namespace portal = qvx::portal;
using std::chrono::days;
using std::chrono::sys_days;

// count_path compares these for equality with the path of a recorded request. The detail path also
// serves to build an order's link and to place a fault.
constexpr std::string_view kInvoicePath = "/auftrag_rechnung.htm";
constexpr std::string_view kDetailPath = "/konto_tracking_detail.htm";
constexpr std::string_view kOverviewPath = "/konto_tracking.htm";

int year_of(Date date) { return static_cast<int>(date.year()); }
// Counts in calendar days, so it crosses months and years: one day before 1 March 2024 is 29
// February 2024. On 1 January, yesterday's invoices therefore belong in another year's folder than
// today's.
Date days_before(Date date, int count) { return Date{sys_days{date} - days{count}}; }

portal::Scenario scenario_with(std::vector<portal::Order> orders) {
  portal::Scenario scenario = scenario_with_customer();
  scenario.orders = std::move(orders);
  return scenario;
}

// Gives the order one final-invoice button per id, in the order of the ids. An empty list makes an
// order whose detail page offers no invoice action.
portal::Order order(std::string number, Date date, std::vector<std::string> invoice_ids) {
  std::vector<portal::InvoiceButton> buttons;
  for (auto& id : invoice_ids) buttons.push_back(portal::InvoiceButton::final_invoice(std::move(id)));
  return portal::Order::make(std::move(number), date, std::move(buttons));
}

std::size_t count_path(const std::vector<portal::RecordedRequest>& requests, std::string_view path) {
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(), [&](const auto& request) { return request.path == path; }));
}

// Runs one program against one portal per test. A test calls start, then for each command choose
// and wait_for_summary, and last exit_and_collect_errors, after which the program is gone. The
// portal pointer is not owned. The program is declared after the home, so it is destroyed before
// the folders it works in.
class Downloads : public ::testing::Test {
 protected:
  void start(portal::Scenario scenario) {
    portal_ = &home_.serve(std::move(scenario));
    // Standard error is kept off the terminal so that failure lines can be compared exactly, apart
    // from what is drawn on the screen.
    program_ = start_at_main_menu(home_, {.stderr_is_terminal = false});
    ASSERT_TRUE(program_);
  }

  // Chooses a menu entry, answering its year question with `year` when one is given.
  void choose(std::string_view entry, std::string_view year = {}) {
    // Must come before the choice: wait_for_summary takes any overview request as a sign that the
    // command began, and one left over from an earlier command would satisfy it at once.
    portal_->clear_requests();
    ASSERT_TRUE(choose_menu_entry(*program_, entry, year));
    // Marks where this command's output begins. The help line of the menu the choice was made in
    // lies before this mark and so cannot be taken for the menu coming back.
    chosen_at_ = program_->terminal_output().size();
  }
  // The command has begun once the overview was asked for; the menu's help
  // line written after the choice then means it is over. The screen alone
  // cannot tell: it may not yet show the menu going when the request arrives.
  void wait_for_summary() {
    ASSERT_TRUE(wait_until([&] { return count_path(portal_->requests(), kOverviewPath) > 0; }))
        << program_->screen_text();
    // Both conditions are needed: the search past chosen_at_ shows that the help line was drawn
    // again, and the screen's ending shows that the menu is what stands there now.
    ASSERT_TRUE(wait_until([&] {
      return program_->terminal_output().find(kHelpLineEnd, chosen_at_) != std::string::npos &&
             program_->screen_text().ends_with(kHelpLineEnd);
    })) << program_->screen_text();
  }
  void download_new() {
    choose(menu_entry::kDownloadNew);
    wait_for_summary();
  }
  // Leaves the program and returns everything it wrote to standard error.
  std::string exit_and_collect_errors() {
    // Esc leaves the program only from the main menu, so the last command must have been waited
    // for. Standard error is read after the exit, when nothing more can be added to it.
    program_->send(keys::kEscape);
    EXPECT_EQ(program_->wait_for_exit(), 0);
    return program_->standard_error();
  }
  // Reads the history from disk as the program left it. When loading fails, the test is marked as
  // failed and goes on with an empty history, since value() on the error would throw.
  DownloadState history() const {
    auto loaded = DownloadState::load(AppPaths{home_.data_dir(), home_.download_root()});
    EXPECT_TRUE(loaded.has_value());
    return loaded.value_or(DownloadState{});
  }
  // The program writes this once per command that had something to report, after that command's
  // lines, so expected error texts add it once for each such command.
  std::string hint() const { return "More details are available in " + home_.log_dir().string() + ".\n"; }

  TestHome home_;
  portal::Portal* portal_ = nullptr;
  std::unique_ptr<PtyProgram> program_;
  const Date today_ = local_today();
  static constexpr std::string_view kHelpLineEnd = "type to filter";
  std::size_t chosen_at_ = 0;
};

TEST_F(Downloads, FilesEveryNewInvoiceOnceAndFetchesNothingTheSecondTime) {
  const Date yesterday = days_before(today_, 1);
  // Three orders hold four invoices, which gives the counts below: four invoices found at first,
  // and three orders taken from the cache the second time.
  start(scenario_with({order("30", today_, {"300-1"}), order("20", yesterday, {"200-1", "200-2"}),
                       order("10", days_before(today_, 2), {"100-1"})}));
  download_new();
  // The spinner gives way to the discovery bar for good: nothing of it is drawn
  // once the bar is up, while the detail pages are still being read.
  const std::string output = program_->terminal_output();
  const std::size_t bar = output.find("Collecting invoice download links");
  ASSERT_NE(bar, std::string::npos) << output;
  EXPECT_EQ(output.find("Listing orders", bar), std::string::npos) << output.substr(bar);
  std::string screen = program_->screen_text();
  // Nothing is known yet, so no order is cached and no invoice skipped, and all four found are
  // pending.
  EXPECT_NE(screen.find("Found: 4  Cached orders: 0  Skipped: 0  Pending: 4"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Downloaded: 4  Skipped: 0  Failed: 0  Naming warnings: 0  Discovery warnings: 0"),
            std::string::npos)
      << screen;

  const std::pair<std::string, Date> expected[] = {
      {"300-1", today_}, {"200-1", yesterday}, {"200-2", yesterday}, {"100-1", days_before(today_, 2)}};
  DownloadState state = history();
  // Each invoice is checked in both places: its file holds the served bytes, and its record holds
  // the order's date and the path relative to the download root, year folder included.
  for (const auto& [id, date] : expected) {
    fs::path relative = numbered_invoice_path(date, id);
    EXPECT_EQ(read_file(home_.download_root() / relative), portal::Pdf::for_invoice(id).body) << relative;
    ASSERT_TRUE(state.downloaded_invoices.contains(id)) << id;
    EXPECT_EQ(state.downloaded_invoices.at(id), (DownloadRecord{date, relative}));
  }
  // Goes through every year folder, because the three dates may span two years when the test runs
  // in the first days of January.
  for (const auto& year_folder : fs::directory_iterator(home_.download_root())) {
    for (const auto& name : entries(year_folder.path())) EXPECT_FALSE(name.starts_with(".tmp")) << name;
  }

  // Everything is known now: only the overview is asked.
  download_new();
  screen = program_->screen_text();
  // All three orders come from the cache and still count their four invoices as found. The history
  // then skips each of them, which leaves none pending.
  EXPECT_NE(screen.find("Found: 4  Cached orders: 3  Skipped: 4  Pending: 0"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Downloaded: 0  Skipped: 4  Failed: 0  Naming warnings: 0  Discovery warnings: 0"),
            std::string::npos)
      << screen;
  auto requests = portal_->requests();
  // One request in total, so neither a detail page nor an invoice was fetched. The first run's
  // requests were cleared when the entry was chosen.
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(count_path(requests, kOverviewPath), 1u);
  // Empty also means that no log hint was written: a run without failures or warnings does not
  // point to the log.
  EXPECT_EQ(exit_and_collect_errors(), "");
}

TEST_F(Downloads, AYearOfThePastIsDownloadedIntoItsOwnFolder) {
  const int last_year = year_of(today_) - 1;
  // The middle of last year is in a different year from today on whatever day the test runs, so
  // the two orders never share a year.
  const Date old_date = std::chrono::year{last_year} / 6 / 15;
  start(scenario_with({order("30", today_, {"300-1"}), order("10", old_date, {"100-1"})}));
  choose(menu_entry::kDownloadYear, std::to_string(last_year));
  wait_for_summary();
  // The only folder is last year's, so today's invoice was left alone although the portal lists
  // it. The single invoice request below shows that it was not even fetched.
  EXPECT_EQ(entries(home_.download_root()), std::vector<std::string>{std::to_string(last_year)});
  EXPECT_EQ(read_file(home_.download_root() / numbered_invoice_path(old_date, "100-1")), portal::Pdf::for_invoice("100-1").body);
  EXPECT_EQ(count_path(portal_->requests(), kInvoicePath), 1u);
  EXPECT_EQ(exit_and_collect_errors(), "");
}

TEST_F(Downloads, RedownloadReplacesAFileOnlyWithACompleteValidDownload) {
  const Date date = today_;
  start(scenario_with({order("20", date, {"200-1"}), order("10", date, {"100-1"})}));
  download_new();
  const fs::path first = home_.download_root() / numbered_invoice_path(date, "200-1");
  const fs::path second = home_.download_root() / numbered_invoice_path(date, "100-1");
  // Read before the redownload, to compare with afterwards. The portal's own copy of 100-1 is
  // about to change and could not serve for that.
  const std::string old_second = read_file(second);

  portal::Pdf renewed = portal::Pdf::for_invoice("200-1");
  renewed.body = portal::Pdf::pdf_bytes("Rechnung 200-1, neu", 4096);
  portal_->modify_scenario([&](portal::Scenario& scenario) { scenario.pdfs["200-1"] = renewed; });
  // Starts from the good answer and changes the body alone, so status and content type stay valid
  // and only the check of the content can refuse it.
  portal::Pdf html = portal::Pdf::for_invoice("100-1");
  html.body = "<html><body>Wartungsarbeiten</body></html>";
  portal_->modify_scenario([&](portal::Scenario& scenario) { scenario.pdfs["100-1"] = html; });

  choose(menu_entry::kRedownloadYear, std::to_string(year_of(date)));
  ASSERT_TRUE(program_->wait_for_screen("Download all " + std::to_string(year_of(date)) + " invoices again?"));
  program_->send("y");
  program_->send(keys::kEnter);
  wait_for_summary();

  EXPECT_EQ(read_file(first), renewed.body);
  EXPECT_EQ(read_file(second), old_second);
  // Exactly the two files remain, with 100-1 sorted before 200-1. A temporary file left by the
  // failed download would show up as a third.
  EXPECT_EQ(entries(first.parent_path()), (std::vector<std::string>{second.filename(), first.filename()}));
  std::string screen = program_->screen_text();
  // Both invoices were filed a moment ago, yet nothing is cached or skipped: a redownload uses
  // neither the cached orders nor the history to leave anything out.
  EXPECT_NE(screen.find("Found: 2  Cached orders: 0  Skipped: 0  Pending: 2"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Downloaded: 1  Skipped: 0  Failed: 1  Naming warnings: 0  Discovery warnings: 0"),
            std::string::npos)
      << screen;
  EXPECT_EQ(exit_and_collect_errors(), "Invoice 100-1 failed: Quorvane did not return a PDF file.\n" + hint());
}

TEST_F(Downloads, AnAnswerThatIsNoCompletePdfFailsThatInvoiceOnly) {
  const Date date = today_;
  // One order with six invoices. The first five are each broken in one way, and 6-1 comes last to
  // show that the batch goes on after five failures in a row.
  portal::Scenario scenario = scenario_with({order("10", date, {"1-1", "2-1", "3-1", "4-1", "5-1", "6-1"})});
  portal::Pdf html = portal::Pdf::for_invoice("1-1");
  html.body = "<!DOCTYPE html><html><body>Bitte melden Sie sich an.</body></html>";
  scenario.pdfs["1-1"] = html;
  portal::Pdf short_body = portal::Pdf::for_invoice("2-1");
  // Begins as a PDF does but is only four bytes long, so a look at the first bytes alone is not
  // enough to accept it.
  short_body.body = "%PDF";
  scenario.pdfs["2-1"] = short_body;
  portal::Pdf wrong_type = portal::Pdf::for_invoice("3-1");
  // The body is still a valid PDF here; the declared type by itself makes the invoice fail.
  wrong_type.content_type = "application/octet-stream";
  scenario.pdfs["3-1"] = wrong_type;
  portal::Pdf partial = portal::Pdf::for_invoice("4-1");
  // A 206 announces only a part of the file, so it is refused for its status although the body
  // served is the good one.
  partial.status = 206;
  scenario.pdfs["4-1"] = partial;
  portal::Pdf cut = portal::Pdf::generated("5-1", 256 * 1024);
  // The connection ends after 100 of 256 KiB. That is reported as a failed read and not as a
  // missing PDF, unlike the first two cases.
  cut.cut_after_bytes = 100 * 1024;
  scenario.pdfs["5-1"] = cut;
  start(std::move(scenario));

  download_new();
  const fs::path year = home_.download_root() / std::to_string(year_of(date));
  EXPECT_EQ(entries(year), std::vector<std::string>{numbered_invoice_path(date, "6-1").filename().string()});
  EXPECT_EQ(read_file(year / numbered_invoice_path(date, "6-1").filename()), portal::Pdf::for_invoice("6-1").body);
  DownloadState state = history();
  EXPECT_EQ(state.downloaded_invoices.size(), 1u);
  EXPECT_TRUE(state.is_downloaded("6-1"));
  std::string screen = program_->screen_text();
  EXPECT_NE(screen.find("Downloaded: 1  Skipped: 0  Failed: 5  Naming warnings: 0  Discovery warnings: 0"),
            std::string::npos)
      << screen;
  // The failures appear in the order of the buttons, and the five of them share one hint at the
  // end of the command.
  EXPECT_EQ(exit_and_collect_errors(),
            "Invoice 1-1 failed: Quorvane did not return a PDF file.\n"
            "Invoice 2-1 failed: Quorvane did not return a PDF file.\n"
            "Invoice 3-1 failed: Quorvane returned an unexpected invoice content type.\n"
            "Invoice 4-1 failed: Quorvane returned HTTP 206 Partial Content.\n"
            "Invoice 5-1 failed: Could not connect to Quorvane or read its response.\n" +
                hint());
}

// An invoice counts only when it arrived whole: its end proven by the connection
// (length, chunked terminator or a TLS close_notify) and its last bytes the end of a
// PDF. Anything else fails that invoice alone, in a first download, where nothing is
// filed or recorded, and in a redownload, where the good file stays as it was.
TEST_F(Downloads, AnInvoiceThatDidNotArriveWholeIsNeverFiledNorReplacesAGoodOne) {
  // The two messages tell which check refused an invoice: the first that the transfer did not end
  // properly, the second that the bytes received do not end as a PDF should.
  const std::string network = "Could not connect to Quorvane or read its response.";
  const std::string not_pdf = "Quorvane did not return a PDF file.";
  auto generated = [](std::string_view id, bool chunked, bool close_delimited, std::uint64_t cut) {
    constexpr std::uint64_t kSize = 200'000;
    portal::Pdf pdf = portal::Pdf::generated(id, kSize);
    pdf.chunked = chunked;
    pdf.close_delimited = close_delimited;
    // Limits the cut to the size: 1009 and 100,000 stay as they are, while kAll becomes 200,000.
    // The connection then drops after the last byte, and only the proof that this was the end is
    // missing.
    pdf.cut_after_bytes = std::min(cut, kSize);
    return pdf;
  };
  constexpr std::uint64_t kAll = UINT64_MAX;
  struct Case {
    std::string id;
    portal::Pdf broken;
    std::string message;
  };
  // The order counts: the ids go into the portal's order as listed here, and the expected failure
  // lines are built from the same list.
  const std::vector<Case> cases = {
      {"1-1", generated("1-1", false, true, 1009), network},    // no length, dropped early
      {"2-1", generated("2-1", false, true, kAll), network},    // no length, every byte, no close_notify
      {"3-1", generated("3-1", false, false, 100'000), network},  // dropped short of its length
      {"4-1", generated("4-1", true, false, kAll), network},    // every chunk, no terminator
      {"5-1", portal::Pdf::without_end_marker("5-1"), not_pdf},
      {"6-1", portal::Pdf::with_bytes_after_end_marker("6-1", 1025), not_pdf},
  };
  // Always whole: as much after the end marker as readers allow, and a close that
  // close_notify confirms.
  portal::Pdf confirmed_close = portal::Pdf::generated("8-1", 200'000);
  confirmed_close.close_delimited = true;
  // 7-1 and 6-1 mark the two sides of the limit: 1024 bytes after the end marker are accepted,
  // 1025 are refused.
  const std::vector<std::pair<std::string, portal::Pdf>> accepted = {
      {"7-1", portal::Pdf::with_bytes_after_end_marker("7-1", 1024)}, {"8-1", confirmed_close}};

  const Date date = today_;
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(c.id);
  for (const auto& [id, pdf] : accepted) ids.push_back(id);
  portal::Scenario scenario = scenario_with({order("10", date, ids)});
  // Used for the first download and again before the redownload. It sets all eight answers, so it
  // also undoes the whole ones served in between.
  auto serve_broken = [&](portal::Scenario& s) {
    for (const auto& c : cases) s.pdfs[c.id] = c.broken;
    for (const auto& [id, pdf] : accepted) s.pdfs[id] = pdf;
  };
  serve_broken(scenario);
  start(std::move(scenario));
  const fs::path year = home_.download_root() / std::to_string(year_of(date));
  auto file_of = [&](const std::string& id) { return year / numbered_invoice_path(date, id).filename(); };
  std::string failures;
  for (const auto& c : cases) failures += "Invoice " + c.id + " failed: " + c.message + "\n";

  download_new();
  std::vector<std::string> accepted_files = {file_of("7-1").filename(), file_of("8-1").filename()};
  EXPECT_EQ(entries(year), accepted_files);
  EXPECT_EQ(read_file(file_of("7-1")), accepted[0].second.body);
  // The expected 200,000 bytes are generated again from the id. Comparing inside EXPECT_TRUE keeps
  // them out of the message if they differ.
  EXPECT_TRUE(read_file(file_of("8-1")) == portal::GeneratedBytes("8-1").bytes(0, 200'000));
  DownloadState state = history();
  EXPECT_EQ(state.downloaded_invoices.size(), 2u);
  for (const auto& c : cases) EXPECT_FALSE(state.is_downloaded(c.id)) << c.id;
  std::string screen = program_->screen_text();
  EXPECT_NE(screen.find("Downloaded: 2  Skipped: 0  Failed: 6"), std::string::npos) << screen;

  // Whole this time: filed and recorded.
  portal_->modify_scenario([&](portal::Scenario& s) {
    // Only the six broken answers are replaced. 7-1 and 8-1 are already in the history, so the
    // next run downloads six, skips two and ends with eight records.
    for (const auto& c : cases) s.pdfs[c.id] = portal::Pdf::for_invoice(c.id);
  });
  download_new();
  screen = program_->screen_text();
  EXPECT_NE(screen.find("Downloaded: 6  Skipped: 2  Failed: 0"), std::string::npos) << screen;
  const DownloadState good_history = history();
  EXPECT_EQ(good_history.downloaded_invoices.size(), 8u);

  // Broken again: the redownload replaces none of the good files.
  portal_->modify_scenario(serve_broken);
  // All eight are fetched again whatever the history says: the two accepted ones succeed once more
  // and the six broken ones fail, with none skipped.
  choose(menu_entry::kRedownloadYear, std::to_string(year_of(date)));
  ASSERT_TRUE(program_->wait_for_screen("invoices again?"));
  program_->send("y");
  program_->send(keys::kEnter);
  wait_for_summary();
  screen = program_->screen_text();
  EXPECT_NE(screen.find("Downloaded: 2  Skipped: 0  Failed: 6"), std::string::npos) << screen;
  // Compared as a whole, so that a replaced file does not print its megabytes.
  for (const auto& c : cases) {
    EXPECT_TRUE(read_file(file_of(c.id)) == portal::Pdf::for_invoice(c.id).body) << c.id << " was replaced";
  }
  EXPECT_EQ(entries(year).size(), 8u) << "no temporary file is left";
  // A failed redownload must leave the old record in place, and a successful one writes the same
  // date and path again, so the whole history is unchanged.
  EXPECT_EQ(history(), good_history);

  // The failures appear twice, from the first download and from the redownload. The run between
  // them, where all went well, adds nothing, not even a hint.
  EXPECT_EQ(exit_and_collect_errors(), failures + hint() + failures + hint());
}

TEST_F(Downloads, SomethingInTheWayFailsThatInvoiceOnly) {
  const Date date = today_;
  start(scenario_with(
      {order("30", date, {"300-1"}), order("20", date, {"200-1"}), order("10", date, {"100-1"})}));
  const fs::path year = home_.download_root() / std::to_string(year_of(date));
  // The folder has something in it, so it could not be removed or replaced as an empty one might
  // be.
  fs::create_directories(year / numbered_invoice_path(date, "300-1").filename() / "inside");
  // The link's target does not exist. Writing through the link would create elsewhere.pdf outside
  // the download folder, which is what the check for that file below would reveal.
  fs::create_symlink(home_.root() / "elsewhere.pdf", year / numbered_invoice_path(date, "200-1").filename());

  download_new();
  EXPECT_TRUE(fs::is_directory(year / numbered_invoice_path(date, "300-1").filename() / "inside"));
  // is_symlink looks at the link itself. exists() would follow it and report false for a link
  // without a target, whether or not the link is still there.
  EXPECT_TRUE(fs::is_symlink(year / numbered_invoice_path(date, "200-1").filename()));
  EXPECT_FALSE(fs::exists(home_.root() / "elsewhere.pdf"));
  EXPECT_EQ(read_file(home_.download_root() / numbered_invoice_path(date, "100-1")), portal::Pdf::for_invoice("100-1").body);
  // Only 100-1 is recorded; an invoice whose destination was taken does not enter the history.
  EXPECT_EQ(history().downloaded_invoices.size(), 1u);

  // Redownloading replaces regular files only.
  choose(menu_entry::kRedownloadYear, std::to_string(year_of(date)));
  ASSERT_TRUE(program_->wait_for_screen("invoices again?"));
  program_->send("yes");
  program_->send(keys::kEnter);
  wait_for_summary();
  EXPECT_TRUE(fs::is_symlink(year / numbered_invoice_path(date, "200-1").filename()));

  // The two commands refuse for different reasons: a first download accepts nothing at the
  // destination, while a redownload accepts a regular file there and rejects the folder and the
  // link for not being one.
  EXPECT_EQ(exit_and_collect_errors(),
            "Invoice 300-1 failed: The invoice destination already exists.\n"
            "Invoice 200-1 failed: The invoice destination already exists.\n" +
                hint() +
                "Invoice 300-1 failed: An existing invoice destination is not a regular file.\n"
                "Invoice 200-1 failed: An existing invoice destination is not a regular file.\n" +
                hint());
}

TEST_F(Downloads, AnUnusableInvoiceNumberGivesTheFallbackNameAndAWarning) {
  const Date date = today_;
  portal::Scenario scenario = scenario_with({order("10", date, {"Ab_1"})});
  portal::Pdf pdf = portal::Pdf::for_invoice("Ab_1");
  // The name offered by the portal carries the invoice number with its underscore, a form the
  // program does not recognize, so it builds a name of its own from the id.
  pdf.content_disposition = {"attachment; filename=\"Rechnung_Ab_1.pdf\""};
  scenario.pdfs["Ab_1"] = pdf;
  start(std::move(scenario));
  download_new();
  // In the fallback name a character that is not kept becomes ~ and its hexadecimal code: in Ab_1
  // the A turns into ~41 and the underscore into ~5F, while b and 1 stay, which gives ~41b~5F1.
  const std::string name = platform::format_iso_date(date) + "_invoice-~41b~5F1.pdf";
  EXPECT_EQ(read_file(home_.download_root() / std::to_string(year_of(date)) / name), pdf.body);
  EXPECT_EQ(history().downloaded_invoices.at("Ab_1").relative_path, fs::path(std::to_string(year_of(date))) / name);
  std::string screen = program_->screen_text();
  EXPECT_NE(screen.find("Downloaded: 1  Skipped: 0  Failed: 0  Naming warnings: 1  Discovery warnings: 0"),
            std::string::npos)
      << screen;
  // The invoice is filed and counted as downloaded, yet the warning alone is enough to bring the
  // log hint.
  EXPECT_EQ(exit_and_collect_errors(), "Invoice Ab_1 naming warning: Used fallback filename " + name +
                                           " because the response filename format was unrecognized.\n" + hint());
}

// An order whose detail page shows no invoice action is a warning, not a stop:
// the other orders' invoices are filed, and the end points to the log.
TEST_F(Downloads, AnOrderWithoutInvoiceActionsIsAWarningWithTheLogHint) {
  start(scenario_with({order("20", today_, {"200-1"}), order("10", days_before(today_, 1), {})}));
  download_new();
  const std::string screen = program_->screen_text();
  EXPECT_NE(screen.find("Downloaded: 1  Skipped: 0  Failed: 0  Naming warnings: 0  Discovery warnings: 1"),
            std::string::npos)
      << screen;
  const std::string errors = exit_and_collect_errors();
  // Only the ending is compared, so the wording of the warning itself is not fixed by this test.
  EXPECT_TRUE(errors.ends_with(hint())) << errors;
}

TEST_F(Downloads, AHistoryThatCannotBeSavedStopsTheBatch) {
  const Date date = today_;
  // Orders without a cache key, so that discovery itself writes nothing.
  std::vector<portal::Order> orders{order("30", date, {"300-1"}), order("20", date, {"200-1"}),
                                    order("10", date, {"100-1"})};
  for (auto& o : orders) o.detail_href = std::string(kDetailPath) + "?nId=" + o.n_id + "&nId=" + o.n_id;
  start(scenario_with(std::move(orders)));

  // Nothing new can appear in the data folder, not even for the superuser.
  ASSERT_EQ(std::system(("chattr +i '" + home_.data_dir().string() + "'").c_str()), 0);
  download_new();
  // Cleared before any check, because the test home could not be removed while the flag is set.
  std::system(("chattr -i '" + home_.data_dir().string() + "'").c_str());

  // The invoice is filed before the history is saved, so its file stays although no record of it
  // could be written.
  EXPECT_EQ(read_file(home_.download_root() / numbered_invoice_path(date, "300-1")), portal::Pdf::for_invoice("300-1").body);
  EXPECT_FALSE(fs::exists(home_.download_root() / numbered_invoice_path(date, "200-1")));
  // A single invoice request shows that the batch ended at the first failed save and did not fetch
  // the others first.
  EXPECT_EQ(count_path(portal_->requests(), kInvoicePath), 1u);
  EXPECT_FALSE(fs::exists(home_.state_file()));
  std::string screen = program_->screen_text();
  // 300-1 counts as downloaded, since its file is in place. The two remaining of the three are
  // neither failed nor skipped and appear only as not attempted on standard error.
  EXPECT_NE(screen.find("Downloaded: 1  Skipped: 0  Failed: 0  Naming warnings: 0  Discovery warnings: 0"),
            std::string::npos)
      << screen;
  EXPECT_EQ(exit_and_collect_errors(),
            "Stopped after invoice 300-1 because download history could not be saved: Could not create a temporary "
            "download history file.\n"
            "Invoices not attempted: 2\n" +
                hint());
}

TEST_F(Downloads, ADiscoveryFailureIsReportedAndNothingIsDownloaded) {
  start(scenario_with({order("20", today_, {"200-1"}), order("10", today_, {"100-1"})}));
  // The overview still answers, so the orders are listed and discovery fails at the first detail
  // page.
  portal_->set_fault(portal::Fault::status_code(std::string(kDetailPath), 500));
  download_new();
  // Discovery has to finish before anything is filed, and the download folder is not even created
  // when it fails.
  EXPECT_FALSE(fs::exists(home_.download_root()));
  EXPECT_EQ(count_path(portal_->requests(), kInvoicePath), 0u);
  // Order 20 is named because it is listed first; discovery ends there, and order 10 gets no
  // message of its own.
  EXPECT_EQ(exit_and_collect_errors(), "Could not discover invoices: Could not discover invoices for order 20 (" +
                                           portal_->url("/konto_tracking_detail.htm?nId=20") +
                                           "): Quorvane returned HTTP 500 Internal Server Error.\n" + hint());
}

TEST_F(Downloads, ANamedPipeAtTheDestinationIsSomethingInTheWayAndNeverWaitedOn) {
  const Date date = today_;
  start(scenario_with({order("20", date, {"200-1"}), order("10", date, {"100-1"})}));
  const fs::path pipe = home_.download_root() / numbered_invoice_path(date, "200-1");
  fs::create_directories(pipe.parent_path());
  // Opening a named pipe normally blocks until the other end is opened, and nobody opens it here.
  // A program that simply opened the destination would hang, and the test would fail while waiting
  // for the menu.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  // Each command must come back to the menu (wait_for_summary gives up after a while).
  download_new();
  choose(menu_entry::kRedownloadYear, std::to_string(year_of(date)));
  ASSERT_TRUE(program_->wait_for_screen("invoices again?"));
  program_->send("y");
  program_->send(keys::kEnter);
  wait_for_summary();

  // symlink_status asks for the type without opening the pipe, so the check cannot block either.
  EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::fifo);
  EXPECT_EQ(read_file(home_.download_root() / numbered_invoice_path(date, "100-1")), portal::Pdf::for_invoice("100-1").body);
  EXPECT_EQ(entries(pipe.parent_path()),
            (std::vector<std::string>{numbered_invoice_path(date, "100-1").filename(), pipe.filename()}));
  // One failure and one hint per command, with the wording changing from a taken destination to
  // one that is not a regular file. 100-1 succeeds both times and leaves no line.
  EXPECT_EQ(exit_and_collect_errors(),
            "Invoice 200-1 failed: The invoice destination already exists.\n" + hint() +
                "Invoice 200-1 failed: An existing invoice destination is not a regular file.\n" + hint());
}

TEST_F(Downloads, AFailedWriteLogsTheOperatingSystemError) {
  const Date date = today_;
  portal::Scenario scenario = scenario_with({order("10", date, {"100-1"})});
  // At 256 KiB the invoice is four times the limit set below, so the write fails partway through
  // the file.
  scenario.pdfs["100-1"] = portal::Pdf::generated("100-1", 256 * 1024);
  // These are the steps of start(), written out because the limit must be in force at the moment
  // the program is launched.
  portal_ = &home_.serve(std::move(scenario));
  {
    // The program inherits a file size limit below the invoice's size, and
    // ignores the signal that would otherwise end it at the limit.
    FileSizeLimit limit(64 * 1024);
    // The limit goes away at the end of this block. The program keeps what it inherited, while the
    // test's own process can write freely again.
    program_ = start_at_main_menu(home_, {.stderr_is_terminal = false});
  }
  ASSERT_TRUE(program_);
  download_new();
  EXPECT_EQ(exit_and_collect_errors(), "Invoice 100-1 failed: Could not write the temporary invoice file.\n" + hint());
  // The year folder was created but is empty: the partly written temporary file was removed after
  // the failure.
  EXPECT_TRUE(entries(home_.download_root() / std::to_string(year_of(date))).empty());
  const std::string log = read_files_in(home_.log_dir());
  // The screen message names only the step that failed; the log adds the system's reason. The
  // index counts from 1, and http_status stays 0 because the failure came from the disk and not
  // from the portal's answer.
  EXPECT_NE(log.find("invoice download failed invoice_index=1 invoice_id=\"100-1\" order_date=" +
                     platform::format_iso_date(date) +
                     " error_kind=\"write_temporary_file\" http_status=0 os_error=\"EFBIG: File too large\"\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace quorvane_downloader::testing
