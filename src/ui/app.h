#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "logging.h"
#include "platform/translation.h"
#include "paths.h"
#include "state.h"
#include "ui/error.h"
#include "ui/login.h"
#include "portal/error.h"

namespace quorvane_downloader::ui {

// Operation names of the failure records.
inline constexpr std::string_view kOperationLogin = "login";
inline constexpr std::string_view kOperationInteractiveMenu = "interactive menu";
inline constexpr std::string_view kOperationStart = "start";

inline constexpr std::string_view kAnotherCopyRunning =
    platform::translatable("Another copy of qvx-invoice-downloader is already running.");

// A failure that ends the program with status 1: what the log records and the
// sentence the user sees, in the user's language.
struct ProgramFailure {
  std::string_view operation;
  // A portal failure is recorded with its error code and HTTP status.
  std::optional<VendorError> vendor_error;
  std::string message;
  // Whether the log folder is worth pointing at afterwards.
  bool log_hint = true;
  // Why, for the log only, when the message does not say it; a portal failure
  // carries its own.
  std::string reason = {};
};

// How the run ended: nothing for every normal end (status 0).
using RunOutcome = std::optional<ProgramFailure>;

// Everything between installing the crash handler and deciding the exit status.
RunOutcome run_application();

// How a login that produced no session ends the program: a cancelled login is
// a normal end; a portal or terminal failure is recorded under "login".
RunOutcome login_outcome(const LoginCheckError& error);

// How the end of the menu counts: Ctrl-C at a menu prompt is the user's way
// out, not a failure; every other error is a failure of the interactive menu.
RunOutcome menu_outcome(const std::expected<void, UiError>& ended);

// Loads the download history. When it cannot be read, says so on standard error
// and in the log, and the run goes on without it; nothing is ever written over it.
std::optional<DownloadState> load_history(const AppPaths& paths);

// The one place that turns the outcome into the exit status: a failure is
// recorded, its message printed, then where the log is (or that there is none).
int exit_status(const logging::LoggingGuard& guard, const RunOutcome& outcome);

}  // namespace quorvane_downloader::ui
