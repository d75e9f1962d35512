// Opening a folder: the desktop's launcher, started without a shell.

#include "ui/folder_opener.h"

#include <string>

#include "platform/process.h"

namespace quorvane_downloader::ui {

namespace {

constexpr const char* kFolderLauncher = "xdg-open";

}  // namespace

std::expected<void, std::error_code> SystemFolderOpener::open(const std::filesystem::path& folder) {
  // The file manager it starts outlives us: it must not keep our portal
  // connection, the log file or the keyring's bus open, nor be able to use them.
  const std::string argument = folder.string();
  auto status = platform::run_program(kFolderLauncher, {&argument, 1});
  if (!status) return std::unexpected(status.error());
  if (*status != 0) return std::unexpected(std::make_error_code(std::errc::io_error));
  return {};
}

}  // namespace quorvane_downloader::ui
