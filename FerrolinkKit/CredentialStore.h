#pragma once

#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>

// The secrets of the saved sites, kept in the keyring (Secret Service) and never in a file:
// at most one login password and one key passphrase per site, keyed by the site's id. Every
// call goes to the process-wide Platform::SecretStore; keyring failures never throw: writes
// answer false, reads no secret, and unexpected failures are logged once per call.
//
// The calls are synchronous. The Secret Service is asked on the secret store's own worker
// thread; the caller waits for it, at most the store's time-out (3 s) per call.
namespace CredentialStore {

enum class Purpose {
    Password,
    KeyPassphrase,
};

// "password" or "keyPassphrase".
QString toString(Purpose purpose);
// Exact, case-sensitive.
std::optional<Purpose> purposeFromString(const QString &text);

// "com.halvane.FerrolinkKit".
QString service();
// "<UPPER-CASE UUID>|<purpose>": the item's account attribute.
QString account(const QUuid &id, Purpose purpose);

std::optional<QString> secret(const QUuid &id, Purpose purpose);
// An absent or empty secret deletes the item. True when stored (or deleted).
bool setSecret(const std::optional<QString> &secret, const QUuid &id, Purpose purpose);
// True when the item is gone, also when there was none.
bool deleteSecret(const QUuid &id, Purpose purpose);
// Both purposes; outcomes are ignored.
void deleteAllSecrets(const QUuid &id);
bool hasSecret(const QUuid &id, Purpose purpose);
// The account texts (see account()) that have an item in the keyring, from one query that reads
// no secret; none when the keyring could not be asked (logged). For many sites at once, where
// one look-up per site would keep the caller waiting on the keyring that many times.
std::optional<QSet<QString>> storedAccounts();

} // namespace CredentialStore
