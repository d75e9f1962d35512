// The history's error: the sentence the user sees and the cause for the log.

#include "state_records.h"

#include <fmt/core.h>

#include "platform/invariant.h"
#include "platform/translation.h"

namespace quorvane_downloader {

// Chosen from `kind_` alone, so the operating-system error and the JSON detail stay out of the
// user's sentence; `cause()` carries those.
std::string_view StateError::message() const {
  using platform::translatable;
  using platform::tr;
  // Without a default label, a compiler that checks enum switches can point out a new Kind that
  // has no sentence yet.
  switch (kind_) {
    case Kind::Inspect:
      return tr(translatable("Could not inspect the download history file."));
    case Kind::Read:
      return tr(translatable("Could not read the download history file."));
    case Kind::Malformed:
      return tr(translatable("The download history file is malformed or has an unsupported schema."));
    case Kind::CreateDirectory:
      return tr(translatable("Could not create the application data directory."));
    case Kind::CreateTemporary:
      return tr(translatable("Could not create a temporary download history file."));
    case Kind::Serialize:
      return tr(translatable("Could not serialize the download history."));
    case Kind::Write:
      return tr(translatable("Could not write the download history."));
    case Kind::Publish:
      return tr(translatable("Could not publish the download history file."));
  }
  // Reached only if `kind_` holds none of the enumerators; `panic` never returns, so no value is
  // needed here.
  panic("unknown history error");
}

std::string StateError::cause() const {
  // An error code tests true when its value is not zero. The constructor taking a string leaves it
  // at zero, so such errors fall through to `detail_`. On Linux, ENOENT gives "No such file or
  // directory (os error 2)".
  if (os_error_) return fmt::format("{} (os error {})", os_error_.message(), os_error_.value());
  return detail_;
}

}  // namespace quorvane_downloader
