#pragma once

// Small helpers the benchmark programs share.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <initializer_list>

#include <unistd.h>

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

// HOME, XDG_DATA_HOME and the system's known-hosts folder (FERROLINK_SSH_SYSTEM_DIR) in a fresh
// folder of this run, removed at its end: the servers a bench starts have new host keys on ports
// picked at random, which the user's known-hosts files, and those of earlier runs, would take for
// changed keys. Call it before any session is made.
inline void usePrivateHome()
{
    static QTemporaryDir home;
    if (!home.isValid()) {
        std::fprintf(stderr, "bench failed: no private home folder: %s\n", qPrintable(home.errorString()));
        std::exit(1);
    }
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/share")));
    qputenv("FERROLINK_SSH_SYSTEM_DIR", QFile::encodeName(home.path() + QStringLiteral("/etc/ssh")));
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

// What fail() undoes before the program ends, newest first: files in /dev/shm, a relay process,
// a fixture the program started.
inline QList<std::function<void()>> &failureCleanups()
{
    static QList<std::function<void()>> cleanups;
    return cleanups;
}
inline void onFailure(std::function<void()> cleanup) { failureCleanups().append(std::move(cleanup)); }

// A measurement that could not be taken, a copy that differs, an outside tool that failed: the
// program ends here with status 1 and says why. It never goes on with other data instead.
[[noreturn]] inline void fail(const QString &why)
{
    std::fflush(stdout);
    std::fprintf(stderr, "bench failed: %s\n", qPrintable(why));
    QList<std::function<void()>> &cleanups = failureCleanups();
    while (!cleanups.isEmpty())
        cleanups.takeLast()();
    std::exit(1);
}

// The sshd a bench measures against: that of the env file named on its command line (the test
// build's fixtures/sshd.env), else a fixture of the bench's own (scripts/sshd-fixture.sh, as
// root), stopped when this goes or fail() ends the program. env() holds at least SSHD_PORT.
// Benches that define FERRO_SOURCE_TREE, the source folder, have it.
#ifdef FERRO_SOURCE_TREE
class SshdFixture {
public:
    explicit SshdFixture(const QString &envPath)
    {
        QString path = envPath;
        if (path.isEmpty()) {
            m_dir = QDir::tempPath() + QStringLiteral("/ferro-bench-sshd-%1").arg(::getpid());
            if (QProcess::execute(QStringLiteral("bash"), {script(), QStringLiteral("start"), m_dir}) != 0)
                fail(QStringLiteral("could not start the sshd fixture"));
            path = m_dir + QStringLiteral("/sshd.env");
            onFailure([dir = m_dir] { stop(dir); });
        }
        m_env = readEnv(path);
        if (!m_env.contains(QStringLiteral("SSHD_PORT")))
            fail(QStringLiteral("no SSHD_PORT in %1").arg(path));
    }
    ~SshdFixture()
    {
        if (!m_dir.isEmpty())
            stop(m_dir);
    }
    SshdFixture(const SshdFixture &) = delete;
    SshdFixture &operator=(const SshdFixture &) = delete;

    const QMap<QString, QString> &env() const { return m_env; }

private:
    static QString script() { return QStringLiteral(FERRO_SOURCE_TREE "/scripts/sshd-fixture.sh"); }
    static void stop(const QString &dir)
    {
        QProcess::execute(QStringLiteral("bash"), {script(), QStringLiteral("stop"), dir});
        QDir(dir).removeRecursively();
    }

    QString m_dir;
    QMap<QString, QString> m_env;
};
#endif

// Waits for an outside tool started with QProcess::start. Empty when it ran to its end with one
// of the accepted exit codes; otherwise what went wrong, with its stderr.
inline QString toolFailure(QProcess &process, const QString &what, std::initializer_list<int> accepted = {0})
{
    if (!process.waitForStarted(-1))
        return QStringLiteral("%1 did not start: %2").arg(what, process.errorString());
    process.waitForFinished(-1);
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    if (process.exitStatus() != QProcess::NormalExit)
        return QStringLiteral("%1 crashed; stderr: %2").arg(what, errors);
    if (std::find(accepted.begin(), accepted.end(), process.exitCode()) == accepted.end())
        return QStringLiteral("%1 exited with %2; stderr: %3").arg(what).arg(process.exitCode()).arg(errors);
    return {};
}

// The peak resident memory of this process image in KiB (VmHWM): unlike the resource usage's
// maximum, it starts afresh at exec, so a child does not inherit its parent's peak.
inline long peakResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read /proc/self/status"));
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    fail(QStringLiteral("no VmHWM in /proc/self/status"));
}

// Processor time of this process, user and system: on a busy machine the wall clock also counts
// the waits for a processor.
inline double cpuMilliseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

} // namespace BenchSupport
