#include "ui/app.h"

#include <fmt/format.h>

#include "paths.h"

namespace quorvane_downloader::ui {

namespace {
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
}  // namespace

RunOutcome run_application() {
  // The login step comes first and yields the session that ui::run takes; the
  // menu's end then goes through menu_outcome. Until then the folders and the
  // history are prepared here, so that their failures already reach the user.
  std::expected<AppPaths, PathError> paths = AppPaths::discover();
  if (!paths) return menu_outcome(std::unexpected(MenuError::paths(paths.error())));
  [[maybe_unused]] std::optional<DownloadState> history = load_history_for_menu(*paths);
  return std::nullopt;
}

RunOutcome menu_outcome(const std::expected<void, MenuError>& ended) {
  if (ended || ended.error().kind() == MenuError::Kind::Interrupted) return std::nullopt;
  return ProgramFailure{kMenuOperation, std::nullopt, std::string(ended.error().message())};
}

int exit_status(const logging::LoggingGuard& guard, const RunOutcome& outcome) {
  if (!outcome) return kExitSuccess;
  if (outcome->vendor_error) {
    guard.record_vendor_failure(outcome->operation, *outcome->vendor_error);
  } else {
    guard.record_failure(outcome->operation);
  }
  logging::write_stderr(outcome->message);
  // Asked only now, so that a log that broke during the run is not offered.
  if (const auto folder = guard.log_directory()) {
    logging::write_stderr(fmt::format(fmt::runtime(kLogHint), folder->string()));
  } else {
    logging::write_stderr(kLoggingUnavailable);
  }
  return kExitFailure;
}

}  // namespace quorvane_downloader::ui
