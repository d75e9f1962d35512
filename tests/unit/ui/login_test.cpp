/*
 * Runs the login step against a fake credential store, scripted answers and a fake portal, and
 * compares what was asked, tried, saved, printed and logged. The LoginCheck tests go through
 * login_check with real logging and captured output, while the LoginWorkflow table calls
 * login_workflow directly and looks at its decisions. Each test fills the fakes first, runs once,
 * then reads their records. The last tests cover how prompt failures become login errors, and how
 * those errors become messages and recorded outcomes.
 */
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "credentials.h"
#include "files.h"
#include "logging.h"
#include "scoped_logging.h"
#include "temp_dir.h"
#include "ui/app.h"
#include "ui/login.h"
#include "portal/client.h"

namespace quorvane_downloader::ui {
namespace {

using Kind = LoginCheckError::Kind;

// The store as the workflow sees it: details, nothing, or a read error.
class FakeStore final : public CredentialStore {
 public:
  std::optional<Credentials> saved;
  // Takes precedence over saved in load(), so a test can make the store unreadable whatever it
  // holds.
  std::optional<CredentialReadError> read_error;
  bool save_fails = false;
  int saves = 0;

  std::expected<std::optional<Credentials>, CredentialReadError> load() override {
    if (read_error) return std::unexpected(*read_error);
    return saved;
  }
  std::expected<void, CredentialSaveFailed> save(const Credentials& credentials) override {
    // Counted before the failure check, so a save that fails is counted too. A failed save leaves
    // the saved details as they were.
    ++saves;
    if (save_fails) return std::unexpected(CredentialSaveFailed{});
    saved = credentials;
    return {};
  }
  std::expected<void, CredentialDeleteError> remove() override {
    saved.reset();
    return {};
  }
};

// Answers the questions from a script and notes which were asked; a question
// without a scripted answer fails the test.
class ScriptedPrompts final : public LoginPrompts {
 public:
  std::deque<std::expected<Credentials, LoginCheckError>> typed;
  // Both yes/no questions draw from this one queue, so the answers must be queued in the order the
  // questions come. The asked list tells which question took which answer.
  std::deque<std::expected<bool, LoginCheckError>> answers;
  std::vector<std::string> asked;

  std::expected<Credentials, LoginCheckError> credentials() override {
    // Noted before the script is consulted, so a question without an answer shows up in the list
    // as well.
    asked.emplace_back("credentials");
    return next(typed);
  }
  std::expected<bool, LoginCheckError> replace_rejected() override {
    asked.emplace_back("replace_rejected");
    return next(answers);
  }
  std::expected<bool, LoginCheckError> confirm_session_only() override {
    asked.emplace_back("confirm_session_only");
    return next(answers);
  }

 private:
  template <class T>
  T next(std::deque<T>& script) {
    // ADD_FAILURE marks the test as failed but lets the function go on, which it must, as it has
    // to return a value. The prompt error then stands in for an answer, and the queue is never
    // read while empty.
    if (script.empty()) {
      ADD_FAILURE() << "unexpected question";
      return std::unexpected(LoginCheckError::prompt());
    }
    T answer = std::move(script.front());
    script.pop_front();
    return answer;
  }
};

// The portal: accepts one pair of details, or fails every attempt with one error.
class FakeLogin final : public LoginService {
 public:
  // Left empty, it equals no details at all, so every attempt is rejected unless failure is set.
  std::optional<Credentials> accepted;
  std::optional<VendorError> failure;  // instead of a rejection
  std::vector<Credentials> attempts;

