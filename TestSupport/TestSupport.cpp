/*
 * Shared ground for the test programs: reading the fixture's settings, private surroundings, seeds
 * and mutations for fuzz tests, and running external tools. Several functions change environment
 * variables of the whole process, so they have to run before the code under test reads them. What
 * happens when something needed is absent depends on isCI(): under CI it is a failure, elsewhere a
 * skip. Helpers that can fail hand back a text with the cause, and the caller decides what becomes
 * of it.
 */
#include "TestSupport/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace TestSupport {

QString fixtureDir()
{
    return qEnvironmentVariable("FERRO_FIXTURE_DIR");
}

// An unreadable file and one without entries both give an empty map, which SshdFixture::load()
// takes as "not running".
QMap<QString, QString> readEnvFile(const QString &path)
{
    QMap<QString, QString> values;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return values;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        // The first "=" divides the line, so "A=b=c" gives A the value "b=c". A line that starts
        // with "=" is passed over, "A=" gives an empty value, and a repeated key keeps its last
        // one.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || eq <= 0)
            continue;
        values.insert(line.left(eq), line.mid(eq + 1));
    }
    return values;
}

QString usePrivateHome()
{
    // Static, so the first call makes the folder and later calls return the same one; it is
    // removed when the process exits normally.
    static QTemporaryDir home(QDir::tempPath() + QStringLiteral("/ferro-test-home-XXXXXX"));
    if (!home.isValid()) {
        std::fprintf(stderr, "FAIL: no private home folder: %s\n", qPrintable(home.errorString()));
        std::exit(1);
    }
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/.local/share")));
    // The known-hosts files of the system, as the program reads them, are the test's too.
    qputenv("FERROLINK_SSH_SYSTEM_DIR", QFile::encodeName(home.path() + QStringLiteral("/etc/ssh")));
    return home.path();
}

bool isCI()
{
    // An exact match: CI=1 does not count.
    return qEnvironmentVariable("CI") == QLatin1String("true");
}

void addFuzzSeedRows(quint32 fixed)
{
    QTest::addColumn<quint32>("seed");
    // A given seed replaces both rows, so a rerun repeats just the failing case.
    const QByteArray given = qgetenv("FERRO_FUZZ_SEED");
    if (!given.isEmpty()) {
        QTest::newRow("given") << given.toUInt();
        return;
    }
    QTest::newRow("fixed") << fixed;
    // The cast keeps the low 32 bits of the clock, which fit the column and can be passed back
    // through the variable.
    const auto fromClock = quint32(QDateTime::currentMSecsSinceEpoch());
    qInfo("clock seed %u (rerun with FERRO_FUZZ_SEED=%u)", fromClock, fromClock);
    QTest::newRow("clock") << fromClock;
}

// Applies one to six random edits. The same rng state and arguments give the same bytes, provided
// that grow is deterministic too; that is what makes a seed repeatable. Neither tokens nor corpus
// may be empty, since entries are picked by index.
QByteArray mutate(QByteArray bytes, QRandomGenerator &rng, const QList<QByteArray> &tokens,
                  const QList<QByteArray> &corpus, const std::function<void(QByteArray &, qsizetype)> &grow)
{
    const int steps = 1 + int(rng.bounded(6));
    for (int s = 0; s < steps; ++s) {
        const qsizetype size = bytes.size();
        // Runs from 0 to size inclusive, so that an insertion can also append. Overwriting a byte
        // has to clamp it to size - 1 for that reason.
        const qsizetype at = size ? qsizetype(rng.bounded(quint32(size + 1))) : 0;
        switch (rng.bounded(8)) {
        case 0:
            if (size)
                bytes[qMin(at, size - 1)] = char(rng.bounded(256));
            break;
        case 1:
            bytes.insert(at, tokens.at(rng.bounded(int(tokens.size()))));
            break;
        case 2:
            bytes.remove(at, qMin(size - at, qsizetype(rng.bounded(32))));
            break;
        case 3:
            // Doubles up to 63 bytes in place; near the end there are fewer, and at the very end
            // none.
            bytes.insert(at, bytes.mid(at, qMin(size - at, qsizetype(rng.bounded(64)))));
            break;
        case 4:
            bytes.truncate(at);
            break;
        case 5: {
            QByteArray noise(1 + rng.bounded(16), Qt::Uninitialized);
            for (char &c : noise)
                c = char(rng.bounded(256));
            bytes.insert(at, noise);
            break;
        }
        case 6:
            grow(bytes, at);
            break;
        default:
            bytes.insert(at, corpus.at(rng.bounded(int(corpus.size()))));
            break;
        }
    }
    return bytes;
}

