#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "credentials.h"
#include "paths.h"
#include "state.h"
#include "ui/menu.h"
#include "vendor.h"

namespace quorvane_downloader::ui {

inline constexpr std::string_view kHistoryCleared = "Download history cleared. Existing PDFs were not changed.";
inline constexpr std::string_view kCouldNotClearHistory = "Could not clear download history: {}";
inline constexpr std::string_view kLoggedOut = "Logged out. Saved login details were removed.";
inline constexpr std::string_view kFolderFieldDownloads = "downloads";
inline constexpr std::string_view kFolderFieldLogs = "logs";

// Asks the desktop to show a folder in its file manager.
class FolderOpener {
 public:
  virtual ~FolderOpener() = default;
  virtual std::expected<void, std::error_code> open(const std::filesystem::path& folder) = 0;
};

// Runs the desktop's "xdg-open" with the folder as its only argument, without
// a shell, and waits for it. A launcher that cannot be started or that exits
// with a non-zero status is a failure. Its output is discarded: it would
// otherwise land in the middle of the menu.
class SystemFolderOpener : public FolderOpener {
 public:
  std::expected<void, std::error_code> open(const std::filesystem::path& folder) override;
};

// Asks for confirmation and clears the history. Failures of the clearing are
// reported here and leave the menu running; only Ctrl-C or an unreadable
// terminal at the question comes back as an error.
std::expected<void, MenuError> clear_download_history(MenuPrompts& prompts, DownloadState& history,
                                                      const AppPaths& paths);

// Creates the invoice download folder if needed and opens it.
std::expected<void, MenuError> open_download_folder(FolderOpener& opener, const AppPaths& paths);

// Creates the log folder if needed and opens it. Works also when logging could not start.
std::expected<void, MenuError> open_log_folder(FolderOpener& opener, const AppPaths& paths);

// Tells the user that a folder could not be created or opened; `folder` is
// the log field value ("downloads" or "logs").
void report_folder_failure(const MenuError& error, std::string_view folder);

// Removes the saved login details and ends the portal session whatever the
// outcome of the removal; no request goes to the portal.
std::expected<void, CredentialDeleteError> logout(CredentialStore& store, std::optional<VendorClient>& session);

}  // namespace quorvane_downloader::ui
