// The built program in the desktop's language. One run, from the first login
// through downloads, a redownload, clearing the history, to a failure that
// ends the next start, is made on an English desktop, on a German one, and on
// a German one whose program finds no catalogue: the German desktop reads
// every line in German, the one without a catalogue reads the English run's,
// and what all three leave on disk (invoices, history, log) is the same.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calendar.h"
#include "files.h"
#include "portal.h"
#include "portal_session.h"
#include "pty.h"
#include "scoped_language.h"
#include "temp_dir.h"

namespace quorvane_downloader::testing {
namespace {

namespace fs = std::filesystem;
namespace portal = qvx::portal;

constexpr std::string_view kOverviewPath = "/konto_tracking.htm";
constexpr std::string_view kFailingInvoice = "200-2";
constexpr std::string_view kUnnamedInvoice = "200-3";

// The texts a run waits for and the keys it types, in the desktop's language.
struct Wording {
  std::string locale;
  std::string identifier_question;
  std::string password_question;
  std::string logged_in;
  std::string menu_question;
  std::string help_line;
  std::string download_new;
  std::string redownload_year;
  std::string clear_history;
  std::string year_question;
  std::string redownload_question;
  std::string clear_question;
  std::string yes;
  std::string yes_in_capitals;
  std::string cleared;
};

const Wording kEnglish = {
    "C.UTF-8",
    "Customer number or email:",
    "Password:",
    "Login successful. Login details saved securely.",
    "What would you like to do?",
    "↑↓ to move, enter to select, type to filter",
    "Download new invoices",
    "Redownload invoices for a year",
    "Clear download history",
    "Calendar year:",
    "invoices again? Existing PDFs are replaced only after a successful download and validation. (y/N)",
    "Clear all download history?",
    "y",
    "YES",
    "Download history cleared. Existing PDFs were not changed.",
};

const Wording kGerman = {
    kGermanLocale,
    "Kundennummer oder E-Mail-Adresse:",
    "Passwort:",
    "Anmeldung erfolgreich. Die Anmeldedaten wurden sicher gespeichert.",
    "Was möchten Sie tun?",
    "↑↓ zum Bewegen, Enter zum Auswählen, Tippen zum Filtern",
    "Neue Rechnungen herunterladen",
    "Rechnungen eines Jahres erneut herunterladen",
    "Download-Verlauf löschen",
    "Kalenderjahr:",
    "erneut herunterladen? Vorhandene PDFs werden erst nach geprüftem Download ersetzt. (j/N)",
    "Den gesamten Download-Verlauf löschen?",
    "j",
    "JA",
    "Download-Verlauf gelöscht. Vorhandene PDFs wurden nicht verändert.",
};

// What a run showed and what it left behind; paths below the run's home read "<home>".
struct Transcript {
  std::string terminal;               // everything written to the terminal, escape sequences included
  std::vector<std::string> screens;  // after the login and after each command
  std::string errors;                 // standard error of the first start
  std::string ending_errors;          // standard error of the start that fails
  std::optional<int> ending_status;
  std::map<std::string, std::string> invoices;  // below the download folder
  std::string history_after_redownload;
  std::string history;
  std::string log;  // without its time stamps
};

std::string with_home(std::string text, const TestHome& home) {
  const std::string root = home.root().string();
  for (auto at = text.find(root); at != std::string::npos; at = text.find(root, at)) text.replace(at, root.size(), "<home>");
  return text;
}

class Language : public ::testing::Test {
 protected:
  // The same shop for every run: one order today with three invoices, the
  // second of which is no PDF until the redownload, the third sent without a
  // file name, so that it is saved under its fallback name with a warning.
  portal::Scenario scenario() const {
    portal::Scenario scenario = scenario_with_customer();
    scenario.orders = {portal::Order::make("20", today_,
                                           {portal::InvoiceButton::final_invoice("200-1"),
                                            portal::InvoiceButton::final_invoice(std::string(kFailingInvoice)),
                                            portal::InvoiceButton::final_invoice(std::string(kUnnamedInvoice))})};
    portal::Pdf broken = portal::Pdf::for_invoice(std::string(kFailingInvoice));
    broken.body = "<html><body>Wartungsarbeiten</body></html>";
    scenario.pdfs[std::string(kFailingInvoice)] = broken;
    portal::Pdf unnamed = portal::Pdf::for_invoice(std::string(kUnnamedInvoice));
    unnamed.content_disposition.clear();
    scenario.pdfs[std::string(kUnnamedInvoice)] = unnamed;
    return scenario;
  }