// Processor time of all threads of this process, without its children. 2 s and 345678901 ns give
// 2345.
qint64 processorMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Ends the whole process on both paths, so callers need no return after it. Status 77 sets a skip
// apart from success (0) and failure (1).
void skipAll(const QString &reason)
{
    if (isCI()) {
        std::fprintf(stderr, "FAIL: fixture missing under CI: %s\n", qPrintable(reason));
        std::exit(1);
    }
    std::fprintf(stdout, "SKIP: %s\n", qPrintable(reason));
    std::fflush(stdout);
    std::exit(77);
}

// Only records the result: qFail() and qSkip() do not leave the test function, so the caller has
// to return by itself. The file and line are the caller's, to make the message point there.
void prerequisiteMissing(const QString &cause, const char *file, int line)
{
    if (isCI()) {
        const QByteArray message = "prerequisite missing under CI=true: " + cause.toUtf8();
        QTest::qFail(message.constData(), file, line);
    } else {
        const QByteArray message = "prerequisite missing: " + cause.toUtf8();
        QTest::qSkip(message.constData(), file, line);
    }
}

QString findTool(const QString &name, QString *cause)
{
    // cause is written only when the tool is not found, and may be null.
    const QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty() && cause)
        *cause = QStringLiteral("%1 is not installed (scripts/install-deps.sh --tests installs it)").arg(name);
    return path;
}

// An empty result means success; otherwise it is a message with the command and, once it had
// started, its stderr. The timeout applies to starting and to finishing separately, so a call can
// take longer than timeoutMs.
QString runTool(const QString &program, const QStringList &arguments, int timeoutMs)
{
    QProcess process;
    process.start(program, arguments);
    const QString command = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
    if (!process.waitForStarted(timeoutMs))
        return QStringLiteral("%1 did not start: %2").arg(command, process.errorString());
    if (!process.waitForFinished(timeoutMs)) {
        // The second wait lets the killed process be reaped before its QProcess is destroyed.
        process.kill();
        process.waitForFinished(5000);
        return QStringLiteral("%1 did not finish within %2 ms; stderr: %3")
            .arg(command).arg(timeoutMs).arg(QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
    }
    // The exit code means something only after a normal exit, so a crash is reported as -1.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("%1 failed (exit %2); stderr: %3")
            .arg(command)
            .arg(process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1)
            .arg(QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
    return {};
}

PrivateSessionBus::PrivateSessionBus()
{
    // Cleared before anything can fail, so that a test without its own bus does not reach the one
    // of the user's session.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!m_dir.isValid()) {
        m_failure = QStringLiteral("no temporary folder for the bus: %1").arg(m_dir.errorString());
        return;
    }
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        m_failure = QStringLiteral("cannot write %1: %2").arg(config, file.errorString());
        return;
    }
    // No service folders: nothing is ever started on demand.
    file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // Flushes the buffered text; the daemon opens this file by name and must find it complete.
    file.close();
    QString cause;
    const QString daemon = findTool(QStringLiteral("dbus-daemon"), &cause);
    if (daemon.isEmpty()) {
        m_failure = cause;
        return;
    }
    // The daemon forks away and prints its address and pid once it listens: read the two lines
    // from the pipe its forked half holds (the first half has exited by then). Its stderr goes
    // to a file, to show when it did not start.
    const QString errors = m_dir.filePath(QStringLiteral("dbus-daemon.err"));
    // popen() runs this through a shell, hence the quotes around the paths and the redirection.
    const QByteArray command = QFile::encodeName(daemon)
        + " --fork --print-address=1 --print-pid=1 --config-file='" + QFile::encodeName(config)
        + "' 2>'" + QFile::encodeName(errors) + "'";
    FILE *out = ::popen(command.constData(), "r");
    char address[512] = {};
    char pid[32] = {};
    const bool read = out && std::fgets(address, sizeof address, out) && std::fgets(pid, sizeof pid, out);
    // This reaps the shell, not the forked daemon, which is why the printed pid is needed to end
    // it later.
    const int status = out ? ::pclose(out) : -1;
    if (!read || QByteArray(pid).trimmed().toInt() <= 0) {
        QFile errorFile(errors);
        const QString stderrText = errorFile.open(QIODevice::ReadOnly)
            ? QString::fromLocal8Bit(errorFile.readAll()).trimmed() : QString();
        m_failure = QStringLiteral("dbus-daemon did not start (status %1); stderr: %2").arg(status).arg(stderrText);
        return;
    }
    m_pid = static_cast<pid_t>(QByteArray(pid).trimmed().toInt());
    // Set last, so the variable names a bus only after a successful start; trimmed() drops the
    // newline that fgets() keeps.
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray(address).trimmed());
}

PrivateSessionBus::~PrivateSessionBus()
{
    // The constructor stores a pid only once the daemon has started, so after a failure there is
    // nothing to signal.
    if (m_pid > 0)
        ::kill(m_pid, SIGTERM);
}

void requireSecretService()
{
    // Looks only at whether an address is set; it does not contact the bus.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        skipAll(QStringLiteral("no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is unset); "
                               "run the test through ctest, which uses scripts/with-keyring.sh"));
}

} // namespace TestSupport
