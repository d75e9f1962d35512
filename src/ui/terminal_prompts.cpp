// The menu's and the login's questions, asked on the terminal.

#include "ui/terminal_prompts.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "platform/invariant.h"
#include "ui/downloads.h"

namespace quorvane_downloader::ui {

namespace {

using platform::PromptFailure;

// Ctrl-C and a broken terminal end the menu; Esc is the caller's to interpret.
UiError menu_error(PromptFailure failure) {
  // The callers in this file take Cancelled out before they get here, so its case only completes
  // the switch. If one did pass it on, Esc would end the menu as a prompt failure.
  switch (failure) {
    case PromptFailure::Interrupted: return UiError::interrupted();
    case PromptFailure::Cancelled:
    case PromptFailure::Failed: return UiError::prompt();
  }
  panic("unknown prompt failure");
}

std::expected<bool, UiError> confirmation(const platform::Terminal& terminal, std::string_view question) {
  // No is the default because both questions asked through here, downloading a year again and
  // clearing the history, change what is already kept. Esc counts as the same no, so a caller sees
  // an error only for Ctrl-C or a broken terminal.
  auto answer = terminal.confirm(question, false);
  if (answer) return *answer;
  if (answer.error() == PromptFailure::Cancelled) return false;
  return std::unexpected(menu_error(answer.error()));
}

}  // namespace

std::expected<std::optional<MenuChoice>, UiError> TerminalPrompts::choice() {
  const std::span<const MenuEntry> table = menu_entries();
  std::vector<std::string> entries;
  // Row i of the list is row i of the table. The lookup by *chosen below depends on that, so an
  // entry must not be left out or moved here.
  for (const MenuEntry& entry : table) entries.emplace_back(platform::tr(entry.text));
  auto chosen = terminal_.select(platform::tr(kMenuQuestion), entries, menu_rows_shown_at_once());
  if (chosen) {
    invariant(*chosen < table.size(), "the menu list chose beyond its entries");
    return table[*chosen].choice;
  }
  if (chosen.error() == PromptFailure::Cancelled) return std::nullopt;
  return std::unexpected(menu_error(chosen.error()));
}

std::expected<std::optional<std::int32_t>, UiError> TerminalPrompts::year(std::int32_t max_year) {
  // Returning nothing accepts the text, and returning a message refuses it with that message.
  platform::TextValidator validator = [max_year](std::string_view text) -> std::optional<std::string> {
    auto parsed = parse_year(text, max_year);
    if (parsed) return std::nullopt;
    return parsed.error();
  };
  auto text = terminal_.text(platform::tr(kYearQuestion), validator);
  if (!text) {
    if (text.error() == PromptFailure::Cancelled) return std::nullopt;
    return std::unexpected(menu_error(text.error()));
  }
  // The prompt hands back text, so it is parsed once more for its number. The same max_year is
  // used as in the validator, which is why a failure here can only be a programming error.
  auto parsed = parse_year(*text, max_year);
  invariant(parsed.has_value(), "the year prompt accepted a text that is not a year");
  return *parsed;
}

std::expected<bool, UiError> TerminalPrompts::confirm_redownload(std::int32_t year) {
  return confirmation(terminal_,
                      fmt::format(fmt::runtime(platform::tr(kConfirmRedownloadQuestion)), fmt::arg("year", year)));
}

std::expected<bool, UiError> TerminalPrompts::confirm_clear_history() {
  return confirmation(terminal_, platform::tr(kConfirmClearHistoryQuestion));
}

std::expected<Credentials, LoginCheckError> TerminalPrompts::credentials() {
  // A failure here returns before the password is asked for. Esc is not singled out in the login
  // questions: each prompt failure goes through login_prompt_error.
  auto identifier = terminal_.text(platform::tr(kIdentifierQuestion));
  if (!identifier) return std::unexpected(login_prompt_error(identifier.error()));
  auto password = terminal_.password(platform::tr(kPasswordQuestion));
  if (!password) return std::unexpected(login_prompt_error(password.error()));
  return Credentials{std::move(*identifier), std::move(*password)};
}

std::expected<bool, LoginCheckError> TerminalPrompts::replace_rejected() {
  // Not asked through confirmation(), which would turn Esc into a no. Here Esc reaches the login
  // as an error, distinct from an answered no.
  auto answer = terminal_.confirm(platform::tr(kReplaceRejectedQuestion), /*default_answer=*/true);
  if (!answer) return std::unexpected(login_prompt_error(answer.error()));
  return *answer;
}

std::expected<bool, LoginCheckError> TerminalPrompts::confirm_session_only() {
  auto answer = terminal_.confirm(platform::tr(kSessionOnlyQuestion), /*default_answer=*/true);
  if (!answer) return std::unexpected(login_prompt_error(answer.error()));
  return *answer;
}

}  // namespace quorvane_downloader::ui
