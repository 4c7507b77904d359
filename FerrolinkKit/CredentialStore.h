#pragma once

#include <QFuture>
#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>
#include <stop_token>

// The secrets of the saved sites, kept in the keyring (Secret Service) and never in a file:
// at most one login password and one key passphrase per site, keyed by the site's id. Every
// call goes to the process-wide Platform::SecretStore; keyring failures never throw: writes
// answer false, reads no secret, and unexpected failures are logged once per call.
//
// The calls are synchronous. The Secret Service is asked on the secret store's own worker
// thread; the caller waits for it, on the main thread at most the store's brief time-out (3 s)
// per call, elsewhere as long as D-Bus would (25 s) for a keyring that is busy. storeSecret()
// may wait far longer, for the user at the desktop's prompt. Windows neither wait on a slow
// keyring nor give up on it early: they use secretInBackground() and storeSecretInBackground().
//
// A secret the user asked to store that the keyring would not take is kept for this session
// instead: in memory only, never written anywhere, until the process ends, another secret is
// stored for the site or the secrets are deleted. secret() answers with it first.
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

// The secret kept for this session when there is one, else the keyring's.
std::optional<QString> secret(const QUuid &id, Purpose purpose);
// secret() on a thread of its own, for a caller that must not wait on the keyring (a connect
// started from a window). Ready at once with the session's copy when there is one.
QFuture<std::optional<QString>> secretInBackground(const QUuid &id, Purpose purpose);
// An absent or empty secret deletes the item. True when stored (or deleted). Where the keyring
// has no default collection this fails without asking for one (see storeSecret).
bool setSecret(const std::optional<QString> &secret, const QUuid &id, Purpose purpose);

// The outcome of storeSecret: stored in the keyring, or kept for this session only and why not
// stored, in words for the user; or superseded: the secret was deleted or replaced while the
// keyring's prompt was up, and is left alone.
struct StoreResult {
    bool stored = false;
    QString failure;
    bool superseded = false;
};
// Stores a secret the user asked to keep (the site editor's Save, the password prompt's "Save in
// Keyring"). Where the keyring has no default collection yet (a first session on a desktop
// without a login keyring), the Secret Service is asked to create one, through the desktop's own
// prompt, and the secret goes there. A secret still not stored is kept for this session. Blocks
// while the prompt is up (minutes at most) or until stop is requested: never on the main thread.
// An empty secret deletes, as setSecret does.
StoreResult storeSecret(const QString &secret, const QUuid &id, Purpose purpose, std::stop_token stop = {});
// storeSecret on a thread of its own, one store after the other. The secret serves this session
// from the call on, so that a connection started before the keyring answers finds it.
QFuture<StoreResult> storeSecretInBackground(const QString &secret, const QUuid &id, Purpose purpose);
// The secret of this purpose lives in this session only (the keyring did not take it, or has not
// answered yet).
bool isKeptForSession(const QUuid &id, Purpose purpose);

// True when the item is gone, also when there was none. The session's copy goes too.
bool deleteSecret(const QUuid &id, Purpose purpose);
// Both purposes, with the session's copies; outcomes are ignored.
void deleteAllSecrets(const QUuid &id);
bool hasSecret(const QUuid &id, Purpose purpose);
// The account texts (see account()) that have an item in the keyring, from one query that reads
// no secret; none when the keyring could not be asked (logged). For many sites at once, where
// one look-up per site would keep the caller waiting on the keyring that many times.
std::optional<QSet<QString>> storedAccounts();

} // namespace CredentialStore