  // Runs the program of `program` on a desktop that speaks `wording`'s language.
  Transcript run(const Wording& wording, const fs::path& program = QVX_PROGRAM_PATH) {
    TestHome home;
    portal::Portal& shop = home.serve(scenario());
    std::vector<std::string> environment = home.environment();
    for (std::string& variable : environment) {
      if (variable.starts_with("LANG=")) variable = "LANG=" + wording.locale;
    }
    Transcript run;
    auto started = PtyProgram::start(program, environment, {.stderr_is_terminal = false});
    if (!started) {
      ADD_FAILURE() << "could not start " << program;
      return run;
    }
    PtyProgram& screen = *started;
    const auto expect_shown = [&](const std::string& text) {
      EXPECT_TRUE(screen.wait_for_screen(text)) << "\"" << text << "\" is not shown:\n" << screen.screen_text();
    };
    const auto wait_for_menu = [&] {
      EXPECT_TRUE(wait_until([&] { return screen.screen_text().ends_with(wording.help_line); }))
          << "the menu did not come back:\n" << screen.screen_text();
      run.screens.push_back(with_home(screen.screen_text(), home));
    };
    // A download command has run once it asked for the overview and the menu is back.
    const auto wait_for_download = [&] {
      EXPECT_TRUE(wait_until([&] {
        for (const auto& request : shop.requests()) {
          if (request.path == kOverviewPath) return true;
        }
        return false;
      })) << screen.screen_text();
      wait_for_menu();
    };

    expect_shown(wording.identifier_question);
    screen.send(home.portal_identifier());
    screen.send(keys::kEnter);
    expect_shown(wording.password_question);
    screen.send(home.portal_password());
    screen.send(keys::kEnter);
    expect_shown(wording.logged_in);
    expect_shown(wording.menu_question);
    wait_for_menu();

    shop.clear_requests();
    if (!choose_menu_entry(screen, wording.download_new)) return run;
    wait_for_download();

    shop.modify_scenario([](portal::Scenario& changed) { changed.pdfs.erase(std::string(kFailingInvoice)); });
    shop.clear_requests();
    if (!choose_menu_entry(screen, wording.redownload_year)) return run;
    expect_shown(wording.year_question);
    screen.send(std::to_string(static_cast<int>(today_.year())));
    screen.send(keys::kEnter);
    expect_shown(wording.redownload_question);
    screen.send(wording.yes);
    screen.send(keys::kEnter);
    wait_for_download();
    run.history_after_redownload = read_file(home.state_file());

    if (!choose_menu_entry(screen, wording.clear_history)) return run;
    expect_shown(wording.clear_question);
    screen.send(wording.yes_in_capitals);
    screen.send(keys::kEnter);
    expect_shown(wording.cleared);
    wait_for_menu();
    screen.send(keys::kEscape);
    EXPECT_EQ(screen.wait_for_exit(), 0);
    run.terminal = screen.terminal_output();
    run.errors = with_home(screen.standard_error(), home);

    // The next start finds the shop gone: the saved details cannot be tried.
    home.stop_portal();
    auto ending = PtyProgram::start(program, environment, {.stderr_is_terminal = false});
    if (!ending) {
      ADD_FAILURE() << "could not start " << program << " again";
      return run;
    }
    run.ending_status = ending->wait_for_exit();
    run.terminal += ending->terminal_output();
    run.ending_errors = with_home(ending->standard_error(), home);

    for (const auto& file : fs::recursive_directory_iterator(home.download_root())) {
      if (file.is_regular_file()) {
        run.invoices[file.path().lexically_relative(home.download_root()).string()] = read_file(file.path());
      }
    }
    run.history = read_file(home.state_file());
    run.log = without_time_stamps(read_files_in(home.log_dir()));
    return run;
  }

