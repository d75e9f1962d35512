#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "credentials_record.h"
#include "platform/secret.h"

namespace quorvane_downloader {

// Where the login details are kept in the Secret Service.
inline constexpr std::string_view kCredentialService = "qvx-invoice-downloader";
inline constexpr std::string_view kCredentialAccount = "default";

class CredentialReadError {
 public:
  enum class Kind { Unavailable, Inaccessible, Corrupt };
  explicit CredentialReadError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string_view message() const;
  friend bool operator==(const CredentialReadError&, const CredentialReadError&) = default;

 private:
  Kind kind_;
};

class CredentialDeleteError {
 public:
  std::string_view message() const;
};

// A failed save carries no detail: it is neither shown nor logged.
struct CredentialSaveFailed {};

// Where saved login details live. Replaceable so that the login workflow and
// the menu can be tested without a Secret Service.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The saved details, nothing when none are saved, or why they could not be read.
  virtual std::expected<std::optional<Credentials>, CredentialReadError> load() = 0;
  virtual std::expected<void, CredentialSaveFailed> save(const Credentials& credentials) = 0;
  // Removing details that are not there succeeds. (`delete` is a C++ keyword.)
  virtual std::expected<void, CredentialDeleteError> remove() = 0;
};

// The saved details as the secret of one Secret Service item, as compact JSON
// {"identifier":"...","password":"..."}.
class KeyringCredentialStore final : public CredentialStore {
 public:
  // Never fails: a store that cannot reach the Secret Service remembers why and
  // answers every call with that reason for the rest of the run. Named `create`
  // because `new` is a C++ keyword.
  static KeyringCredentialStore create();

  std::expected<std::optional<Credentials>, CredentialReadError> load() override;
  // Fails when the store is unusable, the details are not UTF-8 text, or the
  // Secret Service refuses the write.
  std::expected<void, CredentialSaveFailed> save(const Credentials& credentials) override;
  std::expected<void, CredentialDeleteError> remove() override;

 private:
  explicit KeyringCredentialStore(std::expected<platform::SecretServiceItem, CredentialReadError::Kind> item)
      : item_(std::move(item)) {}
  std::expected<platform::SecretServiceItem, CredentialReadError::Kind> item_;
};

// The record kept as the secret. Exposed for its tests.
std::optional<platform::SecretText> serialize_credentials(const Credentials& credentials);
// Members other than the two are ignored; a missing, repeated or non-string
// member, anything after the object, or text that is not JSON (or strings that
// are not UTF-8) gives nothing.
std::optional<Credentials> parse_credentials(std::string_view secret);

}  // namespace quorvane_downloader
