#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "logging.h"
#include "ui/menu.h"
#include "vendor/error.h"

namespace quorvane_downloader::ui {

// Operation name of the failure record of a failed login.
inline constexpr std::string_view kOperationLogin = "login";

// A failure that ends the program with status 1: what the log records and the
// sentence the user sees.
struct ProgramFailure {
  std::string_view operation;
  // A portal failure is recorded with its error code and HTTP status.
  std::optional<VendorError> vendor_error;
  std::string message;
};

// How the run ended: nothing for every normal end (status 0).
using RunOutcome = std::optional<ProgramFailure>;

// Everything between installing the crash handler and deciding the exit status.
RunOutcome run_application();

// How the end of the menu counts: Ctrl-C at a menu prompt is a quiet, normal
// end; every other error is a failure of the interactive menu.
RunOutcome menu_outcome(const std::expected<void, MenuError>& ended);

// The one place that turns the outcome into the exit status: a failure is
// recorded, its message printed, then where the log is (or that there is none).
int exit_status(const logging::LoggingGuard& guard, const RunOutcome& outcome);

}  // namespace quorvane_downloader::ui
