#include "TestSupport/SshdFixture.h"

#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <sys/types.h>
#include <unistd.h>

namespace TestSupport {

namespace {

[[noreturn]] void malformed(const QString &path, const QString &what)
{
    std::fprintf(stderr, "FAIL: %s: %s\n", qPrintable(path), qPrintable(what));
    std::exit(1);
}

// Running and not a zombie: a killed daemon may wait a while for init to reap it.
bool processRunning(const QString &pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size())
        return false;
    const char state = line.at(close + 2);
    return state != 'Z' && state != 'X';
}

} // namespace

SshdFixture SshdFixture::load()
{
    const QString dir = fixtureDir();
    if (dir.isEmpty())
        skipAll(QStringLiteral("FERRO_FIXTURE_DIR is not set: run the test through ctest"));
    const QString path = dir + QStringLiteral("/sshd.env");
    const QMap<QString, QString> env = readEnvFile(path);
    if (env.isEmpty())
        skipAll(QStringLiteral("the sshd fixture is not running (%1 is missing)").arg(path));
    if (env.contains(QStringLiteral("SSHD_UNAVAILABLE")))
        skipAll(QStringLiteral("the sshd fixture could not start: %1")
                    .arg(env.value(QStringLiteral("SSHD_UNAVAILABLE"))));

    auto text = [&](const char *key) {
        const QString value = env.value(QLatin1String(key));
        if (value.isEmpty())
            malformed(path, QStringLiteral("%1 is missing").arg(QLatin1String(key)));
        return value;
    };
    auto number = [&](const char *key, uint max) {
        bool ok = false;
        const uint value = text(key).toUInt(&ok);
        if (!ok || value > max)
            malformed(path, QStringLiteral("%1 is not a number").arg(QLatin1String(key)));
        return value;
    };
    auto file = [&](const char *key) {
        const QString value = text(key);
        if (!QFileInfo::exists(value))
            skipAll(QStringLiteral("the sshd fixture's files are gone (%1); stale %2")
                        .arg(value, path));
        return value;
    };

    // An env file left by an interrupted run names servers that are gone.
    const QStringList pids = text("SSHD_PIDS").split(QLatin1Char(','));
    for (const QString &pid : pids) {
        bool ok = false;
        if (pid.toInt(&ok) <= 0 || !ok)
            malformed(path, QStringLiteral("SSHD_PIDS is malformed"));
        if (!processRunning(pid))
            skipAll(QStringLiteral("the sshd fixture's server %1 is not running; stale %2")
                        .arg(pid, path));
    }

    SshdFixture f;
    f.host = text("SSHD_HOST");
    f.port = quint16(number("SSHD_PORT", 65535));
    f.noSftpPort = quint16(number("SSHD_NOSFTP_PORT", 65535));
    f.legacyPort = quint16(number("SSHD_LEGACY_PORT", 65535));
    f.user = text("SSHD_USER");
    f.password = text("SSHD_PASSWORD");
    f.uid = number("SSHD_UID", 0xfffffffe);
    f.gid = number("SSHD_GID", 0xfffffffe);
    f.home = file("SSHD_HOME");
    f.knownHosts = file("SSHD_KNOWN_HOSTS");
    f.hostKeyEd25519 = file("SSHD_HOST_KEY_ED25519");
    f.hostKeyRsa = file("SSHD_HOST_KEY_RSA");
    f.keyEd25519 = file("SSHD_KEY_ED25519");
    f.keyEd25519Encrypted = file("SSHD_KEY_ED25519_ENCRYPTED");
    f.keyRsa = file("SSHD_KEY_RSA");
    f.keyRsaEncrypted = file("SSHD_KEY_RSA_ENCRYPTED");
    f.keyPassphrase = text("SSHD_KEY_PASSPHRASE");
    f.keyEcdsa = file("SSHD_KEY_ECDSA");
    f.keyRsaPem = file("SSHD_KEY_RSA_PEM");
    f.keyUnauthorized = file("SSHD_KEY_UNAUTHORIZED");
    f.logDir = file("SSHD_LOG_DIR");
    return f;
}

QString SshdFixture::makeRemoteDir(const QString &name) const
{
    const QString path = QDir(home).filePath(name);
    QDir(path).removeRecursively();
    if (!QDir().mkpath(path))
        return {};
    // mkpath may have made parents too: the test user owns everything from home down.
    for (QString p = path; p.startsWith(home + QLatin1Char('/'));
         p = QFileInfo(p).path()) {
        if (::chown(QFile::encodeName(p).constData(), uid_t(uid), gid_t(gid)) != 0)
            return {};
    }
    return path;
}

} // namespace TestSupport
