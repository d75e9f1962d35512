/*
 * Reads, writes and deletes one keyring entry through libsecret's blocking calls. Each operation
 * starts with a fresh search by the two attributes, so no item handle is kept between calls, and
 * then acts on the list it got back. Library errors are collected in an ErrorSlot and mapped by
 * classify; other failures are decided from the number of matches, the lock state or the bytes
 * themselves. Owning wrappers hold what libsecret hands over, so that early returns release it.
 */
#include "platform/secret.h"

#include <libsecret/secret.h>

#include <utility>

namespace quorvane_downloader::platform {
namespace {

constexpr const char* kSchemaName = "org.qvx-invoice-downloader.Credentials";
constexpr const char* kServiceAttribute = "service";
constexpr const char* kAccountAttribute = "account";
constexpr const char* kSecretContentType = "text/plain";

// Items are matched by the two attributes alone, not by our schema name, so
// that an item stored by another tool (secret-tool) under the same names is
// the same item and not a hidden second one.
const SecretSchema& schema() {
  static const SecretSchema instance = [] {
    // Value-initialised, so the attribute slots after the two set below stay null, which is how
    // libsecret finds the end of the list.
    SecretSchema s{};
    s.name = kSchemaName;
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return instance;
}

// Owns the GError a GLib call may hand back. GLib expects the pointer to be null on entry, so a
// slot must not be reused after a failure; a copy would free the same error twice.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { g_clear_error(&error_); }
  GError** out() { return &error_; }
  const GError* get() const { return error_; }

 private:
  GError* error_ = nullptr;
};

// The domain is checked before the code, since codes are only unique within a domain. A null
// error, from a call that failed without giving a reason, counts as Unavailable.
SecretFailure classify(const GError* error) {
  if (error == nullptr) return SecretFailure::Unavailable;
  if (error->domain == SECRET_ERROR) {
    if (error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT) {
      return SecretFailure::Inaccessible;
    }
    if (error->code == SECRET_ERROR_INVALID_FILE_FORMAT) return SecretFailure::Corrupt;
    return SecretFailure::Unavailable;
  }
  // We never cancel a call ourselves: a cancelled operation is a prompt the
  // user dismissed.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return SecretFailure::Inaccessible;
  return SecretFailure::Unavailable;
}

struct AttributesDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, AttributesDeleter>;

// Drops the list nodes and the reference held on each item. An empty GList is a null pointer, for
// which unique_ptr never calls this.
struct ItemListDeleter {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListDeleter>;

struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueDeleter>;

SecretSearchFlags search_flags(bool load_secrets) {
  // ALL: a second matching item must be seen, not silently ignored.
  // UNLOCK: a locked item is offered to the desktop's unlock prompt first.
  unsigned flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  return static_cast<SecretSearchFlags>(flags);
}

}  // namespace

// Takes over the reference it is given. Copies of a SecretServiceItem share one Connection, so the
// reference is dropped when the last copy goes.
struct SecretServiceItem::Connection {
  explicit Connection(SecretService* s) : service(s) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { g_object_unref(service); }
  SecretService* service;
};

namespace {

// The arguments after the schema are name and value pairs, closed by the null pointer.
Attributes build_attributes(const std::string& service, const std::string& account) {
  return Attributes(secret_attributes_build(&schema(), kServiceAttribute, service.c_str(), kAccountAttribute,
                                            account.c_str(), nullptr));
}

std::expected<ItemList, SecretFailure> search(SecretService* service, const std::string& service_name,
                                              const std::string& account, bool load_secrets) {
  Attributes attributes = build_attributes(service_name, account);
  if (!attributes) return std::unexpected(SecretFailure::Unavailable);
  ErrorSlot error;
  GList* items = secret_service_search_sync(service, &schema(), attributes.get(), search_flags(load_secrets),
                                            nullptr, error.out());
  // The error decides, not the list: a null list without an error means that nothing matched.
  if (error.get() != nullptr) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(classify(error.get()));
  }
  return ItemList(items);
}

}  // namespace

SecretServiceItem::SecretServiceItem(std::shared_ptr<Connection> connection, std::string service,
                                     std::string account)
    : connection_(std::move(connection)), service_(std::move(service)), account_(std::move(account)) {}

std::expected<SecretServiceItem, SecretFailure> SecretServiceItem::open(std::string service, std::string account) {
  ErrorSlot error;
  SecretService* handle = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
  if (handle == nullptr) return std::unexpected(classify(error.get()));
  // GLib ends the whole process when the session bus goes away under a shared
  // connection; losing the keyring must only make its calls fail.
  g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(handle)), FALSE);
  return SecretServiceItem(std::make_shared<Connection>(handle), std::move(service), std::move(account));
}

