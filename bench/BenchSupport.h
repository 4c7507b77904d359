#pragma once

// Small helpers the benchmark programs share.

#include <QCryptographicHash>
#include <QFile>
#include <QMap>
#include <QString>

namespace BenchSupport {

// KEY=VALUE lines of a fixture's env file (scripts/sshd-fixture.sh writes one); empty when missing.
inline QMap<QString, QString> readEnv(const QString &path)
{
    QMap<QString, QString> env;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return env;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            env.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)).trimmed());
    }
    return env;
}

// SHA-256 of a file's contents; empty when it can't be read.
inline QByteArray sha256(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

} // namespace BenchSupport
