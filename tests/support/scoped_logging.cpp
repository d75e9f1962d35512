#include "scoped_logging.h"

#include <stdlib.h>

namespace quorvane_downloader::testing {

namespace {
constexpr const char* kDataHomeVariable = "XDG_DATA_HOME";
}

ScopedLogging::ScopedLogging(const std::filesystem::path& data_home, logging::test_hooks::Clock clock)
    : data_home_(data_home) {
  logging::test_hooks::reset();
  logging::test_hooks::set_clock(clock);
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

}  // namespace quorvane_downloader::testing
