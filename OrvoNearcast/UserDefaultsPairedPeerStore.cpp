/*
 * Keeps the paired peers as one compact JSON object under a single settings key. load() returns
 * both the raw object and the records that decode: lookups read the decoded ones, while upsert and
 * remove edit the raw object and pass it to save(). Each public operation holds m_lock from its
 * read to its write, since load() and save() take no lock themselves.
 */
#include "OrvoNearcast/UserDefaultsPairedPeerStore.h"

#include "OrvoNearcast/NearcastLog.h"

#include <QJsonDocument>
#include <QSettings>

#include <algorithm>

namespace {

void reportUnreadable(const QString &key)
{
    NearcastLog::error(NearcastLog::Category::pairing, [&] {
        return QStringLiteral("paired peers under %1 cannot be read; left as they are").arg(key);
    });
}

} // namespace

UserDefaultsPairedPeerStore::UserDefaultsPairedPeerStore(const QString &key)
    : m_key(key)
{
}

UserDefaultsPairedPeerStore::UserDefaultsPairedPeerStore(const QString &settingsFile, const QString &key)
    : m_settingsFile(settingsFile)
    , m_key(key)
{
}

std::unique_ptr<QSettings> UserDefaultsPairedPeerStore::openSettings() const
{
    // The one-argument constructor leaves the path empty, which selects the application's own
    // preferences here.
    if (m_settingsFile.isEmpty())
        return std::make_unique<QSettings>(QStringLiteral("halvane"), QStringLiteral("Ferrolink"));
    return std::make_unique<QSettings>(m_settingsFile, QSettings::IniFormat);
}

UserDefaultsPairedPeerStore::Stored UserDefaultsPairedPeerStore::load() const
{
    Stored stored;
    const QVariant value = openSettings()->value(m_key);
    // An absent key is an empty store that may be written, so the first upsert creates the value.
    if (!value.isValid())
        return stored;
    // A plain string under the key ends here even if its text is JSON, because save() writes a
    // byte array.
    if (value.typeId() != QMetaType::QByteArray) {
        stored.writable = false;
        return stored;
    }
    const QJsonDocument document = QJsonDocument::fromJson(value.toByteArray());
    // Malformed JSON gives a null document, so it fails this test just as an array does.
    if (!document.isObject()) {
        stored.writable = false;
        return stored;
    }
    stored.raw = document.object();
    for (auto it = stored.raw.constBegin(); it != stored.raw.constEnd(); ++it) {
        if (auto record = PairedPeer::fromJson(it.value()))
            stored.peers.insert(it.key(), std::move(*record));
    }
    return stored;
}

void UserDefaultsPairedPeerStore::save(const QJsonObject &raw)
{
    const auto settings = openSettings();
    settings->setValue(m_key, QJsonDocument(raw).toJson(QJsonDocument::Compact));
    settings->sync();
}

std::optional<PairedPeer> UserDefaultsPairedPeerStore::peer(const QString &id) const
{
    std::lock_guard guard(m_lock);
    const Stored stored = load();
    const auto it = stored.peers.constFind(id);
    if (it == stored.peers.constEnd())
        return std::nullopt;
    return *it;
}

QList<PairedPeer> UserDefaultsPairedPeerStore::all() const
{
    std::lock_guard guard(m_lock);
    QList<PairedPeer> peers = load().peers.values();
    // Newest pairing first. values() comes in ID order and the sort is stable, so peers paired at
    // the same time stay ordered by ID.
    std::stable_sort(peers.begin(), peers.end(),
                     [](const PairedPeer &a, const PairedPeer &b) { return a.pairedAt > b.pairedAt; });
    return peers;
}

bool UserDefaultsPairedPeerStore::upsert(const PairedPeer &peer)
{
    const std::optional<QJsonObject> record = peer.toJson();
    if (!record)
        return false;
    std::lock_guard guard(m_lock);
    Stored stored = load();
    if (!stored.writable) {
        reportUnreadable(m_key);
        return false;
    }
    // Replaces the record already held for this ID, if there is one.
    stored.raw.insert(peer.id, *record);
    save(stored.raw);
    return true;
}

bool UserDefaultsPairedPeerStore::remove(const QString &id)
{
    std::lock_guard guard(m_lock);
    Stored stored = load();
    if (!stored.writable) {
        reportUnreadable(m_key);
        return false;
    }
    // An unknown ID changes nothing here, and the call still returns true.
    stored.raw.remove(id);
    save(stored.raw);
    return true;
}

void UserDefaultsPairedPeerStore::removeAll()
{
    // The key goes whatever it holds, including a value that upsert and remove refuse to touch.
    std::lock_guard guard(m_lock);
    const auto settings = openSettings();
    settings->remove(m_key);
    settings->sync();
}
