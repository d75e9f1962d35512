/*
 * Starts child programs, feeds them input through a pipe and collects what they print. The input
 * is written and its pipe closed before any output is read. A command is either run to its end,
 * for its output and exit status, or kept in the background, where lines are read under a deadline
 * until it is stopped. A test can also run itself again in a new process, with an environment
 * variable telling the copy what it is.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

#include "platform/fd.h"

namespace quorvane_downloader::testing {
namespace {

constexpr std::chrono::seconds kStopGrace{10};

// Both ends are close-on-exec, so a child keeps only the copies that spawn puts on its standard
// streams. There is no destructor; whoever makes a pipe closes its ends.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_end = fds[0];
    write_end = fds[1];
  }
};

// Resetting to -1 makes a second close of the same variable harmless.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The result borrows the strings' own buffers, so the vector passed in must outlive it unchanged.
// The closing null ends the list for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// A child that writes nothing back must not kill the test through SIGPIPE.
void write_all_ignoring_broken_pipe(int fd, const std::string& data) {
  static const bool ignoring = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignoring;
  // A child that stops reading early is no failure of the test's.
  (void)platform::write_all(fd, data);
}

pid_t spawn(const std::vector<std::string>& argv, const EnvironmentChanges& environment, int stdin_fd, int stdout_fd,
            int stderr_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, which is why these descriptors survive into the
  // program. A negative stderr_fd leaves the child with the test's own standard error.
  posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment_with(environment);
  auto arg_pointers = pointers(args);
  auto env_pointers = pointers(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno, so the message is made from
  // rc.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Reaps the child. Exit code 3 gives 3; death by a signal gives -1.
int wait_for_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// A change with a value adds or replaces a variable, one without removes it. With A=0, B=2 and C=3
// inherited, setting A to 1 and B to nothing yields C=3, A=1.
std::vector<std::string> environment_with(const EnvironmentChanges& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto name = text.substr(0, text.find('='));
    if (!changes.contains(name)) result.push_back(std::move(text));
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

CommandResult run_command(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
                          const std::string& input, StandardError standard_error) {
  Pipe in;
  Pipe out;
  int null_fd = -1;
  if (standard_error == StandardError::Discarded) null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = -1;
  try {
    pid = spawn(argv, environment, in.read_end, out.write_end, null_fd);
  } catch (...) {
    close_fd(null_fd);
    throw;
  }
  close_fd(null_fd);
  close_fd(in.read_end);
  // While the parent holds a write end, the read loop below would never see the end of the output.
  close_fd(out.write_end);
  write_all_ignoring_broken_pipe(in.write_end, input);
  // Closing gives the child end of file on its input; a program that reads to the end would
  // otherwise wait forever.
  close_fd(in.write_end);
  CommandResult result;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(out.read_end, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close_fd(out.read_end);
  result.exit_status = wait_for_exit(pid);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
                                     const std::filesystem::path& log_file, const std::string& input) {
  int log_fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("cannot open " + log_file.string());
  Pipe in;
  Pipe out;
  try {
    pid_ = spawn(argv, environment, in.read_end, out.write_end, log_fd);
  } catch (...) {
    close(log_fd);
    close_fd(in.read_end);
    close_fd(in.write_end);
    close_fd(out.read_end);
    close_fd(out.write_end);
    throw;
  }
  close(log_fd);
  close_fd(in.read_end);
  close_fd(out.write_end);
  write_all_ignoring_broken_pipe(in.write_end, input);
  close_fd(in.write_end);
  output_fd_ = out.read_end;
}

BackgroundProcess::~BackgroundProcess() { stop(); }

// Lines already buffered are returned first, even with a zero timeout. After reading "a\nb" the
// result is "a", and "b" stays in buffered_ until its newline arrives. Timeout, end of output and
// a read error all give nullopt.
std::optional<std::string> BackgroundProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    // The remaining time is worked out anew each round, so partial lines and interrupted polls
    // don't extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || output_fd_ < 0) return std::nullopt;
    pollfd descriptor{output_fd_, POLLIN, 0};
    int ready = poll(&descriptor, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[1024];
    ssize_t n = read(output_fd_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    buffered_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Can be called again, as the destructor does after an explicit stop: pid_ is then -1 and nothing
// is signalled.
void BackgroundProcess::stop() {
  close_fd(output_fd_);
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  int status = 0;
  // WNOHANG returns 0 while the child still runs. It is checked every 20 ms, and once kStopGrace
  // has passed SIGKILL ends it and the blocking waitpid reaps it.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

int rerun_current_test_in_new_process() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) throw std::logic_error("no test is running");
  // /proc/self/exe is still the test binary when the child executes it, and the filter selects
  // just the current test.
  std::vector<std::string> argv = {"/proc/self/exe",
                                   std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
  Pipe unused_input;
  pid_t pid = spawn(argv, {}, unused_input.read_end, STDOUT_FILENO, STDERR_FILENO);
  close_fd(unused_input.read_end);
  close_fd(unused_input.write_end);
  return wait_for_exit(pid);
}

// The first call finds no marker, runs the test again in a child and returns false, so the caller
// should skip its body. In the child the marker is set, and true lets the body run.
bool in_fresh_process() {
  static constexpr const char* kMarker = "QVX_TEST_FRESH_PROCESS";
  if (::getenv(kMarker) != nullptr) return true;
  ::setenv(kMarker, "1", 1);
  // The marker must be set before this call, because spawn copies the environment then. It is
  // removed afterwards so that later tests here get a process of their own too.
  const int status = rerun_current_test_in_new_process();
  ::unsetenv(kMarker);
  EXPECT_EQ(status, 0) << "the test failed in a process of its own";
  return false;
}

}  // namespace quorvane_downloader::testing
