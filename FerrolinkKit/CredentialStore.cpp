/*
 * Keeps site secrets in the keyring, with an in-process table, SessionSecrets, for those the
 * keyring has not taken. Both are addressed by the same account text. Reads ask the table first
 * and the keyring second. storeSecret() puts a secret in the table, writes it to the keyring and
 * removes the table's copy once that write succeeds; deletion clears both. The background variants
 * run the same synchronous functions on two separate serial executors, and the table's mutex keeps
 * it consistent across threads.
 */
#include "FerrolinkKit/CredentialStore.h"

#include "OrvoLog/Log.h"
#include "Platform/Async/SerialExecutor.h"
#include "Platform/Secrets/SecretStore.h"

#include <QHash>
#include <QStringDecoder>

#include <mutex>

namespace CredentialStore {

namespace {

const QString category = QStringLiteral("transmit");

// The upper-case form is part of the stored account text, so changing it would leave existing
// keyring items under names that are no longer looked up.
QString idText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

Platform::SecretKey keyOf(const QUuid &id, Purpose purpose)
{
    return {service(), account(id, purpose)};
}

// Secrets the keyring did not take, by account text; this process's memory only.
class SessionSecrets {
public:
    static SessionSecrets &shared()
    {
        static SessionSecrets secrets;
        return secrets;
    }
    // Returns a copy made under the lock, so the caller's value stays valid when another thread
    // drops or replaces the entry.
    std::optional<QString> find(const QString &account) const
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_secrets.constFind(account);
        return it == m_secrets.constEnd() ? std::nullopt : std::optional<QString>(*it);
    }
    void keep(const QString &account, const QString &secret)
    {
        std::lock_guard lock(m_mutex);
        m_secrets.insert(account, secret);
    }
    void drop(const QString &account)
    {
        std::lock_guard lock(m_mutex);
        m_secrets.remove(account);
    }
    // Only while it still is the copy of that secret: a later one stays.
    void dropIfSame(const QString &account, const QString &secret)
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_secrets.find(account);
        if (it != m_secrets.end() && *it == secret)
            m_secrets.erase(it);
    }

private:
    // Guards m_secrets, which callers' threads and both executors reach; mutable so that the const
    // find() can lock it.
    mutable std::mutex m_mutex;
    QHash<QString, QString> m_secrets;
};

// Update, else add: the keyring's outcome of one write, logged when it failed.
Platform::SecretStatus writeSecret(const QByteArray &data, const QUuid &id, Purpose purpose)
{
    const auto store = Platform::SecretStore::shared();
    const Platform::SecretKey key = keyOf(id, purpose);
    // Update first, so that an existing item keeps whatever else it carries.
    const Platform::SecretStatus updated = store->update(key, data);
    if (updated.isSuccess())
        return updated;
    // Only "not found" leads on to an add. After any other failure an item may well exist, so the
    // error is returned as it is.
    if (!updated.isNotFound()) {
        Log::shared().error(category, QStringLiteral("Keyring update failed for %1: libsecret error %2")
                                          .arg(idText(id), updated.codeText()));
        return updated;
    }
    // A missing default collection is returned as its own status, which storeSecret() uses to
    // decide whether to ask for a collection and write again.
    const Platform::SecretStatus added = store->add(key, data);
    if (added.is(Platform::SecretStatus::NoDefaultCollection)) {
        Log::shared().error(category, QStringLiteral("Keyring add failed for %1: the keyring has no default collection")
                                          .arg(idText(id)));
    } else if (!added.isSuccess()) {
        Log::shared().error(category, QStringLiteral("Keyring add failed for %1: libsecret error %2")
                                          .arg(idText(id), added.codeText()));
    }
    return added;
}

Platform::SerialExecutor &storeExecutor()
{
    static Platform::SerialExecutor executor(QStringLiteral("CredentialStore.store"));
    return executor;
}

