#pragma once

// The front end's own failures, apart from the portal's and the login's.

#include <optional>
#include <string_view>
#include <system_error>

#include "credentials.h"
#include "paths.h"

namespace quorvane_downloader::ui {

// What ends the interactive run (a failed start, Ctrl-C, a broken terminal), or
// what a local command reports.
class UiError {
 public:
  enum class Kind {
    Interrupted,
    Prompt,
    Paths,
    CreateDownloadFolder,
    OpenDownloadFolder,
    CreateLogFolder,
    OpenLogFolder,
    Logout,
  };

  static UiError interrupted() { return UiError(Kind::Interrupted); }
  static UiError prompt() { return UiError(Kind::Prompt); }
  static UiError paths(PathError error) {
    UiError e(Kind::Paths);
    e.path_error_ = error;
    return e;
  }
  // One of the four folder kinds, with the operating-system error behind it (never shown).
  static UiError folder(Kind kind, std::error_code io_error);
  static UiError logout(CredentialDeleteError error) {
    UiError e(Kind::Logout);
    e.delete_error_ = error;
    return e;
  }

  Kind kind() const { return kind_; }
  std::error_code io_error() const { return io_error_; }
  // The sentence the user sees, in the user's language.
  std::string_view message() const;

 private:
  explicit UiError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::error_code io_error_;
  std::optional<PathError> path_error_;
  std::optional<CredentialDeleteError> delete_error_;
};

}  // namespace quorvane_downloader::ui
