#pragma once

// One item in the freedesktop Secret Service (gnome-keyring, KWallet...) on the
// D-Bus session bus, found by two attributes. This is the only place that
// includes libsecret. Every call blocks until the service has answered, and an
// unlock prompt the service shows is waited for.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_text.h"

namespace quorvane_downloader::platform {

// Every failure of the Secret Service side, reduced to what the user can act on.
enum class SecretFailure {
  // No Secret Service on the bus, D-Bus or transport trouble, session
  // encryption failures, attribute values the service rejects.
  Unavailable,
  // The collection or item is locked (an unlock prompt was dismissed or could
  // not be shown), or the service returned no result.
  Inaccessible,
  // The stored secret is not UTF-8 text, or more than one item matches.
  Corrupt,
};

// The item with attributes service=<service> and account=<account>, stored in
// the default collection. The attribute names are those every Secret Service
// tool uses (secret-tool lookup service ... account ...).
class SecretServiceItem {
 public:
  // Connects to the Secret Service (once per process; later calls share the
  // connection). Fails with the kind of failure when there is none to talk to.
  static std::expected<SecretServiceItem, SecretFailure> open(std::string service, std::string account);

  // The secret as UTF-8 text, or nothing when no item matches. A locked item is
  // unlocked first, which may show the desktop's prompt. The secret goes from
  // libsecret's own wiped memory straight into the SecretText.
  std::expected<std::optional<SecretText>, SecretFailure> read() const;

  // Replaces the secret of the matching item, or creates the item in the
  // default collection under `label` when there is none. libsecret copies the
  // secret into memory of its own that it wipes. Fails with Corrupt,
  // changing nothing, when more than one item matches.
  std::expected<void, SecretFailure> write(std::string_view label, std::string_view secret) const;

  // Deletes every matching item; none matching counts as success.
  std::expected<void, SecretFailure> erase() const;

 private:
  struct Connection;
  SecretServiceItem(std::shared_ptr<Connection> connection, std::string service, std::string account);

  std::shared_ptr<Connection> connection_;
  std::string service_;
  std::string account_;
};

}  // namespace quorvane_downloader::platform
