#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

// A transport protection that exists only to put the encrypt-then-MAC names into the client's
// MAC proposal. Its cipher name is one no server implements, so it can never be negotiated; if
// it were, every operation fails with ETMAdvertiserMisuse.
//
// libssh takes its algorithm lists as names and keeps only the ones it implements, so the
// connect hands it macNames() as plain names (see SshAlgorithms); this class stays the one place
// that says which names are advertised and what a misuse reports.
class ETMMacAdvertiser final {
public:
    static QString cipherName();   // 40 characters, e-mail form, under ".invalid"
    static QStringList macNames(); // in the order they are advertised
    static constexpr int cipherBlockSize = 16;
    static QList<int> keySizes(const QString &macName); // throws ETMAdvertiserMisuse

    // Releases the keys and throws ETMAdvertiserMisuse.
    ETMMacAdvertiser(QByteArray initialKeys, const QString &macName);

    static constexpr int macLength() { return 0; }
    void updateKeys(const QByteArray &keys);                  // throws ETMAdvertiserMisuse
    QByteArray decryptFirstBlock(const QByteArray &packet);   // throws ETMAdvertiserMisuse
    QByteArray decryptAndVerify(const QByteArray &packet, uint32_t sequenceNumber); // throws
    QByteArray encrypt(const QByteArray &packet, uint32_t sequenceNumber);          // throws
};
