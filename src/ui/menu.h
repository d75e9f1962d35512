#pragma once

// The main menu: its table of entries, which the list, the gating and the
// dispatch all read, and the loop that shows it and runs the chosen entry's
// handler. A new command is its name in MenuChoice (ui/menu_prompts.h), in the
// table's order, a row of the table in menu.cpp, its handler there, and its
// line in the manual page.

#include <cstddef>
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

// Where the list shows an entry: on the page it shows at once, or below it,
// reached by scrolling or by typing to filter. Those shown at once come first.
enum class Shown { AtOnce, AfterScrolling };

// Runs an entry. An error ends the menu with it.
using MenuHandler = std::expected<AfterEntry, UiError> (*)(MenuContext& menu);

struct MenuEntry {
  MenuChoice choice;
  std::string_view name;  // what the log records
  std::string_view text;  // what the list shows, in English (looked up where it is shown)
  // Refused, before its handler runs, while the history is unavailable.
  bool needs_history;
  Shown shown;
  MenuHandler run;
};

// The table, in the order the menu lists it.
std::span<const MenuEntry> menu_entries();
const MenuEntry& menu_entry(MenuChoice choice);
// How many rows the list shows at once: the entries shown at once.
std::size_t menu_rows_shown_at_once();

// Shows the menu until the user leaves it; returns the error that ended it.
std::expected<void, UiError> run_menu(CredentialStore& store, MenuPrompts& prompts, FolderOpener& opener,
                                      MenuState& state);

// The local year, the largest a year prompt accepts.
std::int32_t current_local_year();

}  // namespace quorvane_downloader::ui
