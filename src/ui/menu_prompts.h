#pragma once

// The main menu's entries and its questions: what the menu asks through, and
// what its commands ask through too.

#include <cstdint>
#include <expected>
#include <optional>

#include "ui/error.h"

namespace quorvane_downloader::ui {

// The main menu's entries, in the order the menu lists them. What each shows,
// whether it needs the history and what it runs is its row in the menu's table
// (ui/menu.cpp), which must follow this order.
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
