/*
 * Carries out menu actions on state the caller owns and passes by reference; nothing is kept
 * between calls. Folder and logout failures travel back as errors, and report_folder_failure can
 * then log and print a folder error. A failed clearing is instead logged and printed on the spot
 * and returns as success.
 */
#include "ui/commands.h"

#include <fmt/format.h>

#include <string>

#include "logging.h"
#include "platform/files.h"
#include "ui/output.h"

namespace quorvane_downloader::ui {

namespace {

constexpr std::string_view kHistoryClearFailedEvent = "download history could not be cleared";
constexpr std::string_view kFolderFailedEvent = "folder could not be opened";
constexpr std::string_view kFolderField = "folder";

// The two kinds tell the caller which step failed; opening is not tried once creation has failed.
std::expected<void, UiError> create_and_open(FolderOpener& opener, const std::filesystem::path& folder,
                                             UiError::Kind create_failure, UiError::Kind open_failure) {
  if (auto created = platform::create_directory_with_parents(folder); !created) return std::unexpected(UiError::folder(create_failure, created.error()));
  if (auto opened = opener.open(folder); !opened) return std::unexpected(UiError::folder(open_failure, opened.error()));
  return {};
}

}  // namespace

std::expected<void, UiError> clear_download_history(MenuPrompts& prompts, DownloadState& history,
                                                    const AppPaths& paths) {
  auto confirmed = prompts.confirm_clear_history();
  if (!confirmed) return std::unexpected(confirmed.error());
  // Declining also counts as success, with nothing changed or printed.
  if (!*confirmed) return {};
  // Saves the empty file before touching memory, so after a failure the old records are still in
  // `history`.
  auto cleared = history.clear(paths);
  if (cleared) {
    print_line(platform::tr(kHistoryCleared));
    return {};
  }
  // The error code is empty when the JSON text, not the system, was the cause.
  logging::event(logging::Level::Error, logging::kTargetUi, kHistoryClearFailedEvent,
                 logging::with_os_error({}, cleared.error().os_error()));
  // The translated pattern is known only at run time, so a translation naming an argument other
  // than {reason} makes fmt throw here.
  print_error_line(fmt::format(fmt::runtime(platform::tr(kCouldNotClearHistory)),
                               fmt::arg("reason", cleared.error().message())));
  print_log_hint();
  return {};
}

std::expected<void, UiError> open_download_folder(FolderOpener& opener, const AppPaths& paths) {
  return create_and_open(opener, paths.download_dir, UiError::Kind::CreateDownloadFolder,
                         UiError::Kind::OpenDownloadFolder);
}

std::expected<void, UiError> open_log_folder(FolderOpener& opener, const AppPaths& paths) {
  return create_and_open(opener, paths.log_dir(), UiError::Kind::CreateLogFolder, UiError::Kind::OpenLogFolder);
}

void report_folder_failure(const UiError& error, std::string_view folder) {
  logging::event(logging::Level::Warn, logging::kTargetUi, kFolderFailedEvent,
                 logging::with_os_error({logging::Field::text(kFolderField, folder)}, error.io_error()));
  print_error_line(error.message());
  print_log_hint();
}

std::expected<void, CredentialDeleteError> logout(CredentialStore& store, std::optional<VendorClient>& session) {
  auto removed = store.remove();
  // Must come before the check below, whose early return would otherwise keep the session after a
  // failed removal.
  session.reset();
  if (!removed) return std::unexpected(removed.error());
  print_line(platform::tr(kLoggedOut));
  return {};
}

}  // namespace quorvane_downloader::ui
