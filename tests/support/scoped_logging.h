#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging_internal.h"

namespace quorvane_downloader::testing {

// Logging is process-wide. This gives a test a clean slate: no subscriber yet,
// the data folder (XDG_DATA_HOME) pointed at `data_home`, and optionally a clock
// of the test's own. Everything is put back when it goes.
class ScopedLogging {
 public:
  explicit ScopedLogging(const std::filesystem::path& data_home, logging::test_hooks::Clock clock = nullptr);
  ~ScopedLogging();
  ScopedLogging(const ScopedLogging&) = delete;
  ScopedLogging& operator=(const ScopedLogging&) = delete;

  // The log folder init will use.
  std::filesystem::path log_folder() const;

 private:
  std::filesystem::path data_home_;
  std::optional<std::string> saved_data_home_;
};

// The lines of `log` written under `target` (such as "quorvane_downloader::batch"),
// each as "LEVEL message fields", without the time stamp.
std::vector<std::string> log_events(const std::string& log, std::string_view target);

}  // namespace quorvane_downloader::testing
