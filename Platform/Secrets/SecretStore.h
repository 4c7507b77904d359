#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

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

    bool isSuccess() const { return kind == Kind::Success; }
    bool isNotFound() const { return kind == Kind::NotFound; }
    // "<domain> <code>" for a failure, the way our log lines show it.
    QString codeText() const;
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
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Changes only the data of the existing item; NotFound when there is none.
    virtual SecretStatus update(const SecretKey &key, const QByteArray &data) = 0;
    // Creates the item (replacing one with the same attributes).
    virtual SecretStatus add(const SecretKey &key, const QByteArray &data) = 0;
    // The data of the first matching item; NotFound when there is none.
    virtual SecretLookup copy(const SecretKey &key) = 0;
    // Deletes every matching item; NotFound when there was none.
    virtual SecretStatus remove(const SecretKey &key) = 0;
    // Which accounts of a service have an item, in one query; no secret is read or unlocked.
    virtual SecretAccounts accounts(const QString &service) = 0;

    // The process-wide store: the Secret Service through libsecret unless a test replaced it.
    static std::shared_ptr<SecretStore> shared();
    // Replaces the process-wide store; null restores the Secret Service.
    static void setShared(std::shared_ptr<SecretStore> store);
};

} // namespace Platform
