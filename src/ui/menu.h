#pragma once

// The main menu: its entries, its questions and the loop that runs the chosen command.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "credentials.h"
#include "paths.h"
#include "state.h"
#include "ui/error.h"
#include "ui/folder_opener.h"
#include "ui/menu_prompts.h"
#include "portal/client.h"

namespace quorvane_downloader::ui {

// The name the log records for an entry.
std::string_view menu_choice_name(MenuChoice choice);
// The text the menu list shows for an entry.
std::string_view menu_choice_text(MenuChoice choice);
// Whether the entry reads or writes the download history.
bool menu_choice_needs_history(MenuChoice choice);

inline constexpr std::string_view kMenuQuestion = "What would you like to do?";
inline constexpr std::size_t kMenuVisibleRows = 7;
inline constexpr std::string_view kHistoryUnavailableRefusal =
    "This action is unavailable because the download history could not be loaded. The existing history will not "
    "be overwritten.";

// What the menu holds while it runs and lends to each command. The session is
// present until "Log out"; the history is absent for the whole run when it
// could not be loaded.
struct MenuState {
  std::optional<VendorClient> session;
  AppPaths paths;
  std::optional<DownloadState> history;
};

// Shows the menu until the user leaves it; returns the error that ended it.
std::expected<void, UiError> run_menu(CredentialStore& store, MenuPrompts& prompts, FolderOpener& opener,
                                      MenuState& state);

// The local year, the largest a year prompt accepts.
std::int32_t current_local_year();

}  // namespace quorvane_downloader::ui
