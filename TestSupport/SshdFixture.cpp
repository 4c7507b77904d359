/*
 * Turns the env file into a filled SshdFixture, makes folders that the remote user owns, and swaps
 * the host key of the rekey server. While loading, whatever shows that the servers are absent or
 * stale ends in skipAll(), and a value that is missing or cannot be parsed ends in malformed();
 * both end the process, so a caller of load() holds a complete fixture. The key swap follows the
 * server through its log: it counts lines before the signal and waits for the count to rise.
 */
#include "TestSupport/SshdFixture.h"

#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QTest>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace TestSupport {

namespace {

// Does not return, so the lambdas in load() need no error path of their own after calling it.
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
    // The command name stands in parentheses and may hold a ")" itself, so the last one counts. In
    // "12 (sshd) S 1" the state letter is two characters after it.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size())
        return false;
    const char state = line.at(close + 2);
    return state != 'Z' && state != 'X';
}

// Connects and closes at once; the local port of that connection, or 0 when it was refused.
quint16 probe(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Stays 0 if either call below fails, which the caller reads as "not listening yet".
    quint16 local = 0;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        sockaddr_in self{};
        socklen_t length = sizeof self;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &length) == 0)
            local = ntohs(self.sin_port);
    }
    ::close(fd);
    return local;
}

// Reads the whole file anew on each call, so polling sees lines added since. -1 tells a file that
// cannot be opened from one without the text (0).
int countIn(const QString &path, const QByteArray &text)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return int(file.readAll().count(text));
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

    // An empty value counts as missing, as "KEY=" and an absent key look the same here.
    auto text = [&](const char *key) {
        const QString value = env.value(QLatin1String(key));
        if (value.isEmpty())
            malformed(path, QStringLiteral("%1 is missing").arg(QLatin1String(key)));
        return value;
    };
    // The maximum guards the narrowing casts below: a port of 70000 ends the run instead of
    // wrapping to 4464. A sign or trailing letters make toUInt() fail as well.
    auto number = [&](const char *key, uint max) {
        bool ok = false;
        const uint value = text(key).toUInt(&ok);
        if (!ok || value > max)
            malformed(path, QStringLiteral("%1 is not a number").arg(QLatin1String(key)));
        return value;
    };
    // A path that is named but no longer exists means a stale env file, not a malformed one, so
    // this skips instead of failing.
    auto file = [&](const char *key) {
        const QString value = text(key);
        if (!QFileInfo::exists(value))
            skipAll(QStringLiteral("the sshd fixture's files are gone (%1); stale %2")
                        .arg(value, path));
        return value;
    };

    // An env file left by an interrupted run names servers that are gone.
    const QStringList pids = text("SSHD_PIDS").split(QLatin1Char(','));
    // One dead server is enough to skip, since a test may use any of them. An empty entry, as in
    // "12,,13", is malformed.
    for (const QString &pid : pids) {
        bool ok = false;
        if (pid.toInt(&ok) <= 0 || !ok)
            malformed(path, QStringLiteral("SSHD_PIDS is malformed"));
        if (!processRunning(pid))
            skipAll(QStringLiteral("the sshd fixture's server %1 is not running; stale %2")
                        .arg(pid, path));
    }

    // Changes the environment of the whole process, so it waits until the servers are known to run
    // and comes before a test can open a connection.
    usePrivateHome();
    SshdFixture f;
    f.host = text("SSHD_HOST");
    f.port = quint16(number("SSHD_PORT", 65535));
    f.noSftpPort = quint16(number("SSHD_NOSFTP_PORT", 65535));
    f.legacyPort = quint16(number("SSHD_LEGACY_PORT", 65535));
    f.rekeyPort = quint16(number("SSHD_REKEY_PORT", 65535));
    f.rekeyPid = int(number("SSHD_REKEY_PID", 0x7fffffff));
    f.user = text("SSHD_USER");
    f.password = text("SSHD_PASSWORD");
    // The limit leaves out 0xffffffff, which chown() in makeRemoteDir() would take as "keep the
    // owner".
    f.uid = number("SSHD_UID", 0xfffffffe);
    f.gid = number("SSHD_GID", 0xfffffffe);
    f.home = file("SSHD_HOME");
    f.knownHosts = file("SSHD_KNOWN_HOSTS");
    f.hostKeyEd25519 = file("SSHD_HOST_KEY_ED25519");
    f.hostKeyRsa = file("SSHD_HOST_KEY_RSA");
    f.rekeyHostKey = file("SSHD_REKEY_HOST_KEY");
    // Read without text(), so the key may be absent; whatever is not exactly "yes" means no IPv6.
    f.rekeyOnIpv6 = env.value(QStringLiteral("SSHD_REKEY_IPV6")) == QLatin1String("yes");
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
        // For home /h and name a/b this changes /h/a/b, then /h/a, and ends at /h, which does not
        // start with "/h/". Giving files away needs privileges; a refusal makes the result empty.
        if (::chown(QFile::encodeName(p).constData(), uid_t(uid), gid_t(gid)) != 0)
            return {};
    }
    return path;
}

