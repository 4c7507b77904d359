#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// Files that the transfer tests make and read on this machine (the test servers' folders too).
namespace TestFiles {

// Deterministic, not all alike, so a misplaced chunk shows.
inline QByteArray pattern(qint64 size, char seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char((i * 31 + seed + i / 4099) & 0xff);
    return data;
}

// Made or emptied, then written.
inline bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// "<unreadable>" when it can't be read.
inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace TestFiles