// Not the store's: a read is not held up behind a store that waits for the desktop's prompt.
Platform::SerialExecutor &readExecutor()
{
    static Platform::SerialExecutor executor(QStringLiteral("CredentialStore.read"));
    return executor;
}

} // namespace

// These words are the second half of each account text, so renaming one would cut off the items
// already stored under it.
QString toString(Purpose purpose)
{
    switch (purpose) {
    case Purpose::Password:
        return QStringLiteral("password");
    case Purpose::KeyPassphrase:
        return QStringLiteral("keyPassphrase");
    }
    return {};
}

// Compares against toString() itself, so the two directions cannot drift apart. A new purpose has
// to be added to this list, and to the one in deleteAllSecrets().
std::optional<Purpose> purposeFromString(const QString &text)
{
    for (Purpose purpose : {Purpose::Password, Purpose::KeyPassphrase}) {
        if (text == toString(purpose))
            return purpose;
    }
    return std::nullopt;
}

QString service()
{
    return QStringLiteral("com.halvane.FerrolinkKit");
}

QString account(const QUuid &id, Purpose purpose)
{
    return idText(id) + QLatin1Char('|') + toString(purpose);
}

std::optional<QString> secret(const QUuid &id, Purpose purpose)
{
    if (auto kept = SessionSecrets::shared().find(account(id, purpose)))
        return kept;
    const Platform::SecretLookup lookup = Platform::SecretStore::shared()->copy(keyOf(id, purpose));
    // A missing item is an ordinary answer and is not logged, unlike the failures below. Callers
    // see no secret in both cases.
    if (lookup.status.isNotFound())
        return std::nullopt;
    // A successful status without data is handled as a failed read, which also makes the
    // dereference of lookup.data below valid.
    if (!lookup.status.isSuccess() || !lookup.data) {
        Log::shared().error(category, QStringLiteral("Keyring read failed for %1 (%2): libsecret error %3")
                                          .arg(idText(id), toString(purpose), lookup.status.codeText()));
        return std::nullopt;
    }
    // Bytes that are not UTF-8 are no secret of ours; a byte-order mark stays part of it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder(*lookup.data);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The session's copy is looked up on the calling thread, so that answer needs no executor.
// Otherwise the queued secret() looks there again before asking the keyring, and so finds a copy
// kept in the meantime.
QFuture<std::optional<QString>> secretInBackground(const QUuid &id, Purpose purpose)
{
    if (auto kept = SessionSecrets::shared().find(account(id, purpose)))
        return QtFuture::makeReadyFuture(std::optional<QString>(std::move(kept)));
    return readExecutor().run([id, purpose] { return secret(id, purpose); });
}

bool setSecret(const std::optional<QString> &secret, const QUuid &id, Purpose purpose)
{
    if (!secret || secret->isEmpty())
        return deleteSecret(id, purpose);

    // Whatever happens, the session's copy is older than this secret.
    SessionSecrets::shared().drop(account(id, purpose));
    // A text with unpaired surrogates has no UTF-8 form. Qt's encoder would write a
    // replacement for each without reporting an error, so look before encoding.
    if (!secret->isValidUtf16())
        return false;
    return writeSecret(secret->toUtf8(), id, purpose).isSuccess();
}

// The secret enters the session table before the keyring is tried, so the failure returns after
// that point need no clean-up: the copy simply stays and serves secret(). Only a successful write
// takes it out again. An empty secret takes the deletion path and is never kept.
StoreResult storeSecret(const QString &secret, const QUuid &id, Purpose purpose, std::stop_token stop)
{
    if (secret.isEmpty()) {
        if (deleteSecret(id, purpose))
            return {true, {}};
        return {false, QStringLiteral("The keyring could not remove the saved one.")};
    }
    const QString name = account(id, purpose);
    SessionSecrets::shared().keep(name, secret);
    if (!secret.isValidUtf16())
        return {false, QStringLiteral("It holds characters that have no UTF-8 form.")};
    const QByteArray data = secret.toUtf8();

    Platform::SecretStatus status = writeSecret(data, id, purpose);
    // Only this status leads to the prompt and a second write. Other failures fall through to the
    // status check below.
    if (status.is(Platform::SecretStatus::NoDefaultCollection)) {
        Log::shared().info(category, QStringLiteral("The keyring has no default collection; asking the Secret Service "
                                                    "to create one"));
        const Platform::SecretStatus created = Platform::SecretStore::shared()->createDefaultCollection(stop);
        if (!created.isSuccess()) {
            Log::shared().error(category, QStringLiteral("Creating the keyring's default collection failed: %1 (%2)")
                                              .arg(created.codeText(), created.message));
            return {false, QStringLiteral("There is no default keyring to keep it in, and making one failed. ")
                               + created.userText()};
        }
        // The prompt may have been up for minutes: a secret deleted or replaced meanwhile is not
        // brought back.
        if (SessionSecrets::shared().find(name) != secret)
            return {false, {}, true};
        // Reached only while the session still holds this same text. After a deletion the look-up
        // is empty, which also compares unequal, so the function has already returned as
        // superseded.
        status = writeSecret(data, id, purpose);
    }
    if (!status.isSuccess())
        return {false, status.userText()};
    // Compares before dropping, because another thread may have kept a newer secret while this
    // write ran; that one must stay until its own store succeeds.
    SessionSecrets::shared().dropIfSame(name, secret);
    return {true, {}};
}

// Keeps the secret before queueing, since an earlier store may hold the executor for as long as
// its prompt is up. An empty secret is not kept, as it stands for a deletion that storeSecret()
// carries out. The lambda captures copies, so the caller's arguments need not outlive the call.
QFuture<StoreResult> storeSecretInBackground(const QString &secret, const QUuid &id, Purpose purpose)
{
    if (!secret.isEmpty())
        SessionSecrets::shared().keep(account(id, purpose), secret);
    Platform::SerialExecutor &executor = storeExecutor();
    return executor.run([secret, id, purpose, stop = executor.stopToken()] {
        return storeSecret(secret, id, purpose, stop);
    });
}

bool isKeptForSession(const QUuid &id, Purpose purpose)
{
    return SessionSecrets::shared().find(account(id, purpose)).has_value();
}

// Dropping the session's copy also signals a storeSecret() waiting at the prompt, which then finds
// its secret gone and does not write it. "Not found" counts as success, so deleting twice still
// answers true.
bool deleteSecret(const QUuid &id, Purpose purpose)
{
    SessionSecrets::shared().drop(account(id, purpose));
    const Platform::SecretStatus status = Platform::SecretStore::shared()->remove(keyOf(id, purpose));
    return status.isSuccess() || status.isNotFound();
}

void deleteAllSecrets(const QUuid &id)
{
    const auto store = Platform::SecretStore::shared();
    for (Purpose purpose : {Purpose::Password, Purpose::KeyPassphrase}) {
        SessionSecrets::shared().drop(account(id, purpose));
        store->remove(keyOf(id, purpose));
    }
}

// Reads the whole secret through secret(), so it can wait on the keyring just as long, and a
// failed read or undecodable bytes answer false too.
bool hasSecret(const QUuid &id, Purpose purpose)
{
    return secret(id, purpose).has_value();
}

std::optional<QSet<QString>> storedAccounts()
{
    // Asks the keyring alone, so secrets kept only for the session are not in the result. An empty
    // set means that nothing is stored, while nullopt means that the search failed.
    Platform::SecretAccounts found = Platform::SecretStore::shared()->accounts(service());
    if (!found.status.isSuccess()) {
        Log::shared().error(category, QStringLiteral("Keyring search failed: libsecret error %1")
                                          .arg(found.status.codeText()));
        return std::nullopt;
    }
    // A member of a local object is not moved implicitly on return, so std::move is needed to
    // avoid copying the set.
    return std::move(found.accounts);
}

} // namespace CredentialStore
