#include "ui/app.h"

#include <fmt/format.h>

#include "credentials.h"
#include "ui/commands.h"
#include "ui/login.h"
#include "ui/menu.h"
#include "ui/output.h"
#include "ui/terminal_prompts.h"

namespace quorvane_downloader::ui {

namespace {

constexpr std::string_view kHistoryNotLoadedEvent = "download history could not be loaded";
constexpr std::string_view kHistoryUnavailableNotice =
    "Downloads and history clearing are unavailable until the download history is repaired.";
constexpr std::string_view kLoggingUnavailableHint = "Application logging is unavailable.";

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;

std::string log_folder_hint(const std::filesystem::path& folder) {
  return fmt::format(fmt::runtime(kLogHint), folder.string());
}

}  // namespace

RunOutcome login_outcome(const LoginCheckError& error) {
  switch (error.kind()) {
    case LoginCheckError::Kind::Cancelled:
      return std::nullopt;
    case LoginCheckError::Kind::Prompt:
      return ProgramFailure{kOperationLogin, std::nullopt, error.message()};
    case LoginCheckError::Kind::Vendor:
      return ProgramFailure{kOperationLogin, error.vendor_error(), error.message()};
  }
  return ProgramFailure{kOperationLogin, std::nullopt, error.message()};
}

RunOutcome run_application() {
  auto session = login_check();
  if (!session) return login_outcome(session.error());
  return menu_outcome(run(std::move(*session)));
}

RunOutcome menu_outcome(const std::expected<void, UiError>& ended) {
  if (ended || ended.error().kind() == UiError::Kind::Interrupted) return std::nullopt;
  return ProgramFailure{kOperationInteractiveMenu, std::nullopt, std::string(ended.error().message())};
}

std::expected<void, UiError> run(std::optional<VendorClient> session) {
  std::expected<AppPaths, PathError> paths = AppPaths::discover();
  if (!paths) return std::unexpected(UiError::paths(paths.error()));
  KeyringCredentialStore store = KeyringCredentialStore::create();
  std::optional<DownloadState> history = load_history(*paths);
  MenuState state{std::move(session), std::move(*paths), std::move(history)};
  TerminalPrompts prompts;
  SystemFolderOpener opener;
  return run_menu(store, prompts, opener, state);
}

std::optional<DownloadState> load_history(const AppPaths& paths) {
  std::expected<DownloadState, StateError> loaded = DownloadState::load(paths);
  if (loaded) return std::move(*loaded);
  logging::error(logging::kTargetUi, kHistoryNotLoadedEvent);
  platform::write_stderr_line(loaded.error().message());
  platform::write_stderr_line(kHistoryUnavailableNotice);
  // The run goes on, so a missing log is no news worth a line here.
  print_log_hint();
  return std::nullopt;
}

int exit_status(const logging::LoggingGuard& guard, const RunOutcome& outcome) {
  if (!outcome) return kExitSuccess;
  if (outcome->vendor_error) {
    guard.record_vendor_failure(outcome->operation, *outcome->vendor_error);
  } else {
    guard.record_failure(outcome->operation);
  }
  platform::write_stderr_line(outcome->message);
  // Asked only now, so that a log that broke during the run is not offered.
  if (const auto folder = guard.log_directory()) {
    platform::write_stderr_line(log_folder_hint(*folder));
  } else {
    platform::write_stderr_line(kLoggingUnavailableHint);
  }
  return kExitFailure;
}

}  // namespace quorvane_downloader::ui
