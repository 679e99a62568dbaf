/*
 * Stores, reads, deletes and lists text secrets in the desktop keyring through libsecret's
 * blocking calls. Each function makes NUL-terminated copies of its arguments, calls libsecret with
 * the shared schema, and checks the returned error before it trusts the result. Failures leave as
 * SecretServiceError, while a missing item is an ordinary result. The owning pointer types at the
 * top release what libsecret hands over on every path, including a throw.
 */
#include "DivorMacCore/ControlPlane/SecretServiceKeychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <set>
#include <utility>

namespace {

// Items carry the application's own schema, so lookups never match an item
// another program stored under the same attribute names.
const SecretSchema* genericPasswordSchema() {
    // Built once, on first use, and kept for the life of the program, so the pointer returned
    // stays valid for every call.
    static const SecretSchema schema = [] {
        SecretSchema value{};
        value.name = "com.tandrel.DavozuVuzuVevar.GenericPassword";
        value.flags = SECRET_SCHEMA_NONE;
        value.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        value.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // The entry with a null name ends the attribute list.
        value.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return value;
    }();
    return &schema;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPointer = std::unique_ptr<GError, ErrorFree>;

// Wipes the secret's memory before freeing it.
struct PasswordFree {
    void operator()(gchar* password) const { secret_password_free(password); }
};
using PasswordPointer = std::unique_ptr<gchar, PasswordFree>;

// Drops the reference held on each item as well as the list's own nodes. An empty GList is a null
// pointer, so an empty ItemListPointer means that nothing matched.
struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemListPointer = std::unique_ptr<GList, ItemListFree>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashTablePointer = std::unique_ptr<GHashTable, HashTableUnref>;

// Receives a GError out-parameter and owns whatever libsecret put there.
class ErrorSlot {
public:
    // GLib expects the pointer to be null when a call begins, so use a fresh slot for each call.
    GError** out() { return &raw_; }
    // Ownership passes to the caller and the slot is null again, so the destructor has nothing
    // left to free.
    ErrorPointer take() { return ErrorPointer(std::exchange(raw_, nullptr)); }
    ~ErrorSlot() {
        if (raw_ != nullptr) g_error_free(raw_);
    }

private:
    GError* raw_ = nullptr;
};

[[noreturn]] void throwSecretServiceError(SecretServiceError::Operation operation, ErrorPointer error) {
    // A call can report failure without filling in an error; that case gets the code -1.
    if (!error) throw SecretServiceError(operation, -1, "no reason given");
    throw SecretServiceError(operation, static_cast<std::int32_t>(error->code),
                             error->message != nullptr ? error->message : "no reason given");
}

std::string operationName(SecretServiceError::Operation operation) {
    switch (operation) {
        case SecretServiceError::Operation::update: return "update";
        case SecretServiceError::Operation::add: return "add";
        case SecretServiceError::Operation::read: return "read";
        case SecretServiceError::Operation::remove: return "delete";
    }
    // Reached only by a value outside the enumeration.
    return {};
}

}  // namespace

// A read that fails without a reason gives "Secret Service read failed (-1): no reason given".
SecretServiceError::SecretServiceError(Operation operation_, std::int32_t code_, const std::string& reason)
    : std::runtime_error("Secret Service " + operationName(operation_) + " failed (" + std::to_string(code_) +
                         "): " + reason),
      operation(operation_),
      code(code_) {}

namespace SecretServiceKeychain {

void save(std::string_view service, std::string_view account, std::string_view secret) {
    // A string_view need not end in NUL, while libsecret takes C strings, hence the copies.
    const std::string serviceText(service);
    const std::string accountText(account);
    // Listing the item's attributes tells an update from an add without
    // unlocking or reading any secret.
    ErrorSlot searchError;
    ItemListPointer existing(secret_password_search_sync(genericPasswordSchema(), SECRET_SEARCH_ALL, nullptr,
                                                         searchError.out(), "service", serviceText.c_str(),
                                                         "account", accountText.c_str(), nullptr));
    // Whether an item exists is still unknown when the search itself fails; that failure is
    // reported as an update.
    if (ErrorPointer error = searchError.take()) throwSecretServiceError(SecretServiceError::Operation::update, std::move(error));
    const auto operation = existing ? SecretServiceError::Operation::update : SecretServiceError::Operation::add;
    // libsecret would take the text only up to the first NUL and store a shortened secret, so such
    // a secret is refused. The check follows the search so that the error can name the right
    // operation.
    if (secret.find('\0') != std::string_view::npos) {
        throw SecretServiceError(operation, -1, "the secret contains a NUL character");
    }
    const std::string secretText(secret);
    const std::string label = serviceText + " (" + accountText + ")";
    ErrorSlot storeError;
    // Storing under the same attributes replaces the existing item in place.
    const gboolean stored = secret_password_store_sync(
        genericPasswordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secretText.c_str(), nullptr,
        storeError.out(), "service", serviceText.c_str(), "account", accountText.c_str(), nullptr);
    ErrorPointer error = storeError.take();
    // Either sign counts as failure: a false result, even without an error, or an error that was
    // set.
    if (!stored || error) throwSecretServiceError(operation, std::move(error));
}

std::optional<std::string> load(std::string_view service, std::string_view account) {
    const std::string serviceText(service);
    const std::string accountText(account);
    ErrorSlot lookupError;
    PasswordPointer password(secret_password_lookup_sync(genericPasswordSchema(), nullptr, lookupError.out(),
                                                         "service", serviceText.c_str(), "account",
                                                         accountText.c_str(), nullptr));
    // The error has to be looked at first: a null password means no item only when no error was
    // set. Otherwise a locked or unreachable keyring would look empty.
    if (ErrorPointer error = lookupError.take()) throwSecretServiceError(SecretServiceError::Operation::read, std::move(error));
    if (!password) return std::nullopt;
    // Copies the text out before PasswordPointer wipes and frees libsecret's own buffer.
    return std::string(password.get());
}

bool remove(std::string_view service, std::string_view account) {
    const std::string serviceText(service);
    const std::string accountText(account);
    ErrorSlot clearError;
    const gboolean removed = secret_password_clear_sync(genericPasswordSchema(), nullptr, clearError.out(), "service",
                                                        serviceText.c_str(), "account", accountText.c_str(), nullptr);
    // As in load, false means that nothing was there to delete only once an error has been ruled
    // out.
    if (ErrorPointer error = clearError.take()) throwSecretServiceError(SecretServiceError::Operation::remove, std::move(error));
    return removed != FALSE;
}

std::vector<std::string> accounts(std::string_view service) {
    const std::string serviceText(service);
    ErrorSlot searchError;
    // Leaving out the account attribute makes the search match every account under the service.
    ItemListPointer items(secret_password_search_sync(genericPasswordSchema(), SECRET_SEARCH_ALL, nullptr,
                                                      searchError.out(), "service", serviceText.c_str(), nullptr));
    if (ErrorPointer error = searchError.take()) throwSecretServiceError(SecretServiceError::Operation::read, std::move(error));
    // The set both sorts and removes repeats: items for "b", "a" and "a" come out as "a", "b".
    std::set<std::string> found;
    for (GList* item = items.get(); item != nullptr; item = item->next) {
        HashTablePointer attributes(secret_retrievable_get_attributes(SECRET_RETRIEVABLE(item->data)));
        if (!attributes) continue;
        // The table owns this text, so it is copied into the set before the table is released at
        // the end of the round. Items without an account are skipped.
        const auto* account = static_cast<const gchar*>(g_hash_table_lookup(attributes.get(), "account"));
        if (account != nullptr) found.insert(account);
    }
    return {found.begin(), found.end()};
}

bool sessionBusReachable() {
    ErrorSlot connectError;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, connectError.out());
    if (connection == nullptr) return false;
    // Gives back only the reference obtained here; the session connection is shared within the
    // process.
    g_object_unref(connection);
    return true;
}

}  // namespace SecretServiceKeychain
