/*
 * Converts between a string map and raw TXT entries, splitting each entry at its first "=" only.
 */
#include "Platform/DnsSd/TxtRecord.h"

namespace Platform::DnsSd {

TxtRecord TxtRecord::fromMap(const QMap<QString, QString> &pairs)
{
    TxtRecord record;
    for (auto it = pairs.cbegin(); it != pairs.cend(); ++it)
        record.entries.append(it.key().toUtf8() + '=' + it.value().toUtf8());
    return record;
}

QMap<QString, QString> TxtRecord::toMap() const
{
    QMap<QString, QString> pairs;
    for (const QByteArray &entry : entries) {
        const qsizetype eq = entry.indexOf('=');
        const QByteArray key = (eq < 0 ? entry : entry.left(eq)).toLower();
        // An entry such as "=x" has no key and is skipped; after "Path=a=b" gives "path" the value
        // "a=b", a later "PATH=c" is ignored.
        if (key.isEmpty() || pairs.contains(QString::fromUtf8(key)))
            continue;
        pairs.insert(QString::fromUtf8(key), eq < 0 ? QString() : QString::fromUtf8(entry.mid(eq + 1)));
    }
    return pairs;
}

} // namespace Platform::DnsSd
