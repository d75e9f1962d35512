#pragma once

// The login step at every start: saved details from the credential store or
// typed ones, a question only when something is wrong, and saving without
// asking whenever the store is usable.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "credentials.h"
#include "platform/terminal.h"
#include "platform/translation.h"
#include "portal/client.h"
#include "portal/error.h"

namespace quorvane_downloader::ui {

inline constexpr std::string_view kLoginHeader = platform::translatable("Quorvane login check");
inline constexpr std::string_view kCheckingLogin = platform::translatable("Checking login...");
inline constexpr std::string_view kIdentifierQuestion = platform::translatable("Customer number or email:");
inline constexpr std::string_view kPasswordQuestion = platform::translatable("Password:");
inline constexpr std::string_view kReplaceRejectedQuestion =
    platform::translatable("The saved login details were rejected. Enter replacements?");
inline constexpr std::string_view kSessionOnlyQuestion =
    platform::translatable("Log in for this session without saving login details?");

// How the login details were treated, reported after a successful login.
enum class SaveStatus {
  AlreadySaved,  // the saved details were used and accepted
  Saved,         // typed details were accepted and saved
  SessionOnly,   // typed details were accepted; saving was not attempted
  Failed,        // typed details were accepted; saving them failed
};

// Why the login step produced no session.
class LoginCheckError {
 public:
  enum class Kind {
    Cancelled,  // Esc or Ctrl-C at a login prompt, or "no" to a question
    Prompt,     // the terminal could not be read (its error is dropped)
    Vendor,     // the portal login failed
  };

  static LoginCheckError cancelled() { return LoginCheckError(Kind::Cancelled, std::nullopt); }
  static LoginCheckError prompt() { return LoginCheckError(Kind::Prompt, std::nullopt); }
  static LoginCheckError vendor(VendorError error) { return LoginCheckError(Kind::Vendor, std::move(error)); }

  Kind kind() const { return kind_; }
  // Present for Vendor only.
  const std::optional<VendorError>& vendor_error() const { return vendor_error_; }
  // The sentence the user sees, in the user's language; for Vendor the portal error's own.
  std::string message() const;

 private:
  LoginCheckError(Kind kind, std::optional<VendorError> error) : kind_(kind), vendor_error_(std::move(error)) {}
  Kind kind_;
  std::optional<VendorError> vendor_error_;
};

// Esc and Ctrl-C both cancel the login; any other terminal failure is Prompt.
LoginCheckError login_prompt_error(platform::PromptFailure failure);

// The login questions. Each maps Esc and Ctrl-C to Cancelled and any other
// terminal failure to Prompt.
class LoginPrompts {
 public:
  virtual ~LoginPrompts() = default;
  // The identifier, then the password (masked, asked once). When the first
  // question fails the second is not asked. Values are taken as typed.
  virtual std::expected<Credentials, LoginCheckError> credentials() = 0;
  // Yes by default.
  virtual std::expected<bool, LoginCheckError> replace_rejected() = 0;
  // Yes by default.
  virtual std::expected<bool, LoginCheckError> confirm_session_only() = 0;
};

struct LoggedIn {
  VendorClient client;
  SaveStatus save_status;
};

// The whole step: header, login, the status line. The run gives it the
// keyring, the terminal and the real portal login; tests give their own.
std::expected<VendorClient, LoginCheckError> login_check(CredentialStore& store, LoginPrompts& prompts,
                                                         LoginService& login);

// Chooses where the details come from: saved ones first; typed ones when none
// are saved, when the saved ones were rejected and the user wants to replace
// them, or, without saving, when the store cannot be read and the user agrees.
std::expected<LoggedIn, LoginCheckError> login_workflow(CredentialStore& store, LoginPrompts& prompts,
                                                        LoginService& login);

}  // namespace quorvane_downloader::ui