  std::expected<VendorClient, VendorError> login(const Credentials& credentials) override {
    // Recorded before the outcome is decided, so rejected and failed attempts are listed too, in
    // the order they were made.
    attempts.push_back(credentials);
    if (failure) return std::unexpected(*failure);
    if (accepted != credentials) return std::unexpected(VendorError(VendorError::Kind::CredentialsRejected));
    // A successful login needs a real client to return, so one is created here without any
    // exchange with a portal. Should that fail, the test is marked as failed and the error is
    // passed on.
    auto client = VendorClient::create();
    if (!client) {
      ADD_FAILURE() << "could not build a client";
      return std::unexpected(client.error());
    }
    return std::move(*client);
  }
};

// The two pairs differ in both identifier and password, so a comparison shows which pair was tried
// or stored.
const Credentials kSavedDetails{"12345", "old secret"};
const Credentials kTypedDetails{"kunde@example.com", "new secret"};

constexpr std::string_view kHeader = "Quorvane login check\n\n";

std::chrono::system_clock::time_point fixed_clock() { return std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}; }

// Everything one run leaves behind. The events are the log entries picked out for the ui module,
// while log holds the full text.
struct CheckRun {
  std::expected<VendorClient, LoginCheckError> result;
  std::string out;
  std::string err;
  std::vector<std::string> events;
  std::string log;
};

// Runs the whole step with logging on in a folder of its own.
CheckRun run_login_check(FakeStore& store, ScriptedPrompts& prompts, FakeLogin& login) {
  testing::TempDir dir;
  // Must come before logging::init(), which takes no arguments and so has to find the folder and
  // the clock already set.
  testing::ScopedLogging scoped(dir.path(), &fixed_clock);
  // Held in an optional so that logging can be ended in the middle of the function, before the log
  // files are read.
  std::optional<logging::LoggingGuard> guard;
  guard.emplace(logging::init());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto result = login_check(store, prompts, login);
  // Both captures have to be collected on every run, because GoogleTest allows one capture per
  // stream at a time and the next run starts new ones.
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Logging ends before the files are read, and they are read while the temporary folder's owner
  // is still in scope.
  guard.reset();
  std::string log = testing::read_files_in(scoped.log_folder());
  return CheckRun{std::move(result), std::move(out), std::move(err), testing::log_events(log, "quorvane_downloader::ui"),
                  log};
}

std::expected<Credentials, LoginCheckError> typed(Credentials details) { return details; }
std::expected<bool, LoginCheckError> answer(bool yes) { return yes; }
// Returns a bare unexpected, which converts to the element type of either queue, so one helper
// serves typed details and yes/no answers.
std::unexpected<LoginCheckError> failing(LoginCheckError error) { return std::unexpected(std::move(error)); }

TEST(LoginCheck, SavedDetailsAcceptedAskNothingAndSaveNothing) {
  FakeStore store;
  store.saved = kSavedDetails;
  ScriptedPrompts prompts;
  FakeLogin login;
  login.accepted = kSavedDetails;

  CheckRun run = run_login_check(store, prompts, login);
  ASSERT_TRUE(run.result.has_value());
  // With saved details there is no "Checking login..." line; it appears in the runs where details
  // were typed.
  EXPECT_EQ(run.out, std::string(kHeader) + "Login successful.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(prompts.asked.empty());
  // Accepted details that came from the store are not written back to it.
  EXPECT_EQ(store.saves, 0);
  EXPECT_EQ(run.events, (std::vector<std::string>{"INFO login started", "INFO login completed save_status=AlreadySaved"}));
}

TEST(LoginCheck, FirstLoginAsksChecksAndSaves) {
  FakeStore store;
  ScriptedPrompts prompts;
  prompts.typed.push_back(typed(kTypedDetails));
  FakeLogin login;
  login.accepted = kTypedDetails;

  CheckRun run = run_login_check(store, prompts, login);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.out, std::string(kHeader) + "Checking login...\nLogin successful. Login details saved securely.\n");
  EXPECT_EQ(store.saved, kTypedDetails);
  EXPECT_EQ(run.events, (std::vector<std::string>{"INFO login started", "INFO login completed save_status=Saved"}));
  // Neither half of the details reaches the log.
  EXPECT_EQ(run.log.find(kTypedDetails.identifier), std::string::npos);
  // Searches the whole log text and not just the ui events, so an entry written by another module
  // would be caught too.
  EXPECT_EQ(run.log.find(kTypedDetails.password.view()), std::string::npos);
}

TEST(LoginCheck, UnreadableStoreSaysWhyAndOffersASessionWithoutSaving) {
  FakeStore store;
  store.read_error = CredentialReadError(CredentialReadError::Kind::Inaccessible);
  ScriptedPrompts prompts;
  // The yes goes to the session-only question, which is asked before any details are requested.
  prompts.answers.push_back(answer(true));
  prompts.typed.push_back(typed(kTypedDetails));
  FakeLogin login;
  login.accepted = kTypedDetails;

  CheckRun run = run_login_check(store, prompts, login);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.err, "The operating-system credential store could not be accessed. It may be locked.\n");
  EXPECT_EQ(prompts.asked, (std::vector<std::string>{"confirm_session_only", "credentials"}));
  EXPECT_EQ(run.out, std::string(kHeader) + "Checking login...\nLogin successful for this session only.\n");
  // The portal accepted the details, yet no save is even attempted: a store that could not be read
  // is not written to.
  EXPECT_EQ(store.saves, 0);
  EXPECT_EQ(run.events, (std::vector<std::string>{"INFO login started",
                                                  "WARN operating-system credential store could not be read",
                                                  "INFO login completed save_status=SessionOnly"}));
}

