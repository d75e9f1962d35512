// Opening a folder: the desktop's launcher, started without a shell.

#include "ui/folder_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace quorvane_downloader::ui {

namespace {

constexpr const char* kFolderLauncher = "xdg-open";
constexpr const char* kNullDevice = "/dev/null";

}  // namespace

std::expected<void, std::error_code> SystemFolderOpener::open(const std::filesystem::path& folder) {
  posix_spawn_file_actions_t actions;
  if (int error = posix_spawn_file_actions_init(&actions); error != 0) return std::unexpected(std::error_code(error, std::generic_category()));
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, kNullDevice, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, kNullDevice, O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, kNullDevice, O_WRONLY, 0);
  // The file manager it starts outlives us: it must not keep our portal
  // connection, the log file or the keyring's bus open, nor be able to use them.
  if (int error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1); error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(std::error_code(error, std::generic_category()));
  }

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

}  // namespace quorvane_downloader::ui
