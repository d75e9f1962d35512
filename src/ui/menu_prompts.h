#pragma once

// The main menu's entries and its questions: what the menu asks through, and
// what its commands ask through too.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "ui/error.h"

namespace quorvane_downloader::ui {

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

// The menu's questions. Esc gives nothing (or no), Ctrl-C UiError::Interrupted,
// any other terminal failure UiError::Prompt.
class MenuPrompts {
 public:
  virtual ~MenuPrompts() = default;
  virtual std::expected<std::optional<MenuChoice>, UiError> choice() = 0;
  // A calendar year from 1 through `max_year`.
  virtual std::expected<std::optional<std::int32_t>, UiError> year(std::int32_t max_year) = 0;
  virtual std::expected<bool, UiError> confirm_redownload(std::int32_t year) = 0;
  virtual std::expected<bool, UiError> confirm_clear_history() = 0;
};

}  // namespace quorvane_downloader::ui
