// The manual page is written by hand; these checks hold its folders, file
// names, keyring item and exit statuses to what the program really uses.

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

#include "credentials.h"
#include "logging.h"
#include "logging_internal.h"
#include "paths.h"
#include "state.h"
#include "temp_dir.h"
#include "ui/app.h"
#include "process_settings.h"

namespace quorvane_downloader {
namespace {

using testing::ScopedEnvironment;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using quorvane_downloader::testing::TempDir;

std::string page_source() {
  std::ifstream file(fs::path(QVX_SOURCE_DIR) / "doc" / "qvx-invoice-downloader.1.scd", std::ios::binary);
  EXPECT_TRUE(file) << "the manual page source is missing";
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The page's source with scdoc's escaped underscores made plain and every run
// of white space made one space, so that a phrase may wrap in the source.
std::string page_text() {
  std::string text = std::regex_replace(page_source(), std::regex(R"(\\_)"), "_");
  return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

// One section of the page's source, from its heading to the next.
std::string section(const std::string& heading) {
  std::istringstream source(page_source());
  std::string line;
  std::string body;
  bool inside = false;
  while (std::getline(source, line)) {
    if (line.starts_with("# ")) inside = line == "# " + heading;
    if (inside) body += line + '\n';
  }
  return body;
}

std::string with_home_as_tilde(const fs::path& path, const fs::path& home) {
  return "~/" + path.lexically_relative(home).generic_string();
}

Invoice invoice(std::string id, int y, unsigned m, unsigned d) {
  auto url = platform::Url::parse("https://portal.example/auftrag_rechnung.htm?j=" + id);
  EXPECT_TRUE(url.has_value());
  return Invoice{std::move(id), *url, Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}};
}

// The folders of a user with no XDG variables set, as the program resolves them.
TEST(ManualPage, NamesTheFoldersAndFilesTheProgramUses) {
  TempDir home;
  ScopedEnvironment environment;
  environment.set("HOME", home.path().string());
  environment.unset("XDG_DATA_HOME");
  environment.unset("XDG_CONFIG_HOME");
  fs::create_directories(home.path() / ".config");
  std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  const auto paths = AppPaths::discover();
  ASSERT_TRUE(paths.has_value());
  const std::string page = page_text();

  EXPECT_THAT(page, HasSubstr(with_home_as_tilde(paths->download_dir, home.path()) + "/"));
  EXPECT_THAT(page, HasSubstr(with_home_as_tilde(paths->data_dir, home.path()) + "/"));
  EXPECT_THAT(page, HasSubstr(with_home_as_tilde(paths->data_dir / kStateFileName, home.path())));
  EXPECT_THAT(page, HasSubstr(with_home_as_tilde(paths->log_dir(), home.path()) + "/"));
  // The user-dirs file is read from ~/.config/ when XDG_CONFIG_HOME is unset.
  EXPECT_THAT(page, HasSubstr("~/.config/"));

  std::string log_file = logging::log_file_name(std::chrono::year{2025} / 3 / 1);
  log_file.replace(log_file.find("2025-03-01"), 10, "YYYY-MM-DD");
  EXPECT_THAT(page, HasSubstr(log_file));

  environment.set("XDG_DATA_HOME", "/data-home");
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

// Exactly the statuses the program can end with: its two own and a crash's abort.
TEST(ManualPage, ExitStatusesAreThoseTheProgramEndsWith) {
  const std::string exit_section = section("EXIT STATUS");
  std::set<int> listed;
  const std::regex entry(R"(^\*([0-9]+)\*$)", std::regex::multiline);
  for (auto it = std::sregex_iterator(exit_section.begin(), exit_section.end(), entry); it != std::sregex_iterator();
       ++it) {
    listed.insert(std::stoi((*it)[1]));
  }

  const logging::LoggingGuard no_logging(nullptr);
  const int normal_end = ui::exit_status(no_logging, std::nullopt);
  const int failure = ui::exit_status(no_logging, ui::ProgramFailure{ui::kOperationLogin, std::nullopt, "A failure."});
  // A shell reports a process ended by a signal as 128 plus the signal's number.
  const int crash = 128 + SIGABRT;
  EXPECT_EQ(listed, (std::set<int>{normal_end, failure, crash}));
  EXPECT_THAT(exit_section, HasSubstr("SIGABRT"));
}

}  // namespace
}  // namespace quorvane_downloader
