/*
 * Asks the system for the environment, the user's home and the running executable, and runs other
 * programs to their end. Functions returning std::expected carry the system's error code on
 * failure, and the home lookup keeps "no home recorded" apart from that as an empty optional. The
 * calls share no state of their own.
 */
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/fd.h"

extern char** environ;

namespace quorvane_downloader::platform {

namespace {

constexpr const char* kNullDevice = "/dev/null";

std::error_code error_number(int error) { return {error, std::generic_category()}; }

}  // namespace

std::optional<std::string> environment_variable(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<std::optional<std::filesystem::path>, std::error_code> home_directory_of_user() {
  // sysconf gives -1 when it has no size to suggest; the lookup then starts with 16384 bytes.
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return home_directory_of_user(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
}

std::expected<std::optional<std::filesystem::path>, std::error_code> home_directory_of_user(std::size_t buffer_size) {
  // At least one byte, as doubling zero would stay zero and the loop below would never end.
  std::vector<char> buffer(std::max<std::size_t>(buffer_size, 1));
  passwd entry{};
  passwd* found = nullptr;
  int error;
  // ERANGE means the entry did not fit: 1000 bytes become 2000, then 4000. The strings in entry
  // point into buffer, so the path is copied out before it goes.
  while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) {
    if (error != 0) return std::unexpected(error_number(error));
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::expected<std::filesystem::path, std::error_code> program_file() {
  std::error_code error;
  // The kernel's own record of the file, whatever name or link started it.
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error);
  return path;
}

std::expected<int, std::error_code> run_program(const char* program, std::span<const std::string> arguments) {
  posix_spawn_file_actions_t actions;
  if (int error = posix_spawn_file_actions_init(&actions); error != 0) return std::unexpected(error_number(error));
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, kNullDevice, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, kNullDevice, O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, kNullDevice, O_WRONLY, 0);
  // The child performs these actions in the order added, so descriptors from 3 up close after the
  // three streams are set.
  if (int error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1); error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(error_number(error));
  }

  // posix_spawnp takes writable strings; the copies keep the caller's intact.
  std::string name = program;
  std::vector<std::string> copies(arguments.begin(), arguments.end());
  // The pointers lead into name and copies, so neither may change before the spawn. The list must
  // end in a null pointer.
  std::vector<char*> argv{name.data()};
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(error_number(spawned));

  int status = 0;
  pid_t waited;
  do {
    // A signal can interrupt the wait while the child still runs, so EINTR waits again.
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::unexpected(last_error());
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Without WUNTRACED, waitpid reports only children that ended, so one that did not exit was
  // killed by a signal: SIGKILL gives -9, while exit status 3 gives 3.
  return -WTERMSIG(status);
}

}  // namespace quorvane_downloader::platform
