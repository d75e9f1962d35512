// The sentences of the front end's own failures.

#include "ui/error.h"

#include "platform/invariant.h"
#include "platform/translation.h"

namespace quorvane_downloader::ui {

// The kind is taken as given, and the system error is kept for io_error(); message() does not use
// it.
UiError UiError::folder(Kind kind, std::error_code io_error) {
  UiError e(kind);
  e.io_error_ = io_error;
  return e;
}

std::string_view UiError::message() const {
  using platform::translatable;
  using platform::tr;
  switch (kind_) {
    case Kind::Interrupted: return tr(translatable("Operation interrupted."));
    case Kind::Prompt: return tr(translatable("Could not read a menu choice from the terminal."));
    // Filled by the paths() factory, the one way to build this kind; logout() does the same for
    // delete_error_ below.
    case Kind::Paths: return path_error_->message();
    case Kind::CreateDownloadFolder: return tr(translatable("Could not create the invoice download folder."));
    case Kind::OpenDownloadFolder: return tr(translatable("Could not open the invoice download folder."));
    case Kind::CreateLogFolder: return tr(translatable("Could not create the application log folder."));
    case Kind::OpenLogFolder: return tr(translatable("Could not open the application log folder."));
    case Kind::Logout: return delete_error_->message();
  }
  // Each kind returns above, so this is reached only with a value outside the enum. A new kind
  // needs its own case.
  panic("unknown menu error");
}

}  // namespace quorvane_downloader::ui
