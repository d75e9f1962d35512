#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_downloader {

// The login details as typed: no trimming, no emptiness check.
struct Credentials {
  std::string identifier;
  std::string password;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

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

}  // namespace quorvane_downloader
