#include "credentials.h"

#include <cstddef>
#include <vector>

#include "platform/invariant.h"
#include "platform/json_text.h"
#include "platform/translation.h"
#include "platform/utf8.h"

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

// The record's JSON, read and written by hand so that the password goes
// straight into wiped buffers (a general JSON library keeps copies of every
// token in buffers of its own).
class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : text_(text) {}

  // The top level must be one object; of its members only the two strings we
  // know are taken, each once; everything else must be well-formed JSON.
  std::optional<Credentials> read() {
    if (text_.starts_with(kByteOrderMark)) at_ = kByteOrderMark.size();
    skip_white_space();
    if (!take('{')) return std::nullopt;
    std::optional<platform::SecretText> identifier;
    std::optional<platform::SecretText> password;
    skip_white_space();
    if (!take('}')) {
      do {
        skip_white_space();
        auto name = string();
        if (!name) return std::nullopt;
        skip_white_space();
        if (!take(':')) return std::nullopt;
        skip_white_space();
        if (*name == kIdentifierMember || *name == kPasswordMember) {
          auto& slot = *name == kPasswordMember ? password : identifier;
          // Two values for one member: which one is meant cannot be told.
          if (slot || peek() != '"') return std::nullopt;
          slot = string();
          if (!slot) return std::nullopt;
        } else if (!skip_value()) {
          return std::nullopt;
        }
        skip_white_space();
      } while (take(','));
      if (!take('}')) return std::nullopt;
    }
    skip_white_space();
    if (at_ != text_.size() || !identifier || !password) return std::nullopt;
    return Credentials{std::string(identifier->view()), std::move(*password)};
  }

 private:
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool take(char c) {
    if (peek() != c || at_ >= text_.size()) return false;
    ++at_;
    return true;
  }
  void skip_white_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool literal(std::string_view word) {
    if (!text_.substr(at_).starts_with(word)) return false;
    at_ += word.size();
    return true;
  }
  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }
  bool number() {
    take('-');
    if (!take('0') && !digits()) return false;
    if (take('.') && !digits()) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }
  // A JSON string, decoded; nothing when it is malformed or not UTF-8.
  std::optional<platform::SecretText> string() {
    if (!take('"')) return std::nullopt;
    platform::SecretText out;
    for (;;) {
      if (at_ >= text_.size()) return std::nullopt;
      const auto byte = static_cast<unsigned char>(text_[at_]);
      if (byte == '"') {
        ++at_;
        return out;
      }
      if (byte < 0x20) return std::nullopt;
      if (byte >= 0x80) {
        const auto scalar = platform::decode_utf8_step(text_.substr(at_));
        if (!scalar.valid) return std::nullopt;
        out.append(text_.substr(at_, scalar.length));
        at_ += scalar.length;
        continue;
      }
      ++at_;
      if (byte != '\\') {
        out.push_back(static_cast<char>(byte));
        continue;
      }
      const auto next = [this]() -> int {
        return at_ < text_.size() ? static_cast<unsigned char>(text_[at_++]) : -1;
      };
      if (platform::json::decode_escape(next, out)) return std::nullopt;
    }
  }
  bool scalar_value() {
    switch (peek()) {
      case '"': return string().has_value();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }
  // A member name and its colon inside a skipped object.
  bool member_name() {
    skip_white_space();
    if (!string()) return false;
    skip_white_space();
    return take(':');
  }
  // Any JSON value, nested ones included, without recursion: the open
  // containers are kept on a stack of their closing brackets.
  bool skip_value() {
    std::vector<char> open;
    for (;;) {
      skip_white_space();
      if (take('{')) {
        skip_white_space();
        if (!take('}')) {
          open.push_back('}');
          if (!member_name()) return false;
          continue;
        }
      } else if (take('[')) {
        skip_white_space();
        if (!take(']')) {
          open.push_back(']');
          continue;
        }
      } else if (!scalar_value()) {
        return false;
      }
      // A value has ended: close what ends with it, then find the next value.
      for (;;) {
        if (open.empty()) return true;
        skip_white_space();
        if (take(',')) {
          if (open.back() == '}' && !member_name()) return false;
          break;
        }
        if (!take(open.back())) return false;
        open.pop_back();
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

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

std::optional<Credentials> parse_credentials(std::string_view secret) { return RecordReader(secret).read(); }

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
