#pragma once

// Showing a folder in the desktop's file manager.

#include <expected>
#include <filesystem>
#include <system_error>

namespace quorvane_downloader::ui {

// Asks the desktop to show a folder in its file manager.
class FolderOpener {
 public:
  virtual ~FolderOpener() = default;
  virtual std::expected<void, std::error_code> open(const std::filesystem::path& folder) = 0;
};

// Runs the desktop's "xdg-open" with the folder as its only argument, without
// a shell, and waits for it. A launcher that cannot be started or that exits
// with a non-zero status is a failure. Its output is discarded: it would
// otherwise land in the middle of the menu. It inherits no descriptor but the
// three standard ones.
class SystemFolderOpener : public FolderOpener {
 public:
  std::expected<void, std::error_code> open(const std::filesystem::path& folder) override;
};

}  // namespace quorvane_downloader::ui
