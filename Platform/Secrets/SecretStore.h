#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <stop_token>

namespace Platform {

// Names one generic-password item: the two attributes it is stored and found by.
struct SecretKey {
    QString service;
    QString account;

    friend bool operator==(const SecretKey &a, const SecretKey &b)
    {
        return a.service == b.service && a.account == b.account;
    }
};

// The outcome of one call. Failed carries the backend's error: for libsecret the GError's
// domain and code (our own time-outs and a missing session bus are reported as GIO errors).
struct SecretStatus {
    enum class Kind { Success, NotFound, Failed };

    Kind kind = Kind::Success;
    QString domain;
    int code = 0;
    QString message;

    static SecretStatus success() { return {}; }
    static SecretStatus notFound() { return {Kind::NotFound, {}, 0, {}}; }
    static SecretStatus failed(QString domain, int code, QString message = {})
    {
        return {Kind::Failed, std::move(domain), code, std::move(message)};
    }
    // Failures of the store's own, which no backend error names (domain "secret-store"): an add
    // found no default collection to put the item in; the prompt to create one was dismissed (by
    // the user, or by a desktop that has no prompter to show).
    static inline const QString ownDomain = QStringLiteral("secret-store");
    enum OwnCode { NoDefaultCollection = 1, PromptDismissed = 2 };
    static SecretStatus noDefaultCollection()
    {
        return failed(ownDomain, NoDefaultCollection, QStringLiteral("The keyring has no default collection"));
    }
    static SecretStatus promptDismissed()
    {
        return failed(ownDomain, PromptDismissed, QStringLiteral("The keyring's prompt was dismissed"));
    }

    bool isSuccess() const { return kind == Kind::Success; }
    bool isNotFound() const { return kind == Kind::NotFound; }
    bool is(OwnCode own) const { return kind == Kind::Failed && domain == ownDomain && code == own; }
    // "<domain> <code>" for a failure, the way our log lines show it.
    QString codeText() const;
    // A failure in a sentence for the user: what happened, not the codes.
    QString userText() const;
};

struct SecretLookup {
    SecretStatus status;
    // Present only with Success; the bytes exactly as stored.
    std::optional<QByteArray> data;
};

struct SecretAccounts {
    SecretStatus status;
    // With Success: the account attribute of every item of the service, locked ones included.
    QSet<QString> accounts;
};

// A store of generic-password items, one per (service, account), with the four calls of a
// keychain: update the data of an existing item, add a new one, copy the data of one, delete
// every matching item. Calls are synchronous and thread-safe; none throws.
//
// New items go into the default collection. Where there is none yet (a first session on a
// desktop without a login keyring), add() fails with noDefaultCollection at once, and
// createDefaultCollection() asks for one: that may show the desktop's own prompt and wait for the
// user, so it is never called where a wait would freeze a window.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Changes only the data of the existing item; NotFound when there is none.
    virtual SecretStatus update(const SecretKey &key, const QByteArray &data) = 0;
    // Creates the item (replacing one with the same attributes) in the default collection.
    virtual SecretStatus add(const SecretKey &key, const QByteArray &data) = 0;
    // The data of the first matching item; NotFound when there is none.
    virtual SecretLookup copy(const SecretKey &key) = 0;
    // Deletes every matching item; NotFound when there was none.
    virtual SecretStatus remove(const SecretKey &key) = 0;
    // Which accounts of a service have an item, in one query; no secret is read or unlocked.
    virtual SecretAccounts accounts(const QString &service) = 0;
    // Makes a default collection when there is none (Success when there is one afterwards). Waits
    // for the user's answer to the prompt, at most the store's own limit, and ends early, failed,
    // when stop is requested.
    virtual SecretStatus createDefaultCollection(std::stop_token stop = {}) = 0;

    // The process-wide store: the Secret Service through libsecret unless a test replaced it.
    static std::shared_ptr<SecretStore> shared();
    // Replaces the process-wide store; null restores the Secret Service.
    static void setShared(std::shared_ptr<SecretStore> store);
};

} // namespace Platform