TEST(LoginCheck, FailedSaveIsToldOnStandardErrorAndTheSessionGoesOn) {
  FakeStore store;
  store.save_fails = true;
  ScriptedPrompts prompts;
  prompts.typed.push_back(typed(kTypedDetails));
  FakeLogin login;
  login.accepted = kTypedDetails;

  CheckRun run = run_login_check(store, prompts, login);
  ASSERT_TRUE(run.result.has_value());
  // The success line is missing here because success is reported on standard error, in the same
  // sentence as the failed save. The result still holds a client.
  EXPECT_EQ(run.out, std::string(kHeader) + "Checking login...\n");
  EXPECT_EQ(run.err, "Login successful, but the login details could not be saved. They will not be remembered.\n");
  EXPECT_EQ(run.events, (std::vector<std::string>{"INFO login started", "WARN login details could not be saved",
                                                  "INFO login completed save_status=Failed"}));
}

TEST(LoginCheck, RejectedSavedDetailsReplacedByAcceptedOnes) {
  FakeStore store;
  store.saved = kSavedDetails;
  ScriptedPrompts prompts;
  prompts.answers.push_back(answer(true));
  prompts.typed.push_back(typed(kTypedDetails));
  FakeLogin login;
  // Only the typed pair is accepted, so the saved pair is rejected first and leads to the
  // replacement question.
  login.accepted = kTypedDetails;

  CheckRun run = run_login_check(store, prompts, login);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(prompts.asked, (std::vector<std::string>{"replace_rejected", "credentials"}));
  EXPECT_EQ(login.attempts, (std::vector<Credentials>{kSavedDetails, kTypedDetails}));
  EXPECT_EQ(store.saved, kTypedDetails);
  // Two attempts were made, but "Checking login..." is printed once, for the typed details.
  EXPECT_EQ(run.out, std::string(kHeader) + "Checking login...\nLogin successful. Login details saved securely.\n");
  EXPECT_EQ(run.events, (std::vector<std::string>{"INFO login started", "WARN saved login details were rejected",
                                                  "INFO login completed save_status=Saved"}));
}

TEST(LoginCheck, FailureEndsTheStepWithoutAStatusLine) {
  FakeStore store;
  store.saved = kSavedDetails;
  ScriptedPrompts prompts;
  prompts.answers.push_back(answer(false));
  // No accepted pair is set, so the saved details are rejected; answering no then turns the
  // rejection into a cancellation.
  FakeLogin login;

  CheckRun run = run_login_check(store, prompts, login);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().kind(), Kind::Cancelled);
  EXPECT_EQ(run.out, kHeader);
  // login_check prints nothing about the error itself and leaves it to the caller in the result.
  // The log likewise has no "login completed" entry.
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.events,
            (std::vector<std::string>{"INFO login started", "WARN saved login details were rejected"}));
}

