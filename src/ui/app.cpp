#include "ui/app.h"

#include <fmt/format.h>

#include "credentials.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/invariant.h"
#include "ui/commands.h"
#include "ui/login.h"
#include "ui/menu.h"
#include "ui/output.h"
#include "ui/terminal_prompts.h"

namespace quorvane_downloader::ui {

namespace {

constexpr std::string_view kHistoryNotLoadedEvent = "download history could not be loaded";
constexpr std::string_view kHistoryUnavailableNotice =
    platform::translatable("Downloads and history clearing are unavailable until the download history is repaired.");
constexpr std::string_view kLoggingUnavailableHint = platform::translatable("Application logging is unavailable.");
constexpr std::string_view kLockUnavailableEvent = "instance lock could not be taken";
constexpr std::string_view kLockHeldElsewhereReason = "another process holds the instance lock";
constexpr std::string_view kTemporaryFilesRemovedEvent = "stale temporary files removed";
constexpr std::string_view kTemporaryFilesNotRemovedEvent = "stale temporary files could not be removed";

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;

// Whether this run is the only one using the data folder.
enum class InstanceCheck {
  Sole,       // the lock is held for the rest of the run
  Unchecked,  // the lock could not be taken for another reason: the run goes on
};

// Takes the data folder's instance lock, held as long as the descriptor it
// returns. Why not: another copy holds it (HeldElsewhere), or it cannot be had
// at all (Failed: no data folder, or the folder or the lock file refused).
std::expected<platform::UniqueFd, platform::LockError> take_instance_lock() {
  auto failed = [](std::error_code cause) {
    return std::unexpected(platform::LockError{platform::LockError::Kind::Failed, cause});
  };
  // The same folder that AppPaths::discover finds later; it needs only the home.
  const std::optional<std::filesystem::path> data_dir = application_data_directory();
  if (!data_dir) return failed(std::make_error_code(std::errc::no_such_file_or_directory));
  if (auto created = platform::create_directory_with_parents(*data_dir); !created) return failed(created.error());
  return platform::lock_file_exclusively(*data_dir / kInstanceLockFileName);
}

// Everything after the login: resolves the folders, loads the history and runs
// the menu until the user leaves it. Returns the error that ended the menu
// (UiError::Paths when the folders cannot be resolved). With Sole, first
// removes the temporary files that killed runs left behind.
std::expected<void, UiError> run_after_login(CredentialStore& store, TerminalPrompts& prompts,
                                             std::optional<VendorClient> session, InstanceCheck instance) {
  std::expected<AppPaths, PathError> paths = AppPaths::discover();
  if (!paths) return std::unexpected(UiError::paths(paths.error()));
  // Another copy could be writing its own temporary files right now unless
  // the lock says otherwise.
  if (instance == InstanceCheck::Sole) {
    auto removed = paths->remove_stale_temporary_files();
    if (!removed) {
      logging::event(logging::Level::Warn, logging::kTargetUi, kTemporaryFilesNotRemovedEvent,
                     logging::with_os_error({}, removed.error()));
    } else if (*removed > 0) {
      logging::info(logging::kTargetUi, kTemporaryFilesRemovedEvent,
                    {logging::Field::number("count", static_cast<std::int64_t>(*removed))});
    }
  }
  std::optional<DownloadState> history = load_history(*paths);
  MenuState state{std::move(session), std::move(*paths), std::move(history)};
  SystemFolderOpener opener;
  return run_menu(store, prompts, opener, state);
}

}  // namespace

RunOutcome run_application() {
  // Before anything reads or writes the history or a download, or asks the
  // keyring or the portal: two copies would each rewrite the history from
  // their own memory and lose the other's records.
  const auto lock = take_instance_lock();
  InstanceCheck instance = InstanceCheck::Sole;
  if (!lock) {
    if (lock.error().kind == platform::LockError::Kind::HeldElsewhere) {
      return ProgramFailure{kOperationStart, std::nullopt, std::string(platform::tr(kAnotherCopyRunning)), false,
                            std::string(kLockHeldElsewhereReason)};
    }
    // A lock that cannot be had for another reason does not stop the run.
    logging::event(logging::Level::Warn, logging::kTargetUi, kLockUnavailableEvent,
                   logging::with_os_error({}, lock.error().cause));
    instance = InstanceCheck::Unchecked;
  }
  KeyringCredentialStore store = KeyringCredentialStore::create();
  TerminalPrompts prompts;
  VendorLogin login;
  auto session = login_check(store, prompts, login);
  if (!session) return login_outcome(session.error());
  // The login and the menu share the store, so the keyring is reached once a run.
  return menu_outcome(run_after_login(store, prompts, std::move(*session), instance));
}

RunOutcome login_outcome(const LoginCheckError& error) {
  switch (error.kind()) {
    case LoginCheckError::Kind::Cancelled:
      return std::nullopt;
    case LoginCheckError::Kind::Prompt:
      return ProgramFailure{kOperationLogin, std::nullopt, error.message()};
    case LoginCheckError::Kind::Vendor:
      return ProgramFailure{kOperationLogin, error.vendor_error(), error.message()};
  }
  panic("unknown login error");
}

RunOutcome menu_outcome(const std::expected<void, UiError>& ended) {
  if (ended || ended.error().kind() == UiError::Kind::Interrupted) return std::nullopt;
  return ProgramFailure{kOperationInteractiveMenu, std::nullopt, std::string(ended.error().message())};
}

std::optional<DownloadState> load_history(const AppPaths& paths) {
  std::expected<DownloadState, StateError> loaded = DownloadState::load(paths);
  if (loaded) return std::move(*loaded);
  logging::event(logging::Level::Error, logging::kTargetUi, kHistoryNotLoadedEvent,
                 logging::with_os_error({}, loaded.error().os_error()));
  platform::write_stderr_line(loaded.error().message());
  platform::write_stderr_line(platform::tr(kHistoryUnavailableNotice));
  // The run goes on, so a missing log is no news worth a line here.
  print_log_hint();
  return std::nullopt;
}

int exit_status(const logging::LoggingGuard& guard, const RunOutcome& outcome) {
  if (!outcome) return kExitSuccess;
  if (outcome->vendor_error) {
    guard.record_vendor_failure(outcome->operation, *outcome->vendor_error);
  } else {
    guard.record_failure(outcome->operation, outcome->reason);
  }
  platform::write_stderr_line(outcome->message);
  if (!outcome->log_hint) return kExitFailure;
  // Asked only now, so that a log that broke during the run is not offered.
  if (const auto folder = guard.log_directory()) {
    platform::write_stderr_line(log_hint_line(*folder));
  } else {
    platform::write_stderr_line(platform::tr(kLoggingUnavailableHint));
  }
  return kExitFailure;
}

}  // namespace quorvane_downloader::ui
