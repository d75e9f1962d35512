// The manual page, its German translation, and the README's Use section that
// retells it for the person who installed the program, are written by hand;
// these checks hold their menu entries, folders, file names, keyring item and
// exit statuses to what the program really uses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "credentials.h"
#include "logging.h"
#include "logging_internal.h"
#include "paths.h"
#include "state.h"
#include "temp_dir.h"
#include "ui/app.h"
#include "ui/menu.h"
#include "platform/translation.h"
#include "process_settings.h"
#include "scoped_language.h"

namespace quorvane_downloader {
namespace {

using testing::ScopedEnvironment;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using quorvane_downloader::testing::TempDir;

std::string source_of(const fs::path& relative) {
  std::ifstream file(fs::path(QVX_SOURCE_DIR) / relative, std::ios::binary);
  EXPECT_TRUE(file) << relative << " is missing";
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string page_source() { return source_of("doc/qvx-invoice-downloader.1.scd"); }

// `source` with scdoc's escaped underscores made plain and every run of white
// space made one space, so that a phrase may wrap in the source.
std::string flowing(const std::string& source) {
  std::string text = std::regex_replace(source, std::regex(R"(\\_)"), "_");
  return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

std::string page_text() { return flowing(page_source()); }

// One section of a document's source, from its heading to the next heading
// of the same level (`marker` is "# " or "## ").
std::string section_of(const std::string& source, const std::string& marker, const std::string& heading) {
  std::istringstream lines(source);
  std::string line;
  std::string body;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (line.starts_with(marker)) inside = line == marker + heading;
    if (inside) body += line + '\n';
  }
  return body;
}

std::string section(const std::string& heading) { return section_of(page_source(), "# ", heading); }

std::string readme_use_text() { return flowing(section_of(source_of("README.md"), "## ", "Use")); }

// The terms a section of a page's source lists, each a line of its own in
// bold: its menu entries, its exit statuses.
std::vector<std::string> listed_terms(const std::string& source, const std::string& heading) {
  const std::string body = section_of(source, "# ", heading);
  std::vector<std::string> terms;
  const std::regex term(R"(^\*([^*]+)\*$)", std::regex::multiline);
  for (auto it = std::sregex_iterator(body.begin(), body.end(), term); it != std::sregex_iterator(); ++it) {
    terms.push_back((*it)[1]);
  }
  return terms;
}

std::vector<std::string> listed_terms(const std::string& heading) { return listed_terms(page_source(), heading); }

std::string with_home_as_tilde(const fs::path& path, const fs::path& home) {
  return "~/" + path.lexically_relative(home).generic_string();
}

Invoice invoice(std::string id, int y, unsigned m, unsigned d) {
  auto url = platform::Url::parse("https://portal.example/auftrag_rechnung.htm?j=" + id);
  EXPECT_TRUE(url.has_value());
  return Invoice{std::move(id), *url, Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}};
}

// A user with a Downloads folder and no XDG variables set, for as long as it lives.
struct DefaultUser {
  DefaultUser() {
    environment.set("HOME", home.path().string());
    environment.unset("XDG_DATA_HOME");
    environment.unset("XDG_CONFIG_HOME");
    fs::create_directories(home.path() / ".config");
    std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  }
  TempDir home;
  ScopedEnvironment environment;
};

// Fails the calling test unless `text` names the folders and files the
// program uses for `user`, as it resolves them.
void expect_names_the_folders_and_files(const std::string& text, const DefaultUser& user) {
  const auto paths = AppPaths::discover();
  ASSERT_TRUE(paths.has_value());
  const fs::path& home = user.home.path();
  EXPECT_THAT(text, HasSubstr(with_home_as_tilde(paths->download_dir, home) + "/"));
  EXPECT_THAT(text, HasSubstr(with_home_as_tilde(paths->data_dir, home) + "/"));
  EXPECT_THAT(text, HasSubstr(with_home_as_tilde(paths->data_dir / kStateFileName, home)));
  EXPECT_THAT(text, HasSubstr(with_home_as_tilde(paths->log_dir(), home) + "/"));
  // The user-dirs file is read from ~/.config/ when XDG_CONFIG_HOME is unset.
  EXPECT_THAT(text, HasSubstr("~/.config/"));

  std::string log_file = logging::log_file_name(std::chrono::year{2025} / 3 / 1);
  log_file.replace(log_file.find("2025-03-01"), 10, "YYYY-MM-DD");
  EXPECT_THAT(text, HasSubstr(log_file));
}

TEST(ManualPage, NamesTheFoldersAndFilesTheProgramUses) {
  DefaultUser user;
  const std::string page = page_text();
  expect_names_the_folders_and_files(page, user);

  user.environment.set("XDG_DATA_HOME", "/data-home");
  const auto moved = AppPaths::discover();
  ASSERT_TRUE(moved.has_value());
  EXPECT_THAT(page, HasSubstr("$XDG_DATA_HOME/" + moved->data_dir.lexically_relative("/data-home").string() + "/"));
}

TEST(ManualPage, InvoiceFileExamplesAreTheNamesTheProgramGives) {
  const std::string page = page_text();
  const auto numbered = AppPaths::numbered_invoice_relative_path(invoice("r-1", 2024, 3, 5), "12345-678");
  ASSERT_TRUE(numbered.has_value());
  EXPECT_THAT(page, HasSubstr(numbered->generic_string()));
  EXPECT_THAT(page, HasSubstr("the identifier AB_1 of the same order"));
  const auto fallback = AppPaths::fallback_invoice_relative_path(invoice("AB_1", 2024, 3, 5));
  ASSERT_TRUE(fallback.has_value());
  EXPECT_THAT(page, HasSubstr(fallback->generic_string()));
}

TEST(ManualPage, NamesTheKeyringItemTheProgramKeeps) {
  const std::string page = page_text();
  const std::string service(kCredentialService);
  const std::string account(kCredentialAccount);
  EXPECT_THAT(page, HasSubstr("service \"" + service + "\" and account \"" + account + "\""));
  EXPECT_THAT(page, HasSubstr("secret-tool clear service " + service + " account " + account));
}

// Each entry's heading, in the menu's order, and no other: an entry renamed,
// added or moved shows here.
TEST(ManualPage, MenuSectionListsExactlyTheMenusEntries) {
  std::vector<std::string> entries;
  for (const ui::MenuEntry& entry : ui::menu_entries()) entries.emplace_back(entry.text);
  EXPECT_EQ(listed_terms("MENU"), entries);
}

// Exactly the statuses the program can end with: its two own and a crash's abort.
TEST(ManualPage, ExitStatusesAreThoseTheProgramEndsWith) {
  std::set<int> listed;
  for (const std::string& status : listed_terms("EXIT STATUS")) listed.insert(std::stoi(status));

  const logging::LoggingGuard no_logging(nullptr);
  const int normal_end = ui::exit_status(no_logging, std::nullopt);
  const int failure = ui::exit_status(no_logging, ui::ProgramFailure{ui::kOperationLogin, std::nullopt, "A failure."});
  // A shell reports a process ended by a signal as 128 plus the signal's number.
  const int crash = 128 + SIGABRT;
  EXPECT_EQ(listed, (std::set<int>{normal_end, failure, crash}));
  EXPECT_THAT(section("EXIT STATUS"), HasSubstr("SIGABRT"));
}

// The German page tells the same as the English one, its menu as a German
// desktop shows it.
TEST(ManualPage, TheGermanPageNamesWhatTheEnglishOneNames) {
  ASSERT_TRUE(testing::locale_installed(testing::kGermanLocale)) << testing::kGermanLocaleMissing;
  const std::string source = source_of("doc/qvx-invoice-downloader.de.1.scd");
  {
    testing::ScopedMessageLanguage german(testing::kGermanDesktop);
    std::vector<std::string> entries;
    for (const ui::MenuEntry& entry : ui::menu_entries()) entries.emplace_back(platform::tr(entry.text));
    EXPECT_EQ(listed_terms(source, "MENÜ"), entries);
  }
  EXPECT_EQ(listed_terms(source, "EXIT-STATUS"), listed_terms("EXIT STATUS"));
  DefaultUser user;
  const std::string text = flowing(source);
  expect_names_the_folders_and_files(text, user);
  EXPECT_THAT(text, HasSubstr("secret-tool clear service " + std::string(kCredentialService) + " account " +
                              std::string(kCredentialAccount)));
}

TEST(Readme, UseSectionNamesTheFoldersAndFilesTheProgramUses) {
  DefaultUser user;
  const std::string use = readme_use_text();
  ASSERT_FALSE(use.empty()) << "README.md has no Use section";
  expect_names_the_folders_and_files(use, user);
  const auto numbered = AppPaths::numbered_invoice_relative_path(invoice("r-1", 2024, 3, 5), "12345-678");
  ASSERT_TRUE(numbered.has_value());
  EXPECT_THAT(use, HasSubstr("~/Downloads/Quorvane/" + numbered->generic_string()));
}

// The Use section sets the menu's entries in bold, and nothing else: each is
// spelled as the menu shows it, and the two that start over are named.
TEST(Readme, UseSectionNamesMenuEntriesAsTheMenuShowsThem) {
  const std::string use = readme_use_text();
  std::set<std::string> entries;
  for (const ui::MenuEntry& entry : ui::menu_entries()) entries.emplace(entry.text);
  std::set<std::string> named;
  const std::regex bold(R"(\*\*([^*]+)\*\*)");
  for (auto it = std::sregex_iterator(use.begin(), use.end(), bold); it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(entries.contains((*it)[1])) << "\"" << (*it)[1] << "\" is not an entry of the menu";
    named.insert((*it)[1]);
  }
  EXPECT_TRUE(named.contains(std::string(ui::menu_entry(ui::MenuChoice::ClearHistory).text)));
  EXPECT_TRUE(named.contains(std::string(ui::menu_entry(ui::MenuChoice::LogOut).text)));
}

}  // namespace
}  // namespace quorvane_downloader
