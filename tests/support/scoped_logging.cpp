/*
 * Gives a test its own process-wide logging state and data folder for as long as one object lives,
 * and picks one target's events out of a log's text.
 */
#include "scoped_logging.h"

#include <stdlib.h>

#include <sstream>

namespace quorvane_downloader::testing {

namespace {
constexpr const char* kDataHomeVariable = "XDG_DATA_HOME";
}

ScopedLogging::ScopedLogging(const std::filesystem::path& data_home, logging::test_hooks::Clock clock)
    : data_home_(data_home) {
  logging::test_hooks::reset();
  logging::test_hooks::set_clock(clock);
  // Copied before setenv replaces it; a variable that was not set leaves the optional empty, and
  // the destructor then unsets it again.
  if (const char* old = ::getenv(kDataHomeVariable)) saved_data_home_ = old;
  ::setenv(kDataHomeVariable, data_home.c_str(), 1);
}

ScopedLogging::~ScopedLogging() {
  logging::test_hooks::reset();
  logging::test_hooks::set_clock(nullptr);
  if (saved_data_home_) {
    ::setenv(kDataHomeVariable, saved_data_home_->c_str(), 1);
  } else {
    ::unsetenv(kDataHomeVariable);
  }
}

std::filesystem::path ScopedLogging::log_folder() const { return data_home_ / "qvx-invoice-downloader" / "logs"; }

std::vector<std::string> log_events(const std::string& log, std::string_view target) {
  const std::string marker = " " + std::string(target) + ": ";
  std::vector<std::string> events;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find(marker);
    if (at == std::string::npos) continue;
    // The level stands between the time stamp's Z and the marker: "...Z  INFO batch: saved" gives
    // "INFO saved" for the target "batch".
    auto level_start = line.find_first_not_of(' ', line.find('Z') + 1);
    std::string level = line.substr(level_start, at - level_start);
    events.push_back(level + " " + line.substr(at + marker.size()));
  }
  return events;
}

}  // namespace quorvane_downloader::testing
