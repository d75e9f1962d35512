#include "logging.h"
#include "ui/app.h"

// The program runs as one task on this thread: portal requests, prompts and
// file work happen one after another, so no executor of its own is needed.
int main() {
  using namespace quorvane_downloader;
  // Logging first, so that everything after it, a crash included, can be logged.
  const logging::LoggingGuard guard = logging::init();
  guard.install_panic_hook();
  // The status is decided before the guard goes, which flushes the log.
  return ui::exit_status(guard, ui::run_application());
}
