#include "credentials.h"

#include <array>
#include <cstddef>

#include "platform/invariant.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/translation.h"

namespace quorvane_downloader {
namespace {

using platform::translatable;

constexpr std::string_view kUnavailableMessage = translatable("The operating-system credential store is unavailable.");
constexpr std::string_view kInaccessibleMessage =
    translatable("The operating-system credential store could not be accessed. It may be locked.");
constexpr std::string_view kCorruptMessage = translatable("The saved login details are corrupt or unreadable.");
constexpr std::string_view kDeleteMessage =
    translatable("The saved login details could not be removed from the operating-system credential store.");

// How the item shows up in a keyring manager. Stored with the item, so it stays
// as it is whatever language the run that saved it spoke.
constexpr std::string_view kItemLabel = "Quorvane login details (qvx-invoice-downloader)";

constexpr std::string_view kIdentifierMember = "identifier";
constexpr std::string_view kPasswordMember = "password";

CredentialReadError::Kind read_error_kind(platform::SecretFailure failure) {
  switch (failure) {
    case platform::SecretFailure::Unavailable:
      return CredentialReadError::Kind::Unavailable;
    case platform::SecretFailure::Inaccessible:
      return CredentialReadError::Kind::Inaccessible;
    case platform::SecretFailure::Corrupt:
      return CredentialReadError::Kind::Corrupt;
  }
  panic("unknown secret failure");
}

// The record's JSON is read and written by hand, so that the password goes
// straight into wiped buffers (a general JSON library keeps copies of every
// token in buffers of its own). Of its members only the two strings we know are
// taken, each once; any other is skipped, however deep it nests, but must be
// well-formed JSON. A byte-order mark before it is no part of it.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
enum : std::size_t { kIdentifier, kPassword };
constexpr std::array<platform::json::Member, 2> kRecordMembers = {{
    {kIdentifierMember, platform::json::Presence::Required},
    {kPasswordMember, platform::json::Presence::Required},
}};

}  // namespace

std::string_view CredentialReadError::message() const {
  switch (kind_) {
    case Kind::Unavailable:
      return platform::tr(kUnavailableMessage);
    case Kind::Inaccessible:
      return platform::tr(kInaccessibleMessage);
    case Kind::Corrupt:
      return platform::tr(kCorruptMessage);
  }
  panic("unknown credential read error");
}

std::string_view CredentialDeleteError::message() const { return platform::tr(kDeleteMessage); }

std::optional<platform::SecretText> serialize_credentials(const Credentials& credentials) {
  // Compact, non-ASCII kept as UTF-8; text that is not UTF-8 cannot be stored.
  platform::SecretText record;
  record.append("{\"");
  record.append(kIdentifierMember);
  record.append("\":");
  if (!platform::json::append_string(record, credentials.identifier)) return std::nullopt;
  record.append(",\"");
  record.append(kPasswordMember);
  record.append("\":");
  if (!platform::json::append_string(record, credentials.password.view())) return std::nullopt;
  record.push_back('}');
  return record;
}

std::optional<Credentials> parse_credentials(std::string_view secret) {
  if (secret.starts_with(kByteOrderMark)) secret.remove_prefix(kByteOrderMark.size());
  platform::json::Reader reader(secret, platform::json::kAnyDepth);
  std::optional<platform::SecretText> identifier;
  std::optional<platform::SecretText> password;
  auto read = reader.read_record(kRecordMembers, platform::json::OtherMembers::Skipped, [&](std::size_t member) {
    return reader.read_string((member == kPassword ? password : identifier).emplace());
  });
  if (!read || !reader.finish()) return std::nullopt;
  return Credentials{std::string(identifier->view()), std::move(*password)};
}

KeyringCredentialStore KeyringCredentialStore::create() {
  auto item = platform::SecretServiceItem::open(std::string(kCredentialService), std::string(kCredentialAccount));
  if (!item) return KeyringCredentialStore(std::unexpected(read_error_kind(item.error())));
  return KeyringCredentialStore(std::move(*item));
}

std::expected<std::optional<Credentials>, CredentialReadError> KeyringCredentialStore::load() {
  if (!item_) return std::unexpected(CredentialReadError(item_.error()));
  auto secret = item_->read();
  if (!secret) return std::unexpected(CredentialReadError(read_error_kind(secret.error())));
  if (!*secret) return std::optional<Credentials>();
  auto credentials = parse_credentials((*secret)->view());
  if (!credentials) return std::unexpected(CredentialReadError(CredentialReadError::Kind::Corrupt));
  return credentials;
}

std::expected<void, CredentialSaveFailed> KeyringCredentialStore::save(const Credentials& credentials) {
  if (!item_) return std::unexpected(CredentialSaveFailed{});
  auto secret = serialize_credentials(credentials);
  if (!secret) return std::unexpected(CredentialSaveFailed{});
  if (!item_->write(kItemLabel, secret->view())) return std::unexpected(CredentialSaveFailed{});
  return {};
}

std::expected<void, CredentialDeleteError> KeyringCredentialStore::remove() {
  if (!item_) return std::unexpected(CredentialDeleteError{});
  if (!item_->erase()) return std::unexpected(CredentialDeleteError{});
  return {};
}

}  // namespace quorvane_downloader
