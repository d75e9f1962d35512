#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>

#include "credentials.h"
#include "paths.h"
#include "state.h"
#include "vendor.h"

namespace quorvane_downloader::ui {

class FolderOpener;

enum class MenuChoice {
  DownloadNew,
  DownloadYear,
  RedownloadYear,
  ClearHistory,
  OpenFolder,
  OpenLogFolder,
  LogOut,
  Exit,
};

// The entries in the order the menu lists them.
inline constexpr std::array<MenuChoice, 8> kMenuChoices = {
    MenuChoice::DownloadNew,   MenuChoice::DownloadYear,  MenuChoice::RedownloadYear, MenuChoice::ClearHistory,
    MenuChoice::OpenFolder,    MenuChoice::OpenLogFolder, MenuChoice::LogOut,         MenuChoice::Exit,
};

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
inline constexpr std::string_view kLogHint = "More details are available in {}.";

// What ends the menu, or what a local command reports.
class MenuError {
 public:
  enum class Kind {
    Interrupted,
    Prompt,
    Paths,
    CreateDownloadFolder,
    OpenDownloadFolder,
    CreateLogFolder,
    OpenLogFolder,
    Logout,
  };

  static MenuError interrupted() { return MenuError(Kind::Interrupted); }
  static MenuError prompt() { return MenuError(Kind::Prompt); }
  static MenuError paths(PathError error) {
    MenuError e(Kind::Paths);
    e.path_error_ = error;
    return e;
  }
  // One of the four folder kinds, with the operating-system error behind it (never shown).
  static MenuError folder(Kind kind, std::error_code io_error);
  static MenuError logout(CredentialDeleteError error) {
    MenuError e(Kind::Logout);
    e.delete_error_ = error;
    return e;
  }

  Kind kind() const { return kind_; }
  std::error_code io_error() const { return io_error_; }
  const std::optional<PathError>& path_error() const { return path_error_; }
  // The sentence the user sees.
  std::string_view message() const;

 private:
  explicit MenuError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::error_code io_error_;
  std::optional<PathError> path_error_;
  std::optional<CredentialDeleteError> delete_error_;
};

// The menu's questions. Esc gives nothing (or no), Ctrl-C MenuError::Interrupted,
// any other terminal failure MenuError::Prompt.
class MenuPrompts {
 public:
  virtual ~MenuPrompts() = default;
  virtual std::expected<std::optional<MenuChoice>, MenuError> choice() = 0;
  // A calendar year from 1 through `max_year`.
  virtual std::expected<std::optional<std::int32_t>, MenuError> year(std::int32_t max_year) = 0;
  virtual std::expected<bool, MenuError> confirm_redownload(std::int32_t year) = 0;
  virtual std::expected<bool, MenuError> confirm_clear_history() = 0;
};

// What the menu holds while it runs and lends to each command. The session is
// present until "Log out"; the history is absent for the whole run when it
// could not be loaded.
struct MenuState {
  std::optional<VendorClient> session;
  AppPaths paths;
  std::optional<DownloadState> history;
};

// Shows the menu until the user leaves it; returns the error that ended it.
std::expected<void, MenuError> run_menu(CredentialStore& store, MenuPrompts& prompts, FolderOpener& opener,
                                        MenuState& state);

// The local year, the largest a year prompt accepts.
std::int32_t current_local_year();

// Prints where the log is, when there is a healthy log folder; nothing otherwise.
void print_log_hint();

}  // namespace quorvane_downloader::ui
