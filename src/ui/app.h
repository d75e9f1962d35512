#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "logging.h"
#include "paths.h"
#include "platform/fd.h"
#include "state.h"
#include "ui/login.h"
#include "ui/menu.h"
#include "portal/client.h"
#include "portal/error.h"

namespace quorvane_downloader::ui {

// Operation names of the failure records.
inline constexpr std::string_view kOperationLogin = "login";
inline constexpr std::string_view kOperationInteractiveMenu = "interactive menu";
inline constexpr std::string_view kOperationStart = "start";

inline constexpr std::string_view kAnotherCopyRunning = "Another copy of qvx-invoice-downloader is already running.";

// A failure that ends the program with status 1: what the log records and the
// sentence the user sees.
struct ProgramFailure {
  std::string_view operation;
  // A portal failure is recorded with its error code and HTTP status.
  std::optional<VendorError> vendor_error;
  std::string message;
  // Whether the log folder is worth pointing at afterwards.
  bool log_hint = true;
};

// How the run ended: nothing for every normal end (status 0).
using RunOutcome = std::optional<ProgramFailure>;

// Everything between installing the crash handler and deciding the exit status.
RunOutcome run_application();

// Whether this run is the only one using the data folder.
enum class InstanceCheck {
  Sole,       // the lock is held for the rest of the process
  Unchecked,  // the lock could not be taken for another reason: the run goes on
};

// Takes the data folder's instance lock, held until the process ends. Nothing
// when another copy holds it; a lock that cannot be had for another reason is
// only logged. `lock` keeps the lock's descriptor.
std::optional<InstanceCheck> take_instance_lock(platform::UniqueFd& lock);

// How a login that produced no session ends the program: a cancelled login is
// a normal end; a portal or terminal failure is recorded under "login".
RunOutcome login_outcome(const LoginCheckError& error);

// How the end of the menu counts: Ctrl-C at a menu prompt is the user's way
// out, not a failure; every other error is a failure of the interactive menu.
RunOutcome menu_outcome(const std::expected<void, UiError>& ended);

// After the login: resolves the folders, creates the menu's credential store,
// loads the history and runs the menu until the user leaves it. Returns the
// error that ended the menu (UiError::Paths when the folders cannot be resolved).
// With Sole, first removes the temporary files that killed runs left behind.
std::expected<void, UiError> run(std::optional<VendorClient> session, InstanceCheck instance);

// Loads the download history. When it cannot be read, says so on standard error
// and in the log, and the run goes on without it; nothing is ever written over it.
std::optional<DownloadState> load_history(const AppPaths& paths);

// The one place that turns the outcome into the exit status: a failure is
// recorded, its message printed, then where the log is (or that there is none).
int exit_status(const logging::LoggingGuard& guard, const RunOutcome& outcome);

}  // namespace quorvane_downloader::ui