QString SshdFixture::rekeyLog() const
{
    return QDir(logDir).filePath(QStringLiteral("rekey.log"));
}

QString SshdFixture::renewRekeyHostKey(QString *error) const
{
    const QString keygen = findTool(QStringLiteral("ssh-keygen"), error);
    if (keygen.isEmpty())
        return {};
    // Made in the folder of the old key, so that the renames below stay within one file system and
    // replace each file in a single step.
    const QString fresh = rekeyHostKey + QStringLiteral(".new");
    // ssh-keygen asks before it overwrites a file, so leftovers of an earlier attempt have to go
    // first.
    QFile::remove(fresh);
    QFile::remove(fresh + QStringLiteral(".pub"));
    *error = runTool(keygen, {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"),
                              QString(), QStringLiteral("-C"), QStringLiteral("fixture-rekey"), QStringLiteral("-f"), fresh});
    if (!error->isEmpty())
        return {};
    QFile pub(fresh + QStringLiteral(".pub"));
    if (!pub.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("ssh-keygen wrote no %1").arg(pub.fileName());
        return {};
    }
    // The line reads type, base64 key, comment; the first two are what the caller gets.
    const QList<QByteArray> fields = pub.readAll().trimmed().split(' ');
    if (fields.size() < 2) {
        *error = QStringLiteral("%1 is malformed").arg(pub.fileName());
        return {};
    }
    const QByteArray listening = QStringLiteral("Server listening on 127.0.0.1 port %1.").arg(rekeyPort).toUtf8();
    // Taken before the signal, because the log already holds this line from earlier starts: with 1
    // now, the wait below needs 2.
    const int before = countIn(rekeyLog(), listening);
    // sshd takes its host key only from a file of mode 0600, as ssh-keygen writes it, and
    // complains when the public key beside it is another one.
    auto swap = [](const QString &from, const QString &to) {
        // rename() replaces an existing target, which QFile::rename() refuses to do.
        return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
    };
    // The signal comes last, so sshd starts again with both files in place; a failed rename stops
    // the chain and no signal is sent.
    if (!swap(fresh + QStringLiteral(".pub"), rekeyHostKey + QStringLiteral(".pub")) || !swap(fresh, rekeyHostKey)
        || ::kill(pid_t(rekeyPid), SIGHUP) != 0) {
        *error = QStringLiteral("couldn't swap the key of the rekey server: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return {};
    }
    quint16 prober = 0;
    // The log is checked first, so no probe goes out before the new line is there. The probe's own
    // port is kept to find its log lines afterwards.
    if (!QTest::qWaitFor([&] { return countIn(rekeyLog(), listening) > before && (prober = probe(rekeyPort)) != 0; },
                         30000)) {
        *error = QStringLiteral("the rekey server did not listen again within 30 s; see %1").arg(rekeyLog());
        return {};
    }
    // The probe is in the log, start and end, before the caller's connections are. (sshd ends
    // the lines of its -E log with CR LF.)
    const QByteArray probed = QStringLiteral("127.0.0.1 port %1").arg(prober).toUtf8();
    // The character after the port keeps 4000 from matching 40001. Two matches are wanted, one for
    // the start of the connection and one for its end.
    if (!QTest::qWaitFor([&] { return countIn(rekeyLog(), probed + ' ') + countIn(rekeyLog(), probed + '\r') >= 2; },
                         30000)) {
        *error = QStringLiteral("the rekey server did not log the end of a probe within 30 s; see %1").arg(rekeyLog());
        return {};
    }
    return QString::fromLatin1(fields[0] + ' ' + fields[1]);
}

} // namespace TestSupport
