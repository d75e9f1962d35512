#include "ui/commands.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>

#include "logging.h"
#include "ui/output.h"

extern char** environ;

namespace quorvane_downloader::ui {

namespace {

constexpr const char* kFolderLauncher = "xdg-open";
constexpr const char* kNullDevice = "/dev/null";
constexpr std::string_view kHistoryClearFailedEvent = "download history could not be cleared";
constexpr std::string_view kFolderFailedEvent = "folder could not be opened";
constexpr std::string_view kFolderField = "folder";

// Creates `folder` and its missing parents with 0777 before the umask; an
// existing folder is fine.
std::expected<void, std::error_code> create_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error);
  return {};
}

std::expected<void, MenuError> create_and_open(FolderOpener& opener, const std::filesystem::path& folder,
                                               MenuError::Kind create_failure, MenuError::Kind open_failure) {
  if (auto created = create_folder(folder); !created) return std::unexpected(MenuError::folder(create_failure, created.error()));
  if (auto opened = opener.open(folder); !opened) return std::unexpected(MenuError::folder(open_failure, opened.error()));
  return {};
}

}  // namespace

std::expected<void, std::error_code> SystemFolderOpener::open(const std::filesystem::path& folder) {
  posix_spawn_file_actions_t actions;
  if (int error = posix_spawn_file_actions_init(&actions); error != 0) return std::unexpected(std::error_code(error, std::generic_category()));
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, kNullDevice, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, kNullDevice, O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, kNullDevice, O_WRONLY, 0);

  std::string launcher = kFolderLauncher;
  std::string argument = folder.string();
  char* argv[] = {launcher.data(), argument.data(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, kFolderLauncher, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(std::error_code(spawned, std::generic_category()));

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(std::make_error_code(std::errc::io_error));
  return {};
}

std::expected<void, MenuError> clear_download_history(MenuPrompts& prompts, DownloadState& history,
                                                      const AppPaths& paths) {
  auto confirmed = prompts.confirm_clear_history();
  if (!confirmed) return std::unexpected(confirmed.error());
  if (!*confirmed) return {};
  auto cleared = history.clear(paths);
  if (cleared) {
    print_line(kHistoryCleared);
    return {};
  }
  logging::error(logging::kTargetUi, kHistoryClearFailedEvent);
  print_error_line(fmt::format(fmt::runtime(kCouldNotClearHistory), cleared.error().message()));
  print_log_hint();
  return {};
}

std::expected<void, MenuError> open_download_folder(FolderOpener& opener, const AppPaths& paths) {
  return create_and_open(opener, paths.download_dir, MenuError::Kind::CreateDownloadFolder,
                         MenuError::Kind::OpenDownloadFolder);
}

std::expected<void, MenuError> open_log_folder(FolderOpener& opener, const AppPaths& paths) {
  return create_and_open(opener, paths.log_dir(), MenuError::Kind::CreateLogFolder, MenuError::Kind::OpenLogFolder);
}

void report_folder_failure(const MenuError& error, std::string_view folder) {
  logging::warn(logging::kTargetUi, kFolderFailedEvent, {logging::Field::text(kFolderField, folder)});
  print_error_line(error.message());
  print_log_hint();
}

std::expected<void, CredentialDeleteError> logout(CredentialStore& store, std::optional<VendorClient>& session) {
  auto removed = store.remove();
  session.reset();
  if (!removed) return std::unexpected(removed.error());
  print_line(kLoggedOut);
  return {};
}

}  // namespace quorvane_downloader::ui
