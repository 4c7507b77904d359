#pragma once

#include "OrvoNearcast/PairedPeerStore.h"

#include <QJsonObject>
#include <QMap>

#include <memory>
#include <mutex>

class QSettings;

// Paired peers in the user's preferences: one byte-array value holding a JSON object from peer ID
// to record. Every operation reads the preferences afresh, so changes made through another store
// object over the same key are seen.
//
// Records are read one by one: a record that does not decode is skipped when reading but kept as
// it is when writing, and a stored value that is not such an object at all is never written over.
class UserDefaultsPairedPeerStore final : public PairedPeerStore {
public:
    static inline const QString defaultKey = QStringLiteral("com.halvane.orvonearcast.pairedPeers");

    // The application's standard preferences.
    explicit UserDefaultsPairedPeerStore(const QString &key = defaultKey);
    // Preferences in the given INI file.
    UserDefaultsPairedPeerStore(const QString &settingsFile, const QString &key);

    std::optional<PairedPeer> peer(const QString &id) const override;
    QList<PairedPeer> all() const override;
    bool upsert(const PairedPeer &peer) override;
    bool remove(const QString &id) override;
    void removeAll() override;

    struct Stored {
        // False when a value is present that is not a JSON object: it must not be written over.
        bool writable = true;
        QJsonObject raw;
        QMap<QString, PairedPeer> peers;
    };
    // Callers hold the lock.
    Stored load() const;
    void save(const QJsonObject &raw);

private:
    std::unique_ptr<QSettings> openSettings() const;

    QString m_settingsFile;
    QString m_key;
    mutable std::mutex m_lock;
};
