/*
 * Turns login details into a small JSON record and back, and keeps that record as one item in the
 * operating system's credential store. Opening the item can fail, and the store then holds the
 * reason in place of the item, so load, save and remove test for it before doing anything else.
 * Loading reads the secret and passes it through a strict streaming reader; saving serialises
 * first and writes after. Failures from the platform layer are narrowed on the way out to the
 * error types callers see.
 */
#include "credentials.h"

#include <nlohmann/json.hpp>

#include <cstddef>

namespace quorvane_downloader {
namespace {

constexpr std::string_view kUnavailableMessage = "The operating-system credential store is unavailable.";
constexpr std::string_view kInaccessibleMessage =
    "The operating-system credential store could not be accessed. It may be locked.";
constexpr std::string_view kCorruptMessage = "The saved login details are corrupt or unreadable.";
constexpr std::string_view kDeleteMessage =
    "The saved login details could not be removed from the operating-system credential store.";

// How the item shows up in a keyring manager.
constexpr std::string_view kItemLabel = "Quorvane login details (qvx-invoice-downloader)";

constexpr std::string_view kIdentifierMember = "identifier";
constexpr std::string_view kPasswordMember = "password";

// The switch has no default, so a compiler's switch warning can point out a new enumerator; the
// return after it serves values outside the enumeration.
CredentialReadError::Kind read_error_kind(platform::SecretFailure failure) {
  switch (failure) {
    case platform::SecretFailure::Unavailable:
      return CredentialReadError::Kind::Unavailable;
    case platform::SecretFailure::Inaccessible:
      return CredentialReadError::Kind::Inaccessible;
    case platform::SecretFailure::Corrupt:
      return CredentialReadError::Kind::Corrupt;
  }
  return CredentialReadError::Kind::Unavailable;
}

// Reads the record without building a document: the top level must be one
// object; of its members only the two strings we know are taken, each once.
class RecordReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Both members must have been seen: {"identifier":"a"} alone gives nothing. An empty string
  // counts as seen.
  std::optional<Credentials> result() const {
    if (!identifier_ || !password_) return std::nullopt;
    return Credentials{*identifier_, *password_};
  }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }

  // Only strings directly in the top object can be login details. In {"x":{"password":"p"}} the
  // string arrives at depth 2 and goes to scalar(), which skips it.
  bool string(string_t& value) override {
    if (depth_ == 1) {
      if (current_ == Member::Identifier) return take(identifier_, value);
      if (current_ == Member::Password) return take(password_, value);
    }
    return scalar();
  }

  bool start_object(std::size_t) override { return open_container(/*is_object=*/true); }
  bool end_object() override { return close_container(); }
  bool start_array(std::size_t) override { return open_container(/*is_object=*/false); }
  bool end_array() override { return close_container(); }

  // Nested keys leave current_ alone, so it still names the top-level member whose value is being
  // read.
  bool key(string_t& name) override {
    if (depth_ == 1) {
      if (name == kIdentifierMember) {
        current_ = Member::Identifier;
      } else if (name == kPasswordMember) {
        current_ = Member::Password;
      } else {
        current_ = Member::Other;
      }
    }
    return true;
  }

  // Returning false makes sax_parse report failure for malformed text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Member { None, Identifier, Password, Other };

  // False from a handler ends the parse. {"password":7} is refused at depth 1, while {"x":7} and
  // {"x":[7]} pass and are ignored.
  bool scalar() {
    // A scalar at the top, or a known member that is not a string.
    if (depth_ == 0) return false;
    return depth_ > 1 || (current_ != Member::Identifier && current_ != Member::Password);
  }

  bool take(std::optional<std::string>& slot, string_t& value) {
    // Two values for one member: which one is meant cannot be told.
    if (slot) return false;
    slot = std::move(value);
    return true;
  }

  // Refuses a top-level array, and an object or array as the value of a known member. Hence
  // anything deeper than depth 1 belongs to an unknown member.
  bool open_container(bool is_object) {
    if (depth_ == 0 && !is_object) return false;
    if (depth_ == 1 && (current_ == Member::Identifier || current_ == Member::Password)) return false;
    ++depth_;
    return true;
  }

  // The parser pairs each end with an earlier start, so the depth cannot fall below zero.
  bool close_container() {
    --depth_;
    return true;
  }

  // Number of objects and arrays now open: 0 outside the record, 1 directly inside it.
  int depth_ = 0;
  Member current_ = Member::None;
  // Unset means not seen yet, which is how take() notices a repeated member.
  std::optional<std::string> identifier_;
  std::optional<std::string> password_;
};

}  // namespace

std::string_view CredentialReadError::message() const {
  switch (kind_) {
    case Kind::Unavailable:
      return kUnavailableMessage;
    case Kind::Inaccessible:
      return kInaccessibleMessage;
    case Kind::Corrupt:
      return kCorruptMessage;
  }
  return kUnavailableMessage;
}

std::string_view CredentialDeleteError::message() const { return kDeleteMessage; }

// Gives nothing when either text is not valid UTF-8, because dump() throws on it.
std::optional<std::string> serialize_credentials(const Credentials& credentials) {
  nlohmann::ordered_json record;
  record[kIdentifierMember] = credentials.identifier;
  record[kPasswordMember] = credentials.password;
  try {
    // Compact, non-ASCII kept as UTF-8; text that is not UTF-8 cannot be stored.
    return record.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Syntax errors, refused shapes and missing members all end in the same empty result; load()
// reports it as Corrupt.
std::optional<Credentials> parse_credentials(std::string_view secret) {
  RecordReader reader;
  try {
    if (!nlohmann::json::sax_parse(secret, &reader)) return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return reader.result();
}

// Always returns a store. A failure to open is kept and comes back as the error of a later load().
KeyringCredentialStore KeyringCredentialStore::create() {
  auto item = platform::SecretServiceItem::open(std::string(kCredentialService), std::string(kCredentialAccount));
  if (!item) return KeyringCredentialStore(std::unexpected(read_error_kind(item.error())));
  return KeyringCredentialStore(std::move(*item));
}

std::expected<std::optional<Credentials>, CredentialReadError> KeyringCredentialStore::load() {
  if (!item_) return std::unexpected(CredentialReadError(item_.error()));
  auto secret = item_->read();
  if (!secret) return std::unexpected(CredentialReadError(read_error_kind(secret.error())));
  // The read worked but there is no item: that is an empty success, not an error.
  if (!*secret) return std::optional<Credentials>();
  auto credentials = parse_credentials(**secret);
  if (!credentials) return std::unexpected(CredentialReadError(CredentialReadError::Kind::Corrupt));
  return credentials;
}

std::expected<void, CredentialSaveFailed> KeyringCredentialStore::save(const Credentials& credentials) {
  if (!item_) return std::unexpected(CredentialSaveFailed{});
  // Serialising comes before the write, so details that cannot be encoded leave the stored item
  // untouched.
  auto secret = serialize_credentials(credentials);
  if (!secret) return std::unexpected(CredentialSaveFailed{});
  if (!item_->write(kItemLabel, *secret)) return std::unexpected(CredentialSaveFailed{});
  return {};
}

std::expected<void, CredentialDeleteError> KeyringCredentialStore::remove() {
  if (!item_) return std::unexpected(CredentialDeleteError{});
  if (!item_->erase()) return std::unexpected(CredentialDeleteError{});
  return {};
}

}  // namespace quorvane_downloader
