#pragma once

// The menu's local commands: clearing the history, opening folders, logging out.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "credentials.h"
#include "paths.h"
#include "platform/translation.h"
#include "state.h"
#include "ui/error.h"
#include "ui/folder_opener.h"
#include "ui/menu_prompts.h"
#include "portal/client.h"

namespace quorvane_downloader::ui {

inline constexpr std::string_view kHistoryCleared =
    platform::translatable("Download history cleared. Existing PDFs were not changed.");
inline constexpr std::string_view kCouldNotClearHistory =
    platform::translatable("Could not clear download history: {reason}");
inline constexpr std::string_view kLoggedOut = platform::translatable("Logged out. Saved login details were removed.");
inline constexpr std::string_view kFolderFieldDownloads = "downloads";
inline constexpr std::string_view kFolderFieldLogs = "logs";

// Asks for confirmation and clears the history. Failures of the clearing are
// reported here and leave the menu running; only Ctrl-C or an unreadable
// terminal at the question comes back as an error.
std::expected<void, UiError> clear_download_history(MenuPrompts& prompts, DownloadState& history,
                                                    const AppPaths& paths);

// Creates the invoice download folder if needed and opens it.
std::expected<void, UiError> open_download_folder(FolderOpener& opener, const AppPaths& paths);

// Creates the log folder if needed and opens it. Works also when logging could not start.
std::expected<void, UiError> open_log_folder(FolderOpener& opener, const AppPaths& paths);

// Tells the user that a folder could not be created or opened; `folder` is
// the log field value ("downloads" or "logs").
void report_folder_failure(const UiError& error, std::string_view folder);

// Removes the saved login details and ends the portal session whatever the
// outcome of the removal; no request goes to the portal.
std::expected<void, CredentialDeleteError> logout(CredentialStore& store, std::optional<VendorClient>& session);

}  // namespace quorvane_downloader::ui
