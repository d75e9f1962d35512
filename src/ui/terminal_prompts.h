/*
 * Asks the menu's and the login's questions through one terminal, so a single object serves
 * run_menu as MenuPrompts and the login as LoginPrompts. The menu's questions turn Esc into
 * nothing or no, while the login's pass every prompt failure on as an error. The question texts
 * are kept in English and translated at the moment of asking.
 */
#pragma once

#include "platform/terminal.h"
#include "platform/translation.h"
#include "ui/login.h"
#include "ui/menu.h"

namespace quorvane_downloader::ui {

inline constexpr std::string_view kYearQuestion = platform::translatable("Calendar year:");
// The year is filled in by name after translation, so a translated text must keep the {year}
// placeholder.
inline constexpr std::string_view kConfirmRedownloadQuestion = platform::translatable(
    "Download all {year} invoices again? Existing PDFs are replaced only after a successful download and "
    "validation.");
inline constexpr std::string_view kConfirmClearHistoryQuestion = platform::translatable(
    "Clear all download history? PDFs are left untouched, and normal downloads will not overwrite those existing "
    "files.");

// The menu's and the login's questions on the terminal.
class TerminalPrompts : public MenuPrompts, public LoginPrompts {
 public:
  TerminalPrompts() : terminal_(platform::Terminal::standard()) {}
  explicit TerminalPrompts(platform::Terminal terminal) : terminal_(terminal) {}

  std::expected<std::optional<MenuChoice>, UiError> choice() override;
  std::expected<std::optional<std::int32_t>, UiError> year(std::int32_t max_year) override;
  std::expected<bool, UiError> confirm_redownload(std::int32_t year) override;
  std::expected<bool, UiError> confirm_clear_history() override;

  std::expected<Credentials, LoginCheckError> credentials() override;
  std::expected<bool, LoginCheckError> replace_rejected() override;
  std::expected<bool, LoginCheckError> confirm_session_only() override;

 private:
  platform::Terminal terminal_;
};

}  // namespace quorvane_downloader::ui