// The workflow's decisions, one row per situation.
struct WorkflowCase {
  // The empty initialisers let a row name just the fields that matter to it. Omitted expectations
  // are still checked: without asked, no question may be asked, and without saved_after, the store
  // must end up empty.
  const char* name{};
  std::optional<Credentials> saved{};
  std::optional<CredentialReadError> read_error{};
  std::vector<std::expected<bool, LoginCheckError>> answers{};
  std::vector<std::expected<Credentials, LoginCheckError>> typed{};
  std::optional<Credentials> accepted{};
  std::optional<VendorError> portal_failure{};
  // expected
  std::optional<SaveStatus> status{};  // nothing: an error
  std::optional<Kind> error{};
  std::optional<VendorError::Kind> vendor_error{};
  std::vector<std::string> asked{};
  std::vector<Credentials> attempts{};
  std::optional<Credentials> saved_after{};
};

TEST(LoginWorkflow, ChoosesTheSourceOfTheDetailsAndWhatIsSaved) {
  const auto rejected = VendorError::Kind::CredentialsRejected;
  const Credentials empty{"", ""};
  // Rejection is the one portal failure that leads to a question; a network error or a 503 ends
  // the workflow after one attempt. Replacements get a single try: saved pair rejected, yes, typed
  // pair rejected, and the vendor error is returned without asking again. In every row where saved
  // details fail, they stay in the store.
  const WorkflowCase cases[] = {
      {.name = "saved rejected, no",
       .saved = kSavedDetails,
       .answers = {answer(false)},
       .error = Kind::Cancelled,
       .asked = {"replace_rejected"},
       .attempts = {kSavedDetails},
       .saved_after = kSavedDetails},
      {.name = "saved rejected, Esc or Ctrl-C",
       .saved = kSavedDetails,
       .answers = {failing(LoginCheckError::cancelled())},
       .error = Kind::Cancelled,
       .asked = {"replace_rejected"},
       .attempts = {kSavedDetails},
       .saved_after = kSavedDetails},
      {.name = "saved rejected, terminal unreadable",
       .saved = kSavedDetails,
       .answers = {failing(LoginCheckError::prompt())},
       .error = Kind::Prompt,
       .asked = {"replace_rejected"},
       .attempts = {kSavedDetails},
       .saved_after = kSavedDetails},
      {.name = "saved rejected, replacements rejected too",
       .saved = kSavedDetails,
       .answers = {answer(true)},
       .typed = {typed(kTypedDetails)},
       .error = Kind::Vendor,
       .vendor_error = rejected,
       .asked = {"replace_rejected", "credentials"},
       .attempts = {kSavedDetails, kTypedDetails},
       .saved_after = kSavedDetails},
      {.name = "saved details, network failure",
       .saved = kSavedDetails,
       .portal_failure = VendorError(VendorError::Kind::Network),
       .error = Kind::Vendor,
       .vendor_error = VendorError::Kind::Network,
       .attempts = {kSavedDetails},
       .saved_after = kSavedDetails},
      {.name = "saved details, portal answers 503",
       .saved = kSavedDetails,
       .portal_failure = VendorError::http_status(503),
       .error = Kind::Vendor,
       .vendor_error = VendorError::Kind::HttpStatus,
       .attempts = {kSavedDetails},
       .saved_after = kSavedDetails},
      {.name = "nothing saved, typed details rejected",
       .typed = {typed(kTypedDetails)},
       .error = Kind::Vendor,
       .vendor_error = rejected,
       .asked = {"credentials"},
       .attempts = {kTypedDetails}},
      {.name = "nothing saved, Esc at the questions",
       .typed = {failing(LoginCheckError::cancelled())},
       .error = Kind::Cancelled,
       .asked = {"credentials"}},
      {.name = "nothing saved, terminal unreadable",
       .typed = {failing(LoginCheckError::prompt())},
       .error = Kind::Prompt,
       .asked = {"credentials"}},
      {.name = "nothing saved, empty details go to the portal as typed",
       .typed = {typed(empty)},
       .accepted = empty,
       .status = SaveStatus::Saved,
       .asked = {"credentials"},
       .attempts = {empty},
       .saved_after = empty},
      {.name = "store unreadable, no",
       .read_error = CredentialReadError(CredentialReadError::Kind::Corrupt),
       .answers = {answer(false)},
       .error = Kind::Cancelled,
       .asked = {"confirm_session_only"}},
      {.name = "store unreadable, Ctrl-C",
       .read_error = CredentialReadError(CredentialReadError::Kind::Unavailable),
       .answers = {failing(LoginCheckError::cancelled())},
       .error = Kind::Cancelled,
       .asked = {"confirm_session_only"}},
      {.name = "store unreadable, typed details rejected",
       .read_error = CredentialReadError(CredentialReadError::Kind::Unavailable),
       .answers = {answer(true)},
       .typed = {typed(kTypedDetails)},
       .error = Kind::Vendor,
       .vendor_error = rejected,
       .asked = {"confirm_session_only", "credentials"},
       .attempts = {kTypedDetails}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to each failure below. The ASSERT checks leave the whole test, so a row
    // that fails one keeps the later rows from running.
    SCOPED_TRACE(c.name);
    FakeStore store;
    store.saved = c.saved;
    store.read_error = c.read_error;
    ScriptedPrompts prompts;
    // Copied into the fakes because the prompts consume their queues from the front, while the
    // rows are constant.
    prompts.answers.assign(c.answers.begin(), c.answers.end());
    prompts.typed.assign(c.typed.begin(), c.typed.end());
    FakeLogin login;
    login.accepted = c.accepted;
    login.failure = c.portal_failure;

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Called directly because its result carries the save status, which login_check shows only as
    // text. The captured output is thrown away.
    auto result = login_workflow(store, prompts, login);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();

    if (c.status) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->save_status, *c.status);
    } else {
      ASSERT_FALSE(result.has_value());
      // The kind is compared with an optional, so a row that sets neither status nor error fails
      // here instead of passing unnoticed.
      EXPECT_EQ(result.error().kind(), c.error);
      if (c.vendor_error) {
        // Checked first because the next line dereferences it.
        ASSERT_TRUE(result.error().vendor_error());
        EXPECT_EQ(result.error().vendor_error()->kind(), *c.vendor_error);
      }
    }
    EXPECT_EQ(prompts.asked, c.asked);
    EXPECT_EQ(login.attempts, c.attempts);
    EXPECT_EQ(store.saved, c.saved_after);
  }
}

