#pragma once

#include "FerrolinkKit/TransferProtocolKind.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUuid>

#include <array>
#include <exception>
#include <optional>
#include <variant>

// One saved server connection. A plain value: copies are independent and may cross threads.
// Secrets are never part of it; they live in the keyring under the site's id.
struct TransferSite {
    enum class AuthMethod {
        Password,
        PrivateKey,
    };

    // A JSON value that is not a site record. description() names the offending key.
    class DecodingError : public std::exception {
    public:
        explicit DecodingError(QString description);
        const char *what() const noexcept override { return m_what.constData(); }
        const QString &description() const { return m_description; }

    private:
        QString m_description;
        QByteArray m_what;
    };

    QUuid id;
    QString name;
    TransferProtocolKind transferProtocol = TransferProtocolKind::Sftp;
    QString host;
    qint64 port = 22;
    QString username;
    AuthMethod authMethod = AuthMethod::Password;
    QString privateKeyPath;
    QString remotePath;
    qint64 connectionTimeout = 15;

    static constexpr qint64 defaultConnectionTimeout = 15;

    // The blank site: a fresh id, empty texts, SFTP on 22, password, 15 s.
    TransferSite();
    // Every field; an absent port becomes the protocol's default port.
    TransferSite(QUuid id, QString name, TransferProtocolKind transferProtocol, QString host,
                 std::optional<qint64> port, QString username, AuthMethod authMethod,
                 QString privateKeyPath, QString remotePath, qint64 connectionTimeout);

    // Missing or null keys take the blank site's values (the port that of the decoded
    // protocol); a value of the wrong JSON type, an id that is not a UUID or an unknown
    // protocol or method text throws DecodingError. Other keys are ignored.
    static TransferSite fromJson(const QJsonValue &value);
    // All ten keys, empty texts included; the id in upper-case canonical form.
    QJsonObject toJson() const;

    // The record's keys and values, in sorted key order as QJsonObject keeps them. toJson() and
    // the site file's writer are both made from it, so that the two cannot disagree.
    struct JsonField {
        QLatin1StringView key;
        std::variant<QString, qint64> value;
    };
    std::array<JsonField, 10> jsonFields() const;

    // Host and user name not blank, port in 1…65535.
    bool isValid() const;
    // Trimmed name, else the host as stored, else "New Site".
    QString displayName() const;
    // "SFTP://user@host:22" with user and host trimmed and lower-cased: the server account.
    QString connectionIdentity() const;
    // Two connection identities are one server account when their texts are canonically
    // equivalent: a host typed with combining marks is the host of its composed form.
    static bool sameConnectionIdentity(const QString &a, const QString &b);
    // The form in which identities that are the same account are equal texts, for look-ups.
    static QString comparableIdentity(const QString &identity);
    // "user@host:22 · SFTP", an empty user or host shown as an em dash.
    QString summary() const;
    // privateKeyPath with a leading "~" or "~user" expanded; nothing else changes.
    QString resolvedKeyPath() const;
    // remotePath trimmed; nothing when that is empty.
    std::optional<QString> initialPath() const;

    // All ten fields; texts compare by content (canonically equivalent texts are equal).
    friend bool operator==(const TransferSite &a, const TransferSite &b);
    friend bool operator!=(const TransferSite &a, const TransferSite &b) { return !(a == b); }

    static QList<AuthMethod> allAuthMethods();
    // "password" or "privateKey".
    static QString toString(AuthMethod method);
    // Exact, case-sensitive.
    static std::optional<AuthMethod> authMethodFromString(const QString &text);
    // "Password" or "SSH Private Key".
    static QString displayName(AuthMethod method);
};

Q_DECLARE_METATYPE(TransferSite)
