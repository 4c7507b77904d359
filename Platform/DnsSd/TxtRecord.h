#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

namespace Platform::DnsSd {

// The TXT record of a service: a list of "key=value" strings, each at most 255 bytes.
struct TxtRecord {
    QList<QByteArray> entries;

    friend bool operator==(const TxtRecord &, const TxtRecord &) = default;

    // One "key=value" entry per pair, in key order.
    static TxtRecord fromMap(const QMap<QString, QString> &pairs);
    // Keys compare without regard to ASCII case and the first occurrence of a key wins; a key
    // without "=" has an empty value. Keys are returned lower-cased.
    QMap<QString, QString> toMap() const;
};

} // namespace Platform::DnsSd
