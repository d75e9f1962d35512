// The log hint, printed after a failure wherever the front end reports one.

#include "ui/output.h"

#include <fmt/format.h>

#include "logging.h"

namespace quorvane_downloader::ui {

std::string log_hint_line(const std::filesystem::path& folder) {
  return fmt::format(fmt::runtime(platform::tr(kLogHint)), fmt::arg("folder", folder.string()));
}

void print_log_hint() {
  if (auto folder = logging::available_log_directory()) print_error_line(log_hint_line(*folder));
}

}  // namespace quorvane_downloader::ui
