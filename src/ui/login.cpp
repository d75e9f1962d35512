/*
 * Carries out the login step and reports how it ended. login_check prints the header, lets
 * login_workflow find a working session, and passes the result to conclude_login, which prints the
 * status line and gives up the client. login_workflow tries saved details first and otherwise goes
 * through login_from_prompt, directly or after a yes/no question. Errors travel back as
 * LoginCheckError values without being printed here, except for an unreadable store, which is
 * reported at once because the login can still go on.
 */
#include "ui/login.h"

#include "logging.h"
#include "platform/invariant.h"
#include "ui/output.h"

namespace quorvane_downloader::ui {
namespace {

using platform::translatable;

constexpr std::string_view kCancelledMessage = translatable("Login cancelled.");
constexpr std::string_view kPromptMessage = translatable("Could not read login details from the terminal.");

constexpr std::string_view kAlreadySavedLine = translatable("Login successful.");
constexpr std::string_view kSavedLine = translatable("Login successful. Login details saved securely.");
constexpr std::string_view kSessionOnlyLine = translatable("Login successful for this session only.");
constexpr std::string_view kFailedLine =
    translatable("Login successful, but the login details could not be saved. They will not be remembered.");

// These event names go to the log as they are, without translatable or tr, so log entries read the
// same in whatever language the user sees.
constexpr std::string_view kLoginStartedEvent = "login started";
constexpr std::string_view kSavedRejectedEvent = "saved login details were rejected";
constexpr std::string_view kStoreUnreadableEvent = "operating-system credential store could not be read";
constexpr std::string_view kSaveFailedEvent = "login details could not be saved";
constexpr std::string_view kLoginCompletedEvent = "login completed";
constexpr std::string_view kSaveStatusField = "save_status";

enum class OutputStream { StandardOutput, StandardError };

// What the log records, the line the user reads and where it goes, for each status.
struct SaveStatusText {
  // The name is for the log and stays untranslated; the line is still the source text, which
  // conclude_login passes through tr.
  std::string_view name;
  std::string_view line;
  OutputStream stream;
};

SaveStatusText save_status_text(SaveStatus status) {
  switch (status) {
    case SaveStatus::AlreadySaved:
      return {"AlreadySaved", kAlreadySavedLine, OutputStream::StandardOutput};
    case SaveStatus::Saved:
      return {"Saved", kSavedLine, OutputStream::StandardOutput};
    case SaveStatus::SessionOnly:
      return {"SessionOnly", kSessionOnlyLine, OutputStream::StandardOutput};
    // The login itself succeeded, but this line goes to standard error because the user has to
    // know the details will be asked for again.
    case SaveStatus::Failed:
      return {"Failed", kFailedLine, OutputStream::StandardError};
  }
  panic("unknown save status");
}

void print(OutputStream stream, std::string_view line) {
  switch (stream) {
    case OutputStream::StandardOutput:
      print_line(line);
      return;
    case OutputStream::StandardError:
      print_error_line(line);
      return;
  }
}

// Tells login_from_prompt whether the store may be written; a named choice keeps the calls
// readable where a bare true or false would not.
enum class SaveDetails { Yes, No };

// Asks for the details, logs in once (a rejection is final) and, when asked
// to, saves the accepted details.
std::expected<LoggedIn, LoginCheckError> login_from_prompt(CredentialStore& store, LoginPrompts& prompts,
                                                           LoginService& login, SaveDetails save_details) {
  auto typed = prompts.credentials();
  // Without typed details the portal is not contacted.
  if (!typed) return std::unexpected(typed.error());
  print_line(platform::tr(kCheckingLogin));
  auto client = login.login(*typed);
  // No second attempt: a rejection of typed details ends the step.
  if (!client) return std::unexpected(LoginCheckError::vendor(client.error()));

  switch (save_details) {
    case SaveDetails::No:
      // The store is not touched on this path, which login_workflow takes when reading it has
      // failed.
      return LoggedIn{std::move(*client), SaveStatus::SessionOnly};
    case SaveDetails::Yes:
      // Saving comes after the portal has accepted the details, so a mistyped password cannot
      // replace what is stored.
      if (store.save(*typed)) return LoggedIn{std::move(*client), SaveStatus::Saved};
      logging::warn(logging::kTargetUi, kSaveFailedEvent);
      // A failed save does not undo the login: the caller still gets the working client, and only
      // the status differs.
      return LoggedIn{std::move(*client), SaveStatus::Failed};
  }
  panic("unknown save choice");
}

// What a yes/no question leads to: the typed details on yes, the end on no.
std::expected<LoggedIn, LoginCheckError> after_question(const std::expected<bool, LoginCheckError>& answer,
                                                        CredentialStore& store, LoginPrompts& prompts,
                                                        LoginService& login, SaveDetails save_details) {
  // The question was already asked while the caller built this argument. An error means there was
  // no answer and is passed on unchanged; a false inside a valid answer is a "no" and becomes
  // Cancelled.
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return std::unexpected(LoginCheckError::cancelled());
  return login_from_prompt(store, prompts, login, save_details);
}

// Comes before the store is read, so a store error appears below the header.
void announce_login() {
  logging::info(logging::kTargetUi, kLoginStartedEvent);
  print_line(platform::tr(kLoginHeader));
  print_line("");
}

std::expected<VendorClient, LoginCheckError> conclude_login(std::expected<LoggedIn, LoginCheckError> logged_in) {
  // Failed logins leave here, without a status line or a completed event.
  if (!logged_in) return std::unexpected(logged_in.error());
  const SaveStatusText text = save_status_text(logged_in->save_status);
  print(text.stream, platform::tr(text.line));
  logging::info(logging::kTargetUi, kLoginCompletedEvent, {logging::Field::symbol(kSaveStatusField, text.name)});
  // The result was taken by value so that the client can be moved out of it; the status has to be
  // read before this point.
  return std::move(logged_in->client);
}

}  // namespace

std::string LoginCheckError::message() const {
  switch (kind_) {
    case Kind::Cancelled:
      return std::string(platform::tr(kCancelledMessage));
    case Kind::Prompt:
      return std::string(platform::tr(kPromptMessage));
    case Kind::Vendor:
      // The vendor() factory is the one that creates this kind, and it always sets the error read
      // here.
      return vendor_error_->message();
  }
  panic("unknown login error");
}

LoginCheckError login_prompt_error(platform::PromptFailure failure) {
  switch (failure) {
    case platform::PromptFailure::Cancelled:
    case platform::PromptFailure::Interrupted:
      return LoginCheckError::cancelled();
    case platform::PromptFailure::Failed:
      return LoginCheckError::prompt();
  }
  panic("unknown prompt failure");
}

std::expected<VendorClient, LoginCheckError> login_check(CredentialStore& store, LoginPrompts& prompts,
                                                         LoginService& login) {
  announce_login();
  return conclude_login(login_workflow(store, prompts, login));
}

std::expected<LoggedIn, LoginCheckError> login_workflow(CredentialStore& store, LoginPrompts& prompts,
                                                        LoginService& login) {
  // There are three results to tell apart: an error when the store cannot be read, an empty
  // optional when nothing is saved, and the saved details.
  auto saved = store.load();
  if (!saved) {
    // The reason is shown to the user; the log only notes that it happened.
    logging::warn(logging::kTargetUi, kStoreUnreadableEvent);
    print_error_line(saved.error().message());
    // Typed details are not offered to a store that could not be read, so a yes leads to a
    // session-only login.
    return after_question(prompts.confirm_session_only(), store, prompts, login, SaveDetails::No);
  }
  if (!saved->has_value()) return login_from_prompt(store, prompts, login, SaveDetails::Yes);

  // The first star opens the expected, the second the optional; both were checked above.
  auto client = login.login(**saved);
  if (client) return LoggedIn{std::move(*client), SaveStatus::AlreadySaved};
  // Only a rejection leads to the replacement question. After any other error, new details would
  // not help, so the step ends and the saved ones stay untouched.
  if (client.error().kind() != VendorError::Kind::CredentialsRejected) {
    // A portal or network failure says nothing about the saved details.
    return std::unexpected(LoginCheckError::vendor(client.error()));
  }
  logging::warn(logging::kTargetUi, kSavedRejectedEvent);
  // The rejected details stay saved until replacements have been accepted.
  return after_question(prompts.replace_rejected(), store, prompts, login, SaveDetails::Yes);
}

}  // namespace quorvane_downloader::ui
