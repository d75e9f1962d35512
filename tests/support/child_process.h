#pragma once

// Starting helper programs from tests without a shell: daemons that run beside
// a test, and short commands whose output a test reads.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane_downloader::testing {

// This process's environment with some variables set (or, for an empty
// optional, removed), in the NAME=value form the exec functions take.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;
std::vector<std::string> environment_with(const EnvironmentChanges& changes);

struct CommandResult {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string output;    // standard output
};

enum class StandardError { Shown, Discarded };

// Runs `argv` (argv[0] looked up on PATH) to its end with `input` on standard
// input; standard error goes to the test's own unless discarded. Throws when
// it cannot start.
CommandResult run_command(const std::vector<std::string>& argv, const EnvironmentChanges& environment = {},
                          const std::string& input = {}, StandardError standard_error = StandardError::Shown);

// A program running beside the test until stopped. Its standard output goes to
// a pipe the test can read from; standard error to `log_file`.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
                    const std::filesystem::path& log_file, const std::string& input = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The first line the program writes, without its newline; nothing when it
  // ends or stays silent for `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Asks it to end (SIGTERM), then forces it after a while. Idempotent.
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string buffered_;
};

// Runs the current test again, alone, in a new process of this test program
// and returns its exit status (0 when it passed).
int rerun_current_test_in_new_process();

// Whether the current test runs in a process of this program in which nothing
// ran before it. When not, runs it again in one, fails the current test when
// it fails there, and gives false: the caller then returns.
bool in_fresh_process();

}  // namespace quorvane_downloader::testing
