/*
 * Runs the main menu from a table in which each row holds a choice, its log name, its label and
 * the function that carries it out. run_menu asks for a choice, looks up its row, checks whether
 * the row needs the download history, and calls the function. The function's result steers the
 * loop: show the menu again, end it normally, or end it with an error. The entries share the
 * session, the history and the paths in MenuState, and compile-time checks keep the table in the
 * order the lookup and the list rely on.
 */
#include "ui/menu.h"

#include <array>

#include "platform/date.h"
#include "platform/invariant.h"
#include "logging.h"
#include "ui/commands.h"
#include "ui/downloads.h"
#include "ui/output.h"

namespace quorvane_downloader::ui {

namespace {

constexpr std::string_view kMenuActionEvent = "menu action selected";
constexpr std::string_view kChoiceField = "choice";

using Outcome = std::expected<AfterEntry, UiError>;
using platform::translatable;

// The session lives until "Log out", which ends the menu, so a download always has one.
VendorClient& session_of(MenuState& state) {
  invariant(state.session.has_value(), "a download command ran without a portal session");
  return *state.session;
}

Outcome download(MenuContext& menu, std::optional<std::int32_t> year, DownloadMode mode) {
  // The history is dereferenced without a check here; run_menu has already refused rows marked as
  // needing it when there is none.
  download_invoices(year, session_of(menu.state), menu.state.paths, *menu.state.history, mode);
  return AfterEntry::ShowMenu;
}

Outcome download_for_year(MenuContext& menu, DownloadMode mode) {
  auto year = menu.prompts.year(current_local_year());
  // The answer has two layers: an error ends the menu, while a valid but empty answer returns to
  // it without downloading.
  if (!year) return std::unexpected(year.error());
  if (!*year) return AfterEntry::ShowMenu;
  // Fetching a year again needs a confirmation, and a "no" goes back to the menu; the new-only
  // mode starts right away.
  if (mode == DownloadMode::Redownload) {
    auto confirmed = menu.prompts.confirm_redownload(**year);
    if (!confirmed) return std::unexpected(confirmed.error());
    if (!*confirmed) return AfterEntry::ShowMenu;
  }
  return download(menu, **year, mode);
}

Outcome download_new(MenuContext& menu) { return download(menu, std::nullopt, DownloadMode::NewOnly); }
Outcome download_year(MenuContext& menu) { return download_for_year(menu, DownloadMode::NewOnly); }
Outcome redownload_year(MenuContext& menu) { return download_for_year(menu, DownloadMode::Redownload); }

Outcome clear_history(MenuContext& menu) {
  auto cleared = clear_download_history(menu.prompts, *menu.state.history, menu.state.paths);
  // An error here ends the whole menu; whatever else the call returns, the menu is shown again.
  if (!cleared) return std::unexpected(cleared.error());
  return AfterEntry::ShowMenu;
}

Outcome open_folder(MenuContext& menu) {
  // A folder that cannot be opened is reported and the menu goes on, unlike the prompt errors
  // above, which end it.
  if (auto opened = open_download_folder(menu.opener, menu.state.paths); !opened) {
    report_folder_failure(opened.error(), kFolderFieldDownloads);
  }
  return AfterEntry::ShowMenu;
}

Outcome open_logs(MenuContext& menu) {
  if (auto opened = open_log_folder(menu.opener, menu.state.paths); !opened) {
    report_folder_failure(opened.error(), kFolderFieldLogs);
  }
  return AfterEntry::ShowMenu;
}

Outcome log_out(MenuContext& menu) {
  // The menu ends whether or not the logout succeeds; a failure ends it with an error, so no later
  // entry can run in a half-finished logout.
  if (auto removed = logout(menu.store, menu.state.session); !removed) {
    return std::unexpected(UiError::logout(removed.error()));
  }
  return AfterEntry::EndMenu;
}

Outcome exit_menu(MenuContext& /*menu*/) { return AfterEntry::EndMenu; }

// The true or false in a row says whether it needs the history. The first four rows do, since
// their functions dereference menu.state.history; a new row that does the same has to say true, or
// it would run without one.
constexpr auto kEntries = std::to_array<MenuEntry>({
    {MenuChoice::DownloadNew, "DownloadNew", translatable("Download new invoices"), true, Shown::AtOnce, download_new},
    {MenuChoice::DownloadYear, "DownloadYear", translatable("Download invoices for a year"), true, Shown::AtOnce,
     download_year},
    {MenuChoice::RedownloadYear, "RedownloadYear", translatable("Redownload invoices for a year"), true, Shown::AtOnce,
     redownload_year},
    {MenuChoice::ClearHistory, "ClearHistory", translatable("Clear download history"), true, Shown::AtOnce,
     clear_history},
    {MenuChoice::OpenFolder, "OpenFolder", translatable("Open download folder"), false, Shown::AtOnce, open_folder},
    {MenuChoice::OpenLogFolder, "OpenLogFolder", translatable("Open log folder"), false, Shown::AtOnce, open_logs},
    {MenuChoice::LogOut, "LogOut", translatable("Log out"), false, Shown::AtOnce, log_out},
    {MenuChoice::Exit, "Exit", translatable("Exit"), false, Shown::AfterScrolling, exit_menu},
});

// A row's place is its choice's value, so finding a choice's row is an index.
constexpr bool rows_follow_the_choices() {
  for (std::size_t index = 0; index < kEntries.size(); ++index) {
    // If the rows for OpenFolder and OpenLogFolder changed places, OpenLogFolder, whose value is
    // 5, would stand at index 4, and the build would stop.
    if (static_cast<std::size_t>(kEntries[index].choice) != index) return false;
  }
  return true;
}
static_assert(rows_follow_the_choices(), "the menu's rows must be in the order of MenuChoice");

// The list shows a page from the top, so the rows on it must come first.
constexpr std::size_t rows_shown_at_once() {
  // Counts up to the first row that is not shown at once. With the present table that is Exit at
  // index 7, so the result is 7.
  std::size_t count = 0;
  while (count < kEntries.size() && kEntries[count].shown == Shown::AtOnce) ++count;
  return count;
}
constexpr bool rows_shown_at_once_come_first() {
  // Starts where the count stopped, so any AtOnce row found from here on stands below a row that
  // needs scrolling.
  for (std::size_t index = rows_shown_at_once(); index < kEntries.size(); ++index) {
    if (kEntries[index].shown == Shown::AtOnce) return false;
  }
  return true;
}
static_assert(rows_shown_at_once_come_first(), "the menu's rows shown at once must come before those below them");

}  // namespace

// The table is a constant with static storage, so the span stays valid for the whole run.
std::span<const MenuEntry> menu_entries() { return kEntries; }

std::size_t menu_rows_shown_at_once() { return rows_shown_at_once(); }

const MenuEntry& menu_entry(MenuChoice choice) {
  const auto index = static_cast<std::size_t>(choice);
  // The compile-time check looks at the rows that exist; a choice added to the enum without a row
  // is caught here, before the index goes past the end.
  invariant(index < kEntries.size(), "a menu choice without a row in the menu's table");
  return kEntries[index];
}

std::expected<void, UiError> run_menu(CredentialStore& store, MenuPrompts& prompts, FolderOpener& opener,
                                      MenuState& state) {
  MenuContext menu{store, prompts, opener, state};
  for (;;) {
    auto chosen = prompts.choice();
    if (!chosen) return std::unexpected(chosen.error());
    // No choice and no error is a normal end, the same result as Exit.
    if (!*chosen) return {};
    const MenuEntry& entry = menu_entry(**chosen);
    // Logged before the history check, so a refused choice is recorded too.
    logging::info(logging::kTargetUi, kMenuActionEvent, {logging::Field::symbol(kChoiceField, entry.name)});
    // The refusal does not end the menu; the loop asks again, and the entries that need no history
    // still work.
    if (entry.needs_history && !state.history) {
      print_error_line(platform::tr(kHistoryUnavailableRefusal));
      continue;
    }
    auto after = entry.run(menu);
    if (!after) return std::unexpected(after.error());
    // ShowMenu falls through to the next round of the loop.
    if (*after == AfterEntry::EndMenu) return {};
  }
}

// The date is read on each call, so a menu left open over New Year offers the new year.
std::int32_t current_local_year() { return static_cast<int>(platform::local_today().year()); }

}  // namespace quorvane_downloader::ui