std::expected<std::optional<SecretText>, SecretFailure> SecretServiceItem::read() const {
  auto items = search(connection_->service, service_, account_, /*load_secrets=*/true);
  if (!items) return std::unexpected(items.error());
  GList* list = items->get();
  // No match is a successful answer without a value, distinct from a stored empty secret, which
  // gives a SecretText of length 0.
  if (list == nullptr) return std::optional<SecretText>();
  if (list->next != nullptr) return std::unexpected(SecretFailure::Corrupt);

  auto* item = static_cast<::SecretItem*>(list->data);
  // Still locked after the search means the unlock prompt was dismissed or
  // could not be shown.
  if (secret_item_get_locked(item)) return std::unexpected(SecretFailure::Inaccessible);
  Value value(secret_item_get_secret(item));
  if (!value) return std::unexpected(SecretFailure::Inaccessible);
  gsize length = 0;
  // The bytes belong to `value` and are only borrowed; the SecretText in the return statement
  // copies them before `value` is released.
  const gchar* bytes = secret_value_get(value.get(), &length);
  // This variant also rejects a NUL byte within the given length, so c_str() on the result never
  // shows a shortened secret.
  if (!g_utf8_validate_len(bytes, length, nullptr)) return std::unexpected(SecretFailure::Corrupt);
  return std::optional<SecretText>(std::in_place, std::string_view(bytes, length));
}

std::expected<void, SecretFailure> SecretServiceItem::write(std::string_view label, std::string_view secret) const {
  auto items = search(connection_->service, service_, account_, /*load_secrets=*/false);
  if (!items) return std::unexpected(items.error());
  GList* list = items->get();
  if (list != nullptr && list->next != nullptr) return std::unexpected(SecretFailure::Corrupt);

  Value value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), kSecretContentType));
  ErrorSlot error;
  // An existing item is changed in place and keeps its label. Storing into the default collection
  // instead could add a second match beside an item in another collection, and later reads would
  // then report Corrupt.
  if (list != nullptr) {
    auto* item = static_cast<::SecretItem*>(list->data);
    if (secret_item_get_locked(item)) return std::unexpected(SecretFailure::Inaccessible);
    if (!secret_item_set_secret_sync(item, value.get(), nullptr, error.out())) {
      return std::unexpected(classify(error.get()));
    }
    return {};
  }

  Attributes attributes = build_attributes(service_, account_);
  if (!attributes) return std::unexpected(SecretFailure::Unavailable);
  // A string_view need not end in a NUL, which the C call requires.
  const std::string label_text(label);
  if (!secret_service_store_sync(connection_->service, &schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                 label_text.c_str(), value.get(), nullptr, error.out())) {
    return std::unexpected(classify(error.get()));
  }
  return {};
}

std::expected<void, SecretFailure> SecretServiceItem::erase() const {
  auto items = search(connection_->service, service_, account_, /*load_secrets=*/false);
  if (!items) return std::unexpected(items.error());
  // Stops at the first locked or failing item. With three matches and the second locked, the first
  // is already deleted and the third untouched; a later call searches afresh.
  for (GList* node = items->get(); node != nullptr; node = node->next) {
    auto* item = static_cast<::SecretItem*>(node->data);
    if (secret_item_get_locked(item)) return std::unexpected(SecretFailure::Inaccessible);
    ErrorSlot error;
    if (!secret_item_delete_sync(item, nullptr, error.out())) return std::unexpected(classify(error.get()));
  }
  return {};
}

}  // namespace quorvane_downloader::platform
