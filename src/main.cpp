#include "logging.h"
#include "platform/secret_memory.h"
#include "platform/translation.h"
#include "ui/app.h"

// The program runs as one task on this thread: portal requests, prompts and
// file work happen one after another, so no executor of its own is needed.
int main() {
  using namespace quorvane_downloader;
  // Before anything allocates: OpenSSL takes its wiping heap functions only now.
  // Whether they take in a process as fresh as this one is seen by the heap tests.
  platform::protect_process_memory();
  // The password is in this process's memory while it runs: a core file written
  // after a crash would keep it on disk in the clear.
  platform::forbid_core_files();
  // The user's language before the first sentence: logging's own warning, and
  // the crash notice, which is looked up when the handler is installed.
  if (const auto catalogues = platform::program_catalogue_folder()) platform::start_translation(*catalogues);
  // Then logging, so that everything after it, a crash included, can be logged.
  const logging::LoggingGuard guard = logging::init();
  guard.install_panic_hook();
  // The status is decided, and a failure recorded, while the log is still kept.
  return ui::exit_status(guard, ui::run_application());
}
