#pragma once

// The main menu: its table of entries, and the loop that shows it and runs the
// chosen entry's handler. A new command is one row of the table and one handler.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "credentials.h"
#include "paths.h"
#include "platform/translation.h"
#include "state.h"
#include "ui/error.h"
#include "ui/folder_opener.h"
#include "ui/menu_prompts.h"
#include "portal/client.h"

namespace quorvane_downloader::ui {

inline constexpr std::string_view kMenuQuestion = platform::translatable("What would you like to do?");
inline constexpr std::string_view kHistoryUnavailableRefusal = platform::translatable(
    "This action is unavailable because the download history could not be loaded. The existing history will not "
    "be overwritten.");

// What the menu holds while it runs and lends to each command. The session is
// present until "Log out"; the history is absent for the whole run when it
// could not be loaded.
struct MenuState {
  std::optional<VendorClient> session;
  AppPaths paths;
  std::optional<DownloadState> history;
};

// What a handler is given: the menu's state and the parts it asks and acts through.
struct MenuContext {
  CredentialStore& store;
  MenuPrompts& prompts;
  FolderOpener& opener;
  MenuState& state;
};

// How the menu goes on after an entry ran.
enum class AfterEntry { ShowMenu, EndMenu };

// Runs an entry. An error ends the menu with it.
using MenuHandler = std::expected<AfterEntry, UiError> (*)(MenuContext& menu);

struct MenuEntry {
  MenuChoice choice;
  std::string_view name;  // what the log records
  std::string_view text;  // what the list shows, in English (looked up where it is shown)
  // Refused, before its handler runs, while the history is unavailable.
  bool needs_history;
  MenuHandler run;
};

// The table, in the order the menu lists it.
std::span<const MenuEntry> menu_entries();
const MenuEntry& menu_entry(MenuChoice choice);

// Shows the menu until the user leaves it; returns the error that ended it.
std::expected<void, UiError> run_menu(CredentialStore& store, MenuPrompts& prompts, FolderOpener& opener,
                                      MenuState& state);

// The local year, the largest a year prompt accepts.
std::int32_t current_local_year();

}  // namespace quorvane_downloader::ui