TEST(LoginPromptErrors, EscAndCtrlCCancelAnyOtherFailureIsATerminalError) {
  // The distinction matters further on: login_outcome gives nothing for a cancelled login but a
  // recorded failure for a prompt error.
  EXPECT_EQ(login_prompt_error(platform::PromptFailure::Cancelled).kind(), Kind::Cancelled);
  EXPECT_EQ(login_prompt_error(platform::PromptFailure::Interrupted).kind(), Kind::Cancelled);
  EXPECT_EQ(login_prompt_error(platform::PromptFailure::Failed).kind(), Kind::Prompt);
}

TEST(LoginCheckErrorMessage, IsFixedOrThePortalErrorsOwn) {
  EXPECT_EQ(LoginCheckError::cancelled().message(), "Login cancelled.");
  EXPECT_EQ(LoginCheckError::prompt().message(), "Could not read login details from the terminal.");
  const VendorError timeout(VendorError::Kind::Timeout);
  // Compared with the portal error's own message instead of a literal, so rewording that message
  // does not break this test.
  EXPECT_EQ(LoginCheckError::vendor(timeout).message(), timeout.message());
}

TEST(LoginOutcome, CancelledIsANormalEndFailuresAreRecordedUnderLogin) {
  EXPECT_EQ(login_outcome(LoginCheckError::cancelled()), std::nullopt);

  auto prompt = login_outcome(LoginCheckError::prompt());
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->operation, "login");
  // A terminal failure involves no portal error, so this field stays empty; for a rejected login
  // below it holds the original error.
  EXPECT_EQ(prompt->vendor_error, std::nullopt);
  EXPECT_EQ(prompt->message, "Could not read login details from the terminal.");

  const VendorError rejected(VendorError::Kind::CredentialsRejected);
  auto vendor = login_outcome(LoginCheckError::vendor(rejected));
  ASSERT_TRUE(vendor);
  EXPECT_EQ(vendor->operation, "login");
  EXPECT_EQ(vendor->vendor_error, rejected);
  EXPECT_EQ(vendor->message, rejected.message());
}

}  // namespace
}  // namespace quorvane_downloader::ui