  const Date today_ = local_today();
};

TEST_F(Language, AGermanDesktopReadsTheWholeRunInGermanAndTheFilesStayTheSame) {
  ASSERT_TRUE(locale_installed(kGermanLocale)) << kGermanLocaleMissing;
  const Transcript english = run(kEnglish);
  const Transcript german = run(kGerman);
  // A question that fills its row goes on in the next one.
  std::string shown = german.terminal;
  std::erase_if(shown, [](char c) { return c == '\r' || c == '\n'; });

  for (const std::string_view line : {
           "Anmeldung bei Quorvane",
           "? Passwort: › ******",
           "Anmeldung wird geprüft...",
           "? Was möchten Sie tun? › Neue Rechnungen herunterladen",
           // the spinner, and each bar when it is first drawn; one order, in the singular
           "Bestellungen werden abgerufen…",
           "Rechnungslinks werden gesammelt — 0/1 Bestellung\x1b[K",
           "Herunterladen: 0/3",
           "Gefunden: 3  Bestellungen im Cache: 0  Übersprungen: 0  Ausstehend: 3",
           "Gespeichert: 2  Übersprungen: 0  Fehler: 1  Namenswarnungen: 1  Linkwarnungen: 0",
           "(j/N) › Ja",
           "Gespeichert: 3  Übersprungen: 0  Fehler: 0  Namenswarnungen: 1  Linkwarnungen: 0",
       }) {
    EXPECT_NE(shown.find(line), std::string::npos) << "\"" << line << "\" is not shown:\n" << german.terminal;
  }
  const std::string naming_warning = "Rechnung 200-3, Warnung zum Dateinamen: Ersatzdateiname " +
                                     platform::format_iso_date(today_) +
                                     "_invoice-200-3.pdf verwendet, weil die Antwort keinen Dateinamen enthielt.\n";
  const std::string hint = "Weitere Details finden Sie in <home>/data/qvx-invoice-downloader/logs.\n";
  // The download, then the redownload.
  EXPECT_EQ(german.errors,
            naming_warning + "Rechnung 200-2 fehlgeschlagen: Quorvane hat keine PDF-Datei geliefert.\n" + hint +
                naming_warning + hint);
  EXPECT_EQ(german.ending_status, 1);
  EXPECT_EQ(german.ending_errors,
            "Quorvane ist nicht erreichbar, oder die Antwort konnte nicht gelesen werden.\n"
            "Weitere Details finden Sie in <home>/data/qvx-invoice-downloader/logs.\n");

  // What the English run shows, the German one does not: no text was left out.
  for (const std::string_view line :
       {"Quorvane login check", "Checking login...", "Listing orders", "Collecting invoice download links",
        "downloading", "Found:", "Downloaded:", "(y/N)", "Yes"}) {
    EXPECT_NE(english.terminal.find(line), std::string::npos) << line;
    EXPECT_EQ(german.terminal.find(line), std::string::npos) << line;
  }

  // What is kept for support and the files stay English and the same.
  EXPECT_EQ(german.invoices.size(), 3u);
  EXPECT_EQ(german.invoices, english.invoices);
  EXPECT_FALSE(german.history_after_redownload.empty());
  EXPECT_EQ(german.history_after_redownload, english.history_after_redownload);
  EXPECT_EQ(german.history, english.history);
  EXPECT_EQ(german.log, english.log);

  // The same German desktop with a program that has no catalogue beside it
  // reads the English run.
  TempDir elsewhere;
  const fs::path copy = elsewhere.path() / "bin" / "qvx-invoice-downloader";
  fs::create_directories(copy.parent_path());
  fs::copy_file(QVX_PROGRAM_PATH, copy);
  fs::permissions(copy, fs::perms::owner_all);
  Wording english_on_a_german_desktop = kEnglish;
  english_on_a_german_desktop.locale = kGermanLocale;
  const Transcript without_catalogue = run(english_on_a_german_desktop, copy);
  EXPECT_EQ(without_catalogue.screens, english.screens);
  EXPECT_EQ(without_catalogue.errors, english.errors);
  EXPECT_EQ(without_catalogue.ending_errors, english.ending_errors);
  EXPECT_EQ(without_catalogue.invoices, english.invoices);
  EXPECT_EQ(without_catalogue.history_after_redownload, english.history_after_redownload);
  EXPECT_EQ(without_catalogue.log, english.log);
}

}  // namespace
}  // namespace quorvane_downloader::testing
