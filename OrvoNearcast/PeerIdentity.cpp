/*
 * Keeps one generated identifier per settings key, creating it on first use and returning the
 * stored text from then on.
 */
#include "OrvoNearcast/PeerIdentity.h"

#include <QSettings>
#include <QUuid>

namespace PeerIdentity {

QString peerID(const QString &key, QSettings &settings)
{
    const QString stored = settings.value(key).toString();
    if (!stored.isEmpty())
        return stored;
    const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    settings.setValue(key, fresh);
    // Written out at once, so that the next start finds the same ID even if the process ends
    // abruptly.
    settings.sync();
    return fresh;
}

void reset(const QString &key, QSettings &settings)
{
    settings.remove(key);
    settings.sync();
}

} // namespace PeerIdentity
