#include "ui/menu.h"

#include <fmt/format.h>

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

// How the loop goes on after an entry.
enum class Next { ShowMenu, End };

// The session lives until "Log out", which ends the menu, so a download always has one.
VendorClient& session_of(MenuState& state) {
  invariant(state.session.has_value(), "a download command ran without a portal session");
  return *state.session;
}

std::expected<Next, UiError> download_for_year(MenuPrompts& prompts, MenuState& state, DownloadMode mode) {
  auto year = prompts.year(current_local_year());
  if (!year) return std::unexpected(year.error());
  if (!*year) return Next::ShowMenu;
  if (mode == DownloadMode::Redownload) {
    auto confirmed = prompts.confirm_redownload(**year);
    if (!confirmed) return std::unexpected(confirmed.error());
    if (!*confirmed) return Next::ShowMenu;
  }
  download_invoices(**year, session_of(state), state.paths, *state.history, mode);
  return Next::ShowMenu;
}

std::expected<Next, UiError> act(MenuChoice choice, CredentialStore& store, MenuPrompts& prompts,
                                 FolderOpener& opener, MenuState& state) {
  switch (choice) {
    case MenuChoice::DownloadNew:
      download_invoices(std::nullopt, session_of(state), state.paths, *state.history, DownloadMode::NewOnly);
      return Next::ShowMenu;
    case MenuChoice::DownloadYear: return download_for_year(prompts, state, DownloadMode::NewOnly);
    case MenuChoice::RedownloadYear: return download_for_year(prompts, state, DownloadMode::Redownload);
    case MenuChoice::ClearHistory: {
      auto cleared = clear_download_history(prompts, *state.history, state.paths);
      if (!cleared) return std::unexpected(cleared.error());
      return Next::ShowMenu;
    }
    case MenuChoice::OpenFolder:
      if (auto opened = open_download_folder(opener, state.paths); !opened)
        report_folder_failure(opened.error(), kFolderFieldDownloads);
      return Next::ShowMenu;
    case MenuChoice::OpenLogFolder:
      if (auto opened = open_log_folder(opener, state.paths); !opened)
        report_folder_failure(opened.error(), kFolderFieldLogs);
      return Next::ShowMenu;
    case MenuChoice::LogOut:
      if (auto removed = logout(store, state.session); !removed) return std::unexpected(UiError::logout(removed.error()));
      return Next::End;
    case MenuChoice::Exit: return Next::End;
  }
  return Next::End;
}

}  // namespace

std::string_view menu_choice_name(MenuChoice choice) {
  switch (choice) {
    case MenuChoice::DownloadNew: return "DownloadNew";
    case MenuChoice::DownloadYear: return "DownloadYear";
    case MenuChoice::RedownloadYear: return "RedownloadYear";
    case MenuChoice::ClearHistory: return "ClearHistory";
    case MenuChoice::OpenFolder: return "OpenFolder";
    case MenuChoice::OpenLogFolder: return "OpenLogFolder";
    case MenuChoice::LogOut: return "LogOut";
    case MenuChoice::Exit: return "Exit";
  }
  return {};
}

std::string_view menu_choice_text(MenuChoice choice) {
  switch (choice) {
    case MenuChoice::DownloadNew: return "Download new invoices";
    case MenuChoice::DownloadYear: return "Download invoices for a year";
    case MenuChoice::RedownloadYear: return "Redownload invoices for a year";
    case MenuChoice::ClearHistory: return "Clear download history";
    case MenuChoice::OpenFolder: return "Open download folder";
    case MenuChoice::OpenLogFolder: return "Open log folder";
    case MenuChoice::LogOut: return "Log out";
    case MenuChoice::Exit: return "Exit";
  }
  return {};
}

bool menu_choice_needs_history(MenuChoice choice) {
  switch (choice) {
    case MenuChoice::DownloadNew:
    case MenuChoice::DownloadYear:
    case MenuChoice::RedownloadYear:
    case MenuChoice::ClearHistory: return true;
    case MenuChoice::OpenFolder:
    case MenuChoice::OpenLogFolder:
    case MenuChoice::LogOut:
    case MenuChoice::Exit: return false;
  }
  return false;
}


std::expected<void, UiError> run_menu(CredentialStore& store, MenuPrompts& prompts, FolderOpener& opener,
                                      MenuState& state) {
  for (;;) {
    auto chosen = prompts.choice();
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen) return {};
    MenuChoice choice = **chosen;
    logging::info(logging::kTargetUi, kMenuActionEvent, {logging::Field::symbol(kChoiceField, menu_choice_name(choice))});
    if (menu_choice_needs_history(choice) && !state.history) {
      print_error_line(kHistoryUnavailableRefusal);
      continue;
    }
    auto next = act(choice, store, prompts, opener, state);
    if (!next) return std::unexpected(next.error());
    if (*next == Next::End) return {};
  }
}

std::int32_t current_local_year() { return static_cast<int>(platform::local_today().year()); }

}  // namespace quorvane_downloader::ui
