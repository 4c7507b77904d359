// One Ferrolink per user, end to end: the real program launched twice with folders of its own.
// A later launch hands its document to the running one and ends before it logs, shows a window
// or starts a Nearcast receiver; without a document it tells the user and ends.

#include "../shell_support/ShellTestEnv.h"
#include "Platform/tests/dnssd/AvahiHosts.h"

#include "Ferrolink/Shell/ContentView.h"
#include "Ferrolink/Shell/FerrolinkApp.h"
#include "Ferrolink/Shell/InstanceHandoff.h"
#include "Ferrolink/Shell/MainWindow.h"
#include "Ferrolink/Shell/SiteHub.h"
#include "Ferrolink/Shell/SitesFile.h"
#include "FerrolinkKit/SiteDocument.h"
#include "FerrolinkKit/SiteStore.h"
#include "OrvoUIKit/SingleInstanceGuard.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <fcntl.h>
#include <linux/sockios.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char instanceHostName[] = "shell-instance";

const QString startLine = QStringLiteral("[I] [app] Ferrolink starting \u2014 log file at ");

// The lines of a log file, without their time stamps: "[I] [app] message".
QStringList linesOf(const QString &logFile)
{
    QFile file(logFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString &line : lines)
        line = line.mid(24);
    return lines;
}

// The log file of a launch in this environment.
QString logFileOf(const QProcessEnvironment &env)
{
    QString state = env.value(QStringLiteral("XDG_STATE_HOME"));
    if (state.isEmpty())
        state = env.value(QStringLiteral("HOME")) + QStringLiteral("/.local/state");
    return state + QStringLiteral("/Orvo/Logs/Ferrolink.log");
}

// The folders of one user, fresh for each test.
struct User {
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();

    User()
    {
        for (const char *name : {"home", "data", "config", "state", "cache", "runtime", "docs", "tmp"})
            QDir().mkpath(dir.filePath(QString::fromLatin1(name)));
        QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), path(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), path(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
        env.insert(QStringLiteral("TMPDIR"), path(QStringLiteral("tmp")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }
    // The same folders for this process, as a launch of the application would see them.
    void enter() const
    {
        for (const QString &name : env.keys())
            qputenv(name.toLocal8Bit().constData(), env.value(name).toLocal8Bit());
        if (!env.contains(QStringLiteral("XDG_RUNTIME_DIR")))
            qunsetenv("XDG_RUNTIME_DIR");
    }
    QString path(const QString &name) const { return dir.filePath(name); }
    QString logFile() const { return path(QStringLiteral("state/Orvo/Logs/Ferrolink.log")); }
    QStringList logLines() const { return linesOf(logFile()); }
    int logCount(const QString &part) const { return int(logLines().filter(part).size()); }
    QProcessEnvironment environment() const { return env; }
    QString document(const QString &name) const
    {
        QFile file(path(QStringLiteral("docs/")) + name);
        file.open(QIODevice::WriteOnly);
        file.write(R"({"format":"com.halvane.ferrolink.sites","version":1,"sites":[]})");
        return file.fileName();
    }
    // A document of one site on host.
    QString document(const QString &name, const QString &host) const
    {
        TransferSite site;
        site.name = name;
        site.host = host;
        site.username = QStringLiteral("ana");
        QFile file(path(QStringLiteral("docs/")) + name + QStringLiteral(".orvosites"));
        file.open(QIODevice::WriteOnly);
        file.write(SiteDocument::encode({site}));
        return file.fileName();
    }
    // The hosts in a site file (the one in the data folder unless named), in its order.
    QStringList savedHosts(const QString &siteFile = QStringLiteral("data/Ferrolink/Sites.json")) const
    {
        QFile file(path(siteFile));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList hosts;
        for (const QJsonValue &site : QJsonDocument::fromJson(file.readAll()).array())
            hosts << site.toObject().value(QStringLiteral("host")).toString();
        return hosts;
    }
};

// The program, running; ended in the destructor.
struct Launch {
    QProcess process;
    QByteArray output;

    Launch(const User &user, const QStringList &arguments = {}) : Launch(user, user.environment(), arguments) {}
    // inChild runs in the new process just before the program starts (such as a lower limit).
    // It starts in the user's "docs" folder unless workingFolder names another of theirs.
    Launch(const User &user, const QProcessEnvironment &env, const QStringList &arguments = {},
           const std::function<void()> &inChild = {}, const QString &workingFolder = QStringLiteral("docs"))
    {
        if (inChild)
            process.setChildProcessModifier(inChild);
        process.setProgram(QStringLiteral(FERROLINK_EXECUTABLE));
        process.setArguments(arguments);
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(user.path(workingFolder));
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start();
    }
    ~Launch()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(10000))
                process.kill();
            process.waitForFinished(5000);
        }
    }
    QByteArray readOutput()
    {
        output += process.readAll();
        return output;
    }
    bool finish(int msecs = 60000)
    {
        const bool done = process.waitForFinished(msecs);
        readOutput();
        return done;
    }
};

// The running instance has started Nearcast (and so has shown its window).
bool nearcastSettled(const User &user)
{
    return user.logCount(QStringLiteral("Nearcast advertising as ")) + user.logCount(QStringLiteral("Nearcast failed"))
               + user.logCount(QStringLiteral("Nearcast is not advertised"))
           > 0;
}

// This process takes the part of a launch with user's folders: claim() with its documents, the
// alerts it would show recorded (title, then message) instead.
InstanceHandoff::Claim claimAs(const User &user, const QStringList &documents, QStringList &alerts)
{
    user.enter();
    FerrolinkApp::setUpIdentity();
    return InstanceHandoff::claim(documents,
                                  [&alerts](const QString &title, const QString &message) { alerts << title << message; });
}

int modeOf(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// The hand-off socket of the running copy, as its lock file names it for later launches.
QString socketOf(const User &user)
{
    QFile lock(user.path(QStringLiteral("data/Ferrolink/com.halvane.Ferrolink.lock")));
    if (!lock.open(QIODevice::ReadOnly))
        return {};
    return QFile::decodeName(lock.readAll().split('\n').value(1));
}

// The hand-off socket of user's running copy once it has started Nearcast; empty when that does
// not happen in time.
QString listeningSocket(const User &user)
{
    if (!QTest::qWaitFor([&user] { return nearcastSettled(user) && !socketOf(user).isEmpty(); }, 30000))
        return {};
    return socketOf(user);
}

// Descriptors of a process: all of them, or its sockets only.
int descriptorsOf(qint64 pid, bool socketsOnly)
{
    const QString folder = QStringLiteral("/proc/%1/fd/").arg(pid);
    int count = 0;
    for (const QString &name : QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const ssize_t length = ::readlink(QFile::encodeName(folder + name).constData(), target, sizeof target - 1);
        if (!socketsOnly || (length > 0 && std::strncmp(target, "socket:", 7) == 0))
            ++count;
    }
    return count;
}

// "Max open files" of a running process: soft and hard limit.
QPair<qint64, qint64> descriptorLimitOf(qint64 pid)
{
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!limits.open(QIODevice::ReadOnly))
        return {-1, -1};
    for (const QByteArray &line : limits.readAll().split('\n')) {
        if (line.startsWith("Max open files")) {
            const QList<QByteArray> fields = line.mid(int(qstrlen("Max open files"))).simplified().split(' ');
            return {fields.value(0).toLongLong(), fields.value(1).toLongLong()};
        }
    }
    return {-1, -1};
}

// The first line of a hand-off request that lists documents of these sizes under path.
QByteArray requestHeader(const QByteArray &path, const QList<qint64> &sizes)
{
    QByteArrayList entries;
    for (const qint64 size : sizes)
        entries << R"({"path":")" + path + R"(","size":)" + QByteArray::number(size) + '}';
    return R"({"documents":[)" + entries.join(',') + "]}\n";
}

// One connection to the hand-off socket, as any program of the user's may make, sending what
// the test says and nothing else.
class RawClient {
public:
    RawClient() = default;
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // True once connected; false while the listener's queue is full, or there is none.
    bool connectTo(const QString &path)
    {
        if (m_fd < 0)
            m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        if (m_fd < 0 || name.isEmpty() || name.size() >= qsizetype(sizeof address.sun_path))
            return false;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        return ::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    }
    bool send(const QByteArray &bytes) { return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size(); }
    // Bytes sent that the other end has not read yet.
    int unread() const
    {
        int bytes = -1;
        return ::ioctl(m_fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
    }
    // What has come so far.
    QByteArray received()
    {
        readAvailable();
        return m_received;
    }
    // The listener has closed its end.
    bool ended()
    {
        readAvailable();
        return m_ended;
    }

private:
    void readAvailable()
    {
        char buffer[4096];
        while (!m_ended) {
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                m_received.append(buffer, got);
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                m_ended = true;
            } else {
                return;
            }
        }
    }

    int m_fd = -1;
    QByteArray m_received;
    bool m_ended = false;
};

} // namespace

class TestShellInstance : public QObject {
    Q_OBJECT
    // A later launch with a document ends at once, and the running copy opens the document.
    void handsOverADocument(const User &user)
    {
        const QString document = user.document(QStringLiteral("Lab.orvosites"));
        Launch later(user, {document});
        QVERIFY2(later.finish(60000), later.readOutput());
        QVERIFY2(later.process.exitCode() == 0, later.output);
        QTRY_VERIFY_WITH_TIMEOUT(user.logLines().contains(QStringLiteral("[D] [app] Opening document ") + document),
                                 30000);
    }

private slots:
    void secondLaunchHandsItsDocumentOver()
    {
        User user;
        Launch first(user);
        QVERIFY(first.process.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(nearcastSettled(user), 30000);
        QCOMPARE(user.logCount(QStringLiteral("Nearcast advertising as ")), 1);

        // A relative name, as a shell passes it, taken from the later launch's own folder.
        const QString document = user.document(QStringLiteral("Two Sites.orvosites"));
        Launch second(user, {QStringLiteral("Two Sites.orvosites")});
        QVERIFY(second.finish());
        QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process.exitCode(), 0);
        QVERIFY2(second.output.contains("[SingleInstanceGuard] duplicate launch detected"), second.output);
        QVERIFY2(!second.output.contains("Ferrolink starting"), second.output);
        QVERIFY2(!second.output.contains("Nearcast"), second.output);

        QTRY_VERIFY_WITH_TIMEOUT(user.logLines().contains(QStringLiteral("[D] [app] Opening document ") + document),
                                 20000);
        QVERIFY(user.logLines().contains(QStringLiteral("[I] [app] Another launch handed over ") + document));
        // One launch in the log: one start line, one receiver.
        QCOMPARE(user.logCount(QStringLiteral("Ferrolink starting")), 1);
        QVERIFY(user.logLines().first().startsWith(startLine));
        QCOMPARE(user.logCount(QStringLiteral("Nearcast advertising as ")), 1);
        QCOMPARE(user.logCount(QStringLiteral("Nearcast failed")), 0);
        QCOMPARE(first.process.state(), QProcess::Running);

        // A URL, as a file manager may pass it, and several documents at once.
        const QString other = user.document(QStringLiteral("Lab.orvosites"));
        Launch third(user, {QUrl::fromLocalFile(other).toString(), document});
        QVERIFY(third.finish());
        QCOMPARE(third.process.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(user.logCount(QStringLiteral("Opening document ")), 3, 20000);
        QStringList opened = user.logLines().filter(QStringLiteral("Opening document "));
        QCOMPARE(opened.mid(1), (QStringList{QStringLiteral("[D] [app] Opening document ") + other,
                                             QStringLiteral("[D] [app] Opening document ") + document}));
        QCOMPARE(user.logCount(QStringLiteral("Ferrolink starting")), 1);
    }

    void eachLaunchOpensItsLogWithTheStartLine()
    {
        User user;
        // A saved site: its load line comes before the log is set up, so only the console has it.
        {
            SiteStore store(user.path(QStringLiteral("data")), QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
            TransferSite site;
            site.name = QStringLiteral("Studio");
            site.host = QStringLiteral("studio.example");
            site.username = QStringLiteral("ana");
            QVERIFY(store.add(site));
        }
        const QString document = user.document(QStringLiteral("Studio.orvosites"));
        {
            Launch first(user, {document});
            QTRY_VERIFY_WITH_TIMEOUT(nearcastSettled(user), 30000);
            // A document of the first launch goes the same way as a handed-over one.
            QTRY_VERIFY_WITH_TIMEOUT(user.logLines().contains(QStringLiteral("[D] [app] Opening document ") + document),
                                     20000);
            QTRY_VERIFY(first.readOutput().contains("Loaded 1 site(s) from Sites.json"));
        }
        const int firstLaunchLines = int(user.logLines().size());
        {
            Launch again(user);
            QTRY_VERIFY_WITH_TIMEOUT(user.logCount(QStringLiteral("Nearcast ")) == 2, 30000);
        }
        const QStringList lines = user.logLines();
        QCOMPARE(lines.filter(QStringLiteral("Ferrolink starting")).size(), 2);
        QVERIFY2(lines.first().startsWith(startLine), qPrintable(lines.first()));
        QVERIFY2(lines.at(firstLaunchLines).startsWith(startLine), qPrintable(lines.at(firstLaunchLines)));
        QCOMPARE(lines.first().mid(startLine.size()), user.logFile());
        QCOMPARE(lines.filter(QStringLiteral("Loaded ")).size(), 0);
    }


    // Wherever the session's runtime folder is, or is not, two launches make one running copy
    // and the later one's document reaches it.
    void oneCopyInEveryEnvironment_data()
    {
        QTest::addColumn<QString>("environment");
        QTest::addColumn<QString>("socketFolder");
        QTest::newRow("runtime folder") << QStringLiteral("normal") << QStringLiteral("runtime");
        // Qt's own fallback, <temp>/runtime-<user>, made by somebody else.
        QTest::newRow("no runtime folder, Qt's fallback unusable")
            << QStringLiteral("unset") << QStringLiteral("state/com.halvane.Ferrolink");
        QTest::newRow("runtime folder too long for a socket")
            << QStringLiteral("long") << QStringLiteral("state/com.halvane.Ferrolink");
    }
    void oneCopyInEveryEnvironment()
    {
        QFETCH(QString, environment);
        QFETCH(QString, socketFolder);
        User user;
        if (environment == QLatin1String("unset")) {
            user.env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
            const QString fallback =
                user.path(QStringLiteral("tmp/runtime-")) + QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name);
            QVERIFY(QDir().mkpath(fallback));
            if (::geteuid() == 0) {
                QCOMPARE(::chown(QFile::encodeName(fallback).constData(), 65534, 65534), 0);
            } else {
                // Not root: a file where the folder should be is as unusable.
                QVERIFY(QDir().rmdir(fallback));
                QFile blocker(fallback);
                QVERIFY(blocker.open(QIODevice::WriteOnly));
            }
        } else if (environment == QLatin1String("long")) {
            QString runtime = user.path(QStringLiteral("runtime/"));
            runtime += QString(qMax<qsizetype>(90 - runtime.size(), 8), QLatin1Char('r'));
            QVERIFY(QDir().mkpath(runtime));
            QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            user.env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        }

        Launch first(user);
        QVERIFY(first.process.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(nearcastSettled(user), 30000);

        const QString document = user.document(QStringLiteral("Two Sites.orvosites"));
        Launch second(user, {document});
        QVERIFY2(second.finish(30000), second.readOutput());
        QCOMPARE(second.process.exitCode(), 0);
        QVERIFY2(second.output.contains("[SingleInstanceGuard] duplicate launch detected"), second.output);
        QTRY_VERIFY_WITH_TIMEOUT(user.logLines().contains(QStringLiteral("[D] [app] Opening document ") + document),
                                 20000);
        QCOMPARE(user.logCount(QStringLiteral("Ferrolink starting")), 1);
        QCOMPARE(first.process.state(), QProcess::Running);

        // The lock beside the site file; the socket it names, in a folder only the user can enter.
        const QString lock = user.path(QStringLiteral("data/Ferrolink/com.halvane.Ferrolink.lock"));
        QFile lockFile(lock);
        QVERIFY2(lockFile.open(QIODevice::ReadOnly), qPrintable(lock));
        const QList<QByteArray> lines = lockFile.readAll().split('\n');
        QCOMPARE(lines.value(0).toLongLong(), first.process.processId());
        QCOMPARE(modeOf(lock), 0600);
        QCOMPARE(modeOf(user.path(QStringLiteral("data/Ferrolink"))), 0700);
        const QString socket = QFile::decodeName(lines.value(1));
        const QString folder = user.path(socketFolder);
        QCOMPARE(QFileInfo(socket).path(), folder);
        QVERIFY2(QFileInfo(socket).fileName().startsWith(QStringLiteral("com.halvane.Ferrolink-")), qPrintable(socket));
        QVERIFY(QFileInfo(socket).fileName().endsWith(QStringLiteral(".socket")));
        QCOMPARE(modeOf(folder) & 077, 0);
    }

    // One copy per site file, whatever else the two launches' environments say: the later launch
    // hands its document over and ends, and neither copy's saving loses the other's sites.
    void oneCopyPerSiteFile_data()
    {
        QTest::addColumn<QStringList>("first");
        QTest::addColumn<QStringList>("later");
        // "name=folder" sets a variable to a folder of the user's, "-name" unsets it.
        QTest::newRow("two runtime folders") << QStringList{QStringLiteral("XDG_RUNTIME_DIR=runtime")}
                                             << QStringList{QStringLiteral("XDG_RUNTIME_DIR=runtime2")};
        QTest::newRow("a session and a shell without one") << QStringList{QStringLiteral("XDG_RUNTIME_DIR=runtime")}
                                                           << QStringList{QStringLiteral("-XDG_RUNTIME_DIR")};
        QTest::newRow("state folder set and unset")
            << QStringList{QStringLiteral("-XDG_RUNTIME_DIR"), QStringLiteral("XDG_STATE_HOME=state")}
            << QStringList{QStringLiteral("-XDG_RUNTIME_DIR"), QStringLiteral("-XDG_STATE_HOME")};
        QTest::newRow("two state folders")
            << QStringList{QStringLiteral("-XDG_RUNTIME_DIR"), QStringLiteral("XDG_STATE_HOME=state")}
            << QStringList{QStringLiteral("-XDG_RUNTIME_DIR"), QStringLiteral("XDG_STATE_HOME=state2")};
    }
    void oneCopyPerSiteFile()
    {
        QFETCH(QStringList, first);
        QFETCH(QStringList, later);
        User user;
        for (const char *name : {"runtime2", "state2"})
            QVERIFY(QDir().mkpath(user.path(QString::fromLatin1(name))));
        QVERIFY(QFile::setPermissions(user.path(QStringLiteral("runtime2")),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const auto environment = [&user](const QStringList &changes) {
            QProcessEnvironment env = user.environment();
            for (const QString &change : changes) {
                if (change.startsWith(u'-'))
                    env.remove(change.mid(1));
                else
                    env.insert(change.section(u'=', 0, 0), user.path(change.section(u'=', 1)));
            }
            return env;
        };
        const QProcessEnvironment firstEnv = environment(first);
        const QProcessEnvironment laterEnv = environment(later);

        Launch running(user, firstEnv);
        QVERIFY(running.process.waitForStarted(10000));
        const QString log = logFileOf(firstEnv);
        QTRY_VERIFY_WITH_TIMEOUT(!linesOf(log).filter(QStringLiteral("[app] Nearcast ")).isEmpty(), 30000);

        // From the other environment, then from the running copy's own: both documents reach it.
        const QString a = user.document(QStringLiteral("Alpha"), QStringLiteral("alpha.example"));
        Launch second(user, laterEnv, {a});
        QVERIFY2(second.finish(30000), "the later launch ran on beside the first");
        QCOMPARE(second.process.exitCode(), 0);
        QVERIFY2(second.output.contains("[SingleInstanceGuard] duplicate launch detected"), second.output);
        QTRY_COMPARE_WITH_TIMEOUT(user.savedHosts(), QStringList{QStringLiteral("alpha.example")}, 20000);

        const QString b = user.document(QStringLiteral("Bravo"), QStringLiteral("bravo.example"));
        Launch third(user, firstEnv, {b});
        QVERIFY2(third.finish(30000), third.readOutput());
        QCOMPARE(third.process.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(linesOf(log).contains(QStringLiteral("[I] [app] Another launch handed over ") + b),
                                 20000);
        // The summary of the first import is still up, so the second waits behind it.
        QCOMPARE(user.savedHosts(), QStringList{QStringLiteral("alpha.example")});
        QCOMPARE(running.process.state(), QProcess::Running);
        QCOMPARE(linesOf(log).filter(QStringLiteral("Ferrolink starting")).size(), 1);
    }

    // Another site file is another copy, even in the same session: both run, and a document goes
    // to the copy of the site file that its launch names, never to the other one.
    void otherSiteFilesRunSideBySide()
    {
        User user;
        QProcessEnvironment otherEnv = user.environment();
        for (const auto &[variable, folder] : {std::pair{"XDG_DATA_HOME", "data2"}, std::pair{"XDG_STATE_HOME", "state2"}}) {
            QVERIFY(QDir().mkpath(user.path(QString::fromLatin1(folder))));
            otherEnv.insert(QString::fromLatin1(variable), user.path(QString::fromLatin1(folder)));
        }
        Launch first(user);
        QTRY_VERIFY_WITH_TIMEOUT(nearcastSettled(user), 30000);
        Launch other(user, otherEnv);
        const QString otherLog = logFileOf(otherEnv);
        QTRY_VERIFY_WITH_TIMEOUT(!linesOf(otherLog).filter(QStringLiteral("[app] Nearcast ")).isEmpty(), 30000);
        QCOMPARE(first.process.state(), QProcess::Running);

        const QString a = user.document(QStringLiteral("Alpha"), QStringLiteral("alpha.example"));
        Launch toFirst(user, {a});
        QVERIFY(toFirst.finish(30000));
        QCOMPARE(toFirst.process.exitCode(), 0);
        const QString b = user.document(QStringLiteral("Bravo"), QStringLiteral("bravo.example"));
        Launch toOther(user, otherEnv, {b});
        QVERIFY(toOther.finish(30000));
        QCOMPARE(toOther.process.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(user.savedHosts(), QStringList{QStringLiteral("alpha.example")}, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(linesOf(otherLog).contains(QStringLiteral("[I] [app] Another launch handed over ") + b),
                                 20000);
        QVERIFY(linesOf(otherLog).filter(a).isEmpty());
        QVERIFY(user.logLines().filter(b).isEmpty());
        QCOMPARE(other.process.state(), QProcess::Running);
    }

    // A relative XDG_DATA_HOME is ignored, as the XDG rules ask: launches from two working
    // folders keep one site list below the home folder, and the later one hands over to the first.
    void relativeDataFolderIsIgnored()
    {
        User user;
        user.env.insert(QStringLiteral("XDG_DATA_HOME"), QStringLiteral("share"));
        QVERIFY(QDir().mkpath(user.path(QStringLiteral("elsewhere"))));
        Launch first(user);
        QTRY_VERIFY_WITH_TIMEOUT(nearcastSettled(user), 30000);

        const QString a = user.document(QStringLiteral("Alpha"), QStringLiteral("alpha.example"));
        Launch later(user, user.environment(), {a}, {}, QStringLiteral("elsewhere"));
        QVERIFY2(later.finish(30000), "the later launch ran on beside the first");
        QCOMPARE(later.process.exitCode(), 0);
        QVERIFY2(later.output.contains("[SingleInstanceGuard] duplicate launch detected"), later.output);
        QTRY_COMPARE_WITH_TIMEOUT(user.savedHosts(QStringLiteral("home/.local/share/Ferrolink/Sites.json")),
                                  QStringList{QStringLiteral("alpha.example")}, 20000);
        for (const char *folder : {"docs/share", "elsewhere/share"})
            QVERIFY2(!QFileInfo::exists(user.path(QString::fromLatin1(folder))), folder);
    }

    // A launch that reaches the site list through a read-only mount cannot lock beside it: it
    // meets the running copy at the lock named by the folder's device and inode, which every
    // launch also takes, and hands its document over.
    void readOnlyPathToTheSiteListMeetsTheRunningCopy()
    {
        if (::geteuid() != 0)
            QSKIP("needs root for a read-only bind mount");
        User user;
        Launch first(user);
        QVERIFY(!listeningSocket(user).isEmpty());

        const QString readOnly = user.path(QStringLiteral("readonly"));
        QVERIFY(QDir().mkpath(readOnly));
        // In a mount namespace of this thread's own, so that nothing outlives the test; the
        // launches it starts from here share it.
        QCOMPARE(::unshare(CLONE_NEWNS), 0);
        QCOMPARE(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        const QByteArray target = QFile::encodeName(readOnly);
        QCOMPARE(::mount(QFile::encodeName(user.path(QStringLiteral("data"))).constData(), target.constData(), nullptr,
                         MS_BIND, nullptr),
                 0);
        const auto unmount = qScopeGuard([&target] { ::umount2(target.constData(), MNT_DETACH); });
        QCOMPARE(::mount(nullptr, target.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

        QProcessEnvironment env = user.environment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), readOnly);
        const QString a = user.document(QStringLiteral("Alpha"), QStringLiteral("alpha.example"));
        Launch later(user, env, {a});
        QVERIFY2(later.finish(30000), "the later launch ran on beside the first");
        QCOMPARE(later.process.exitCode(), 0);
        QVERIFY2(later.output.contains("[SingleInstanceGuard] duplicate launch detected"), later.output);
        QTRY_COMPARE_WITH_TIMEOUT(user.savedHosts(), QStringList{QStringLiteral("alpha.example")}, 20000);
        QCOMPARE(first.process.state(), QProcess::Running);
    }

    // A lock file removed while the copy runs (by hand, or by a cleaner) is made again and held,
    // with the note that leads later launches to the copy: they meet it there as before.
    void removedLockIsMadeAgain_data()
    {
        QTest::addColumn<bool>("besideTheSites");
        QTest::newRow("beside the site list") << true;
        QTest::newRow("in the machine's folder") << false;
    }
    void removedLockIsMadeAgain()
    {
        QFETCH(bool, besideTheSites);
        User user;
        Launch first(user);
        const QString socket = listeningSocket(user);
        QVERIFY(!socket.isEmpty());
        QString lock = user.path(QStringLiteral("data/Ferrolink/com.halvane.Ferrolink.lock"));
        if (!besideTheSites) {
            FerrolinkApp::setUpIdentity();
            struct stat folder {};
            QCOMPARE(::stat(QFile::encodeName(user.path(QStringLiteral("data/Ferrolink"))).constData(), &folder), 0);
            lock = QStringLiteral("%1/com.halvane.Ferrolink-%2-%3.lock")
                       .arg(SingleInstanceGuard::machineFolder())
                       .arg(static_cast<qulonglong>(folder.st_dev), 0, 16)
                       .arg(static_cast<qulonglong>(folder.st_ino), 0, 16);
        }
        const QByteArray expected = QByteArray::number(first.process.processId()) + '\n' + QFile::encodeName(socket) + '\n';
        const auto contents = [&lock] {
            QFile file(lock);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        QCOMPARE(contents(), expected);
        QVERIFY(QFile::remove(lock));

        QTRY_COMPARE_WITH_TIMEOUT(contents(), expected, 30000);
        QCOMPARE(modeOf(lock), 0600);
        // Held by the running copy.
        const int fd = ::open(QFile::encodeName(lock).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        const int locked = ::flock(fd, LOCK_EX | LOCK_NB);
        const int error = errno;
        ::close(fd);
        QCOMPARE(locked, -1);
        QCOMPARE(error, EWOULDBLOCK);
        handsOverADocument(user);
    }

    // Many connections at once need many descriptors: the limit is the most the system allows
    // this user, not the usual 1,024.
    void descriptorLimitIsRaisedToTheHardOne()
    {
        struct rlimit own {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &own), 0);
        const rlim_t hard = std::min<rlim_t>(own.rlim_max, 4096);
        if (hard <= 256)
            QSKIP("the hard limit on descriptors leaves nothing to raise");
        User user;
        Launch first(user, user.environment(), {}, [hard] {
            const struct rlimit lowered {256, hard};
            ::setrlimit(RLIMIT_NOFILE, &lowered);
        });
        QTRY_VERIFY_WITH_TIMEOUT(nearcastSettled(user), 30000);
        QCOMPARE(descriptorLimitOf(first.process.processId()), (QPair<qint64, qint64>(qint64(hard), qint64(hard))));
    }

    // Connections by the hundred, more than the running copy has descriptors for, held open and
    // closed at once: it serves a few at a time, closes those that never send a request, and
    // goes on listening, so the next launch hands its document over as usual.
    void handOffOutlastsDescriptorPressure_data()
    {
        QTest::addColumn<int>("limitAtLaunch");
        QTest::addColumn<bool>("outOfDescriptors");
        QTest::addColumn<int>("connections");
        QTest::newRow("more connections than the limit allows") << 192 << false << 256;
        // Accepting fails for a while as it does without a descriptor left (for all its other
        // work too, which a sanitized build does not survive).
        QTest::newRow("accepting runs out of descriptors") << 0 << true << 64;
    }
    void handOffOutlastsDescriptorPressure()
    {
        QFETCH(int, limitAtLaunch);
        QFETCH(bool, outOfDescriptors);
        QFETCH(int, connections);
        struct rlimit own {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &own), 0);
        if (own.rlim_max < rlim_t(connections + 64))
            QSKIP("the hard limit on descriptors is lower than the connections the test makes");
        own.rlim_cur = own.rlim_max;
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &own), 0);

        User user;
        QProcessEnvironment env = user.environment();
        std::function<void()> inChild;
        if (limitAtLaunch > 0) {
            inChild = [limitAtLaunch] {
                const struct rlimit lowered {rlim_t(limitAtLaunch), rlim_t(limitAtLaunch)};
                ::setrlimit(RLIMIT_NOFILE, &lowered);
            };
        }
        const QString refusals = user.path(QStringLiteral("refusals"));
        if (outOfDescriptors) {
            env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(NO_ACCEPT_LIBRARY));
            env.insert(QStringLiteral("ASAN_OPTIONS"),
                       env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
            env.insert(QStringLiteral("FERRO_NO_ACCEPT"), refusals);
        }
        Launch first(user, env, {}, inChild);
        const QString socket = listeningSocket(user);
        QVERIFY(!socket.isEmpty());
        const auto pid = static_cast<pid_t>(first.process.processId());
        if (outOfDescriptors) {
            QFile marker(refusals);
            QVERIFY(marker.open(QIODevice::WriteOnly));
        }
        const int socketsBefore = descriptorsOf(pid, true);

        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < connections; ++i) {
            auto client = std::make_unique<RawClient>();
            // A full queue makes a connection wait its turn.
            QVERIFY2(QTest::qWaitFor([&] { return client->connectTo(socket); }, 30000),
                     qPrintable(QStringLiteral("connection %1 of %2 found no listener").arg(i + 1).arg(connections)));
            clients.push_back(std::move(client));
        }
        if (outOfDescriptors) {
            // It tried, could not, and is still there to try again.
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(refusals).size() >= 3, 30000);
            QVERIFY(QFileInfo::exists(socket));
            QVERIFY(QFile::remove(refusals));
        }
        // The first that never sent a request are closed after a few seconds; until then the
        // running copy holds only a few of them.
        int mostHeld = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                mostHeld = std::max(mostHeld, descriptorsOf(pid, true) - socketsBefore);
                return std::any_of(clients.begin(), clients.end(), [](const auto &client) { return client->ended(); });
            },
            60000));
        // Other work of the application may hold a few sockets of its own meanwhile.
        QVERIFY2(mostHeld <= InstanceHandoff::connectionsAtOnce + 8, qPrintable(QString::number(mostHeld)));
        clients.clear();

        handsOverADocument(user);
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(first.process.state(), QProcess::Running);
    }

    // A connection that does not send its whole request, or does not confirm the answer, is
    // closed after a few seconds, and what it sent is not imported.
    void connectionsThatNeverFinishAreClosed()
    {
        User user;
        Launch first(user);
        const QString socket = listeningSocket(user);
        QVERIFY(!socket.isEmpty());

        RawClient silent;
        RawClient half;
        RawClient unconfirmed;
        for (RawClient *client : {&silent, &half, &unconfirmed})
            QVERIFY(QTest::qWaitFor([&] { return client->connectTo(socket); }, 30000));
        const QByteArray data = SiteDocument::encode({});
        QVERIFY(half.send(requestHeader("/docs/Half.orvosites", {data.size()}) + data.left(10)));
        QVERIFY(unconfirmed.send(requestHeader("/docs/Unconfirmed.orvosites", {data.size()}) + data));
        QTRY_COMPARE_WITH_TIMEOUT(unconfirmed.received(), QByteArray("ok\n"), 30000);

        QVERIFY(QTest::qWaitFor([&] { return silent.ended() && half.ended() && unconfirmed.ended(); }, 60000));
        QCOMPARE(unconfirmed.received(), QByteArray("ok\n"));
        for (const char *name : {"Half.orvosites", "Unconfirmed.orvosites"}) {
            QTRY_VERIFY(user.logLines().contains(QStringLiteral("[I] [app] Not importing \u201C%1\u201D: the later "
                                                                "launch stopped waiting for an answer")
                                                     .arg(QLatin1String(name))));
        }
        QCOMPARE(user.logCount(QStringLiteral("Opening document")), 0);
        QCOMPARE(first.process.state(), QProcess::Running);
    }

    // What connections announce is held in memory until they are done: together they may
    // announce only so much, and a connection that would go over is told at once that the
    // running copy is busy.
    void announcedDocumentsAreBoundedTogether()
    {
        User user;
        Launch first(user);
        const QString socket = listeningSocket(user);
        QVERIFY(!socket.isEmpty());

        // The whole room, announced and never sent.
        const QList<qint64> sizes(InstanceHandoff::heldBytes / SitesFile::maximumSize, SitesFile::maximumSize);
        RawClient big;
        QVERIFY(QTest::qWaitFor([&] { return big.connectTo(socket); }, 30000));
        QVERIFY(big.send(requestHeader("/docs/Big.orvosites", sizes)));
        // The running copy has read it: nothing of it is left in the socket.
        QTRY_COMPARE_WITH_TIMEOUT(big.unread(), 0, 30000);
        const QByteArray data = SiteDocument::encode({});
        RawClient small;
        QVERIFY(QTest::qWaitFor([&] { return small.connectTo(socket); }, 30000));
        QVERIFY(small.send(requestHeader("/docs/Small.orvosites", {data.size()}) + data));
        QVERIFY(QTest::qWaitFor([&] { return small.ended(); }, 30000));
        QCOMPARE(small.received(), QByteArray("busy\n"));

        // Once the silent one is closed, its room is free again.
        QVERIFY(QTest::qWaitFor([&] { return big.ended(); }, 60000));
        handsOverADocument(user);
    }

    // Documents of the largest size, as many as one exchange holds and more than that: all of
    // them reach the running copy, however long the sending takes on a busy machine. The later
    // launch is the real program.
    void largeHandOffReachesTheRunningCopy_data()
    {
        QTest::addColumn<int>("count");
        const int oneExchange = int(InstanceHandoff::mostBytesAtOnce / SitesFile::maximumSize);
        QTest::newRow("as many as one exchange holds") << oneExchange;
        QTest::newRow("more than one exchange holds") << oneExchange + 3;
    }
    void largeHandOffReachesTheRunningCopy()
    {
        QFETCH(int, count);
        User user;
        Launch first(user);
        QVERIFY(!listeningSocket(user).isEmpty());

        QByteArray content = SiteDocument::encode({});
        content += QByteArray(qsizetype(SitesFile::maximumSize) - content.size(), ' ');
        QStringList documents;
        for (int i = 0; i < count; ++i) {
            QFile file(user.path(QStringLiteral("docs/Large %1.orvosites").arg(i)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(content), content.size());
            documents << file.fileName();
        }
        Launch later(user, documents);
        // Hundreds of megabytes read, sent and received under the sanitizers on a busy machine:
        // the deadline only catches a hang.
        QVERIFY2(later.finish(300000), later.readOutput());
        QVERIFY2(later.process.exitCode() == 0, later.output);
        QVERIFY2(!later.output.contains("did not take"), later.output);
        for (const QString &document : std::as_const(documents))
            QTRY_VERIFY_WITH_TIMEOUT(
                user.logLines().contains(QStringLiteral("[I] [app] Another launch handed over ") + document), 120000);
        QCOMPARE(user.logCount(QStringLiteral("Another launch handed over ")), count);
        QCOMPARE(first.process.state(), QProcess::Running);
    }

    // The socket file gone (removed by hand or by a cleaner): it is made again, and later launches
    // find the running copy as before.
    void removedSocketIsMadeAgain()
    {
        User user;
        Launch first(user);
        const QString socket = listeningSocket(user);
        QVERIFY(!socket.isEmpty());
        QVERIFY(QFile::remove(socket));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(socket).exists(), 30000);

        handsOverADocument(user);
    }

    // The test process takes the part of the later launch while the running one does not answer.
    void documentNotHandedOverIsNamed()
    {
        User user;
        Launch first(user);
        QTRY_VERIFY_WITH_TIMEOUT(nearcastSettled(user), 30000);
        const QString document = user.document(QStringLiteral("Two Sites.orvosites"));

        user.enter();
        FerrolinkApp::setUpIdentity();
        const auto pid = static_cast<pid_t>(first.process.processId());
        QCOMPARE(::kill(pid, SIGSTOP), 0);
        QStringList alerts;
        InstanceHandoff::Claim claim = InstanceHandoff::claim(
            {document}, [&alerts](const QString &title, const QString &message) { alerts << title << message; });
        ::kill(pid, SIGCONT);
        QVERIFY(!claim.handoff);
        QCOMPARE(claim.exitCode, 1);
        QCOMPARE(alerts.size(), 2);
        QCOMPARE(alerts.at(0), QStringLiteral("Ferrolink is already running"));
        QVERIFY2(alerts.at(1).contains(QStringLiteral("\u201CTwo Sites.orvosites\u201D")), qPrintable(alerts.at(1)));

        // The user was told to import it by hand: the running copy, going on, must not import it
        // too. A later hand-off goes through as usual.
        QTRY_VERIFY_WITH_TIMEOUT(user.logLines().contains(
                                     QStringLiteral("[I] [app] Not importing \u201CTwo Sites.orvosites\u201D: the later "
                                                    "launch stopped waiting for an answer")),
                                 20000);
        const QString other = user.document(QStringLiteral("Lab.orvosites"));
        Launch later(user, {other});
        QVERIFY(later.finish(30000));
        QCOMPARE(later.process.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(user.logLines().contains(QStringLiteral("[D] [app] Opening document ") + other), 20000);
        QCOMPARE(user.logCount(QStringLiteral("Opening document ") + document), 0);
        QCOMPARE(user.logCount(QStringLiteral("Another launch handed over ") + document), 0);
    }

    // Where no folder can hold the hand-off's socket, one copy still runs; a later launch with a
    // document cannot hand it over, and says which. The test process takes the part of that launch.
    void noSocketStillOneCopy()
    {
        User user;
        user.env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        const QString temporary = QStringLiteral("tmp/com.halvane.Ferrolink-%1").arg(::geteuid());
        for (const QString &blocked : {QStringLiteral("state/com.halvane.Ferrolink"),
                                       QStringLiteral("cache/com.halvane.Ferrolink"), temporary}) {
            QFile file(user.path(blocked));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        Launch first(user);
        QTRY_VERIFY_WITH_TIMEOUT(nearcastSettled(user), 30000);
        QTRY_VERIFY(first.readOutput().contains("later launches cannot hand documents over"));

        const QString document = user.document(QStringLiteral("Lab.orvosites"));
        QStringList alerts;
        InstanceHandoff::Claim claim = claimAs(user, {document}, alerts);
        QVERIFY(!claim.handoff);
        QCOMPARE(claim.exitCode, 1);
        QCOMPARE(alerts, (QStringList{QStringLiteral("Ferrolink is already running"),
                                      InstanceHandoff::notHandedOverMessage({document})}));
        QVERIFY(InstanceHandoff::socketPath().isEmpty());
        QCOMPARE(first.process.state(), QProcess::Running);
    }

    // The site list is kept only in a folder of the user's own that nobody else can enter: where
    // the folder for it belongs to someone else or is open to others, the launch does not start,
    // and says which folder and why. The test process takes the part of the launch.
    void noSiteListInAFolderOthersControl_data()
    {
        QTest::addColumn<bool>("dataFolderMissing");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("reason");
        // No data folder can be made: the temporary folder is tried.
        QTest::newRow("temporary one made by another user")
            << true << QStringLiteral("foreign") << QStringLiteral("it belongs to another user");
        QTest::newRow("temporary one of ours, open to others")
            << true << QStringLiteral("open") << QStringLiteral("other users can open it");
        QTest::newRow("temporary one a link to a folder of ours")
            << true << QStringLiteral("link") << QStringLiteral("it is a symbolic link");
        QTest::newRow("temporary one a file") << true << QStringLiteral("file") << QStringLiteral("it is not a folder");
        QTest::newRow("in the data folder, made by another user")
            << false << QStringLiteral("foreign") << QStringLiteral("it belongs to another user");
        QTest::newRow("in the data folder, a file") << false << QStringLiteral("file") << QStringLiteral("it is not a folder");
    }
    void noSiteListInAFolderOthersControl()
    {
        QFETCH(bool, dataFolderMissing);
        QFETCH(QString, state);
        QFETCH(QString, reason);
        User user;
        QString base = user.path(QStringLiteral("data"));
        if (dataFolderMissing) {
            // A file stands where the data folder should be made, whoever runs the test.
            QFile blocker(user.path(QStringLiteral("blocked")));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            user.env.insert(QStringLiteral("XDG_DATA_HOME"), user.path(QStringLiteral("blocked/share")));
            base = user.path(QStringLiteral("shared"));
            QVERIFY(QDir().mkpath(base));
            QCOMPARE(::chmod(QFile::encodeName(base).constData(), 01777), 0);
            user.env.insert(QStringLiteral("TMPDIR"), base);
        }
        const QString folder = base + QStringLiteral("/Ferrolink");
        const QByteArray name = QFile::encodeName(folder);
        if (state == QLatin1String("foreign")) {
            if (::geteuid() != 0)
                QSKIP("needs root to give a folder to another user");
            QVERIFY(QDir().mkpath(folder));
            QCOMPARE(::chown(name.constData(), 65534, 65534), 0);
            QCOMPARE(::chmod(name.constData(), 0777), 0);
        } else if (state == QLatin1String("open")) {
            QVERIFY(QDir().mkpath(folder));
            QCOMPARE(::chmod(name.constData(), 0777), 0);
        } else if (state == QLatin1String("link")) {
            const QString mine = user.path(QStringLiteral("mine"));
            QVERIFY(QDir().mkpath(mine));
            QCOMPARE(::chmod(QFile::encodeName(mine).constData(), 0700), 0);
            QVERIFY(QFile::link(mine, folder));
        } else {
            QFile file(folder);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const QStringList before = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

        const QString document = user.document(QStringLiteral("Lab.orvosites"));
        QStringList alerts;
        InstanceHandoff::Claim claim = claimAs(user, {document}, alerts);
        QVERIFY(!claim.handoff);
        QCOMPARE(claim.exitCode, 1);
        QCOMPARE(alerts.size(), 2);
        QCOMPARE(alerts.at(0), QStringLiteral("Ferrolink cannot start"));
        const QString message = alerts.at(1);
        QVERIFY2(message.contains(QStringLiteral("\u201C%1\u201D").arg(folder)), qPrintable(message));
        QVERIFY2(message.contains(reason), qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("\u201CLab.orvosites\u201D could not be opened")), qPrintable(message));
        // Nothing was put there: no site file, no lock.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    }

    // Where no data folder can be made, the temporary folder holds the site list in a folder
    // this launch makes for it, only its user's.
    void temporaryFolderForTheSiteListIsMadePrivate()
    {
        User user;
        QFile blocker(user.path(QStringLiteral("blocked")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        user.env.insert(QStringLiteral("XDG_DATA_HOME"), user.path(QStringLiteral("blocked/share")));
        const QString folder = user.path(QStringLiteral("tmp/Ferrolink"));
        const mode_t oldMask = ::umask(0);
        const auto restoreMask = qScopeGuard([oldMask] { ::umask(oldMask); });
        user.enter();
        FerrolinkApp::setUpIdentity();
        InstanceHandoff::Claim claim = InstanceHandoff::claim({}, [](const QString &, const QString &) {});
        QVERIFY(claim.handoff);
        QCOMPARE(SingleInstanceGuard::lockFile(), folder + QStringLiteral("/com.halvane.Ferrolink.lock"));
        QCOMPARE(modeOf(folder), 0700);
        SiteStore store(FerrolinkApp::siteDirectoryName, FerrolinkApp::siteFileName);
        QCOMPARE(store.storeURL(), folder + QStringLiteral("/Sites.json"));
    }

    // The test process itself takes the part of the later launch.
    void secondLaunchWithoutDocumentsTellsTheUser()
    {
        User user;
        Launch first(user);
        QTRY_VERIFY_WITH_TIMEOUT(nearcastSettled(user), 30000);
        const QStringList before = user.logLines();

        QStringList alerts;
        InstanceHandoff::Claim claim = claimAs(user, {}, alerts);
        QVERIFY(!claim.handoff);
        QCOMPARE(claim.exitCode, 0);
        QCOMPARE(alerts, (QStringList{QStringLiteral("Ferrolink is already running"),
                                      QStringLiteral("Only one instance of this app is allowed.")}));
        // The running one is not touched.
        QCOMPARE(first.process.state(), QProcess::Running);
        QCOMPARE(user.logLines(), before);
    }
    // The test process is the running copy, with its window; the later launches are the real
    // program. A handed-over document is read before its launch ends: one opened from a temporary
    // copy that its opener removes at once is imported all the same once the dialog before it is
    // answered. A hand-off does not take the keyboard from that dialog.
    void handedDocumentOutlivesItsFileAndTheDialogKeepsTheKeyboard()
    {
        User user;
        user.enter();
        FerrolinkApp::setUpIdentity();
        InstanceHandoff::Claim claim = InstanceHandoff::claim({}, [](const QString &, const QString &) {});
        QVERIFY(claim.handoff);
        FerrolinkApp app(std::move(claim.handoff));
        auto *content = qobject_cast<ContentView *>(app.mainWindow().contentView());
        QVERIFY(content);
        QVERIFY(QTest::qWaitForWindowActive(&app.mainWindow()));

        // This process answers the hand-off, so it waits with its event loop running.
        const auto handOver = [&user](const QString &document) {
            Launch later(user, {document});
            const bool ended =
                QTest::qWaitFor([&later] { return later.process.state() == QProcess::NotRunning; }, 30000);
            return ended && later.process.exitStatus() == QProcess::NormalExit && later.process.exitCode() == 0;
        };
        // The dialog on screen has the keyboard, and Enter or Escape reaches it.
        const auto answer = [](QMessageBox *dialog, Qt::Key key) {
            QPointer<QMessageBox> shown = dialog;
            // What the hand-off asked of the windows has happened.
            for (int i = 0; i < 3; ++i)
                QCoreApplication::processEvents();
            if (QApplication::activeWindow() != dialog || !QGuiApplication::focusWindow())
                return false;
            QTest::keyClick(QGuiApplication::focusWindow(), key);
            return QTest::qWaitFor([&shown] { return !shown || !shown->isVisible(); }, 5000);
        };
        const auto shownAlert = [content]() -> QMessageBox * {
            if (!QTest::qWaitFor([content] { return content->alert() && content->alert()->isVisible(); }, 20000))
                return nullptr;
            return content->alert();
        };

        const QString alpha = user.document(QStringLiteral("Alpha"), QStringLiteral("alpha.example"));
        QVERIFY(handOver(alpha));
        QMessageBox *summary = shownAlert();
        QVERIFY(summary);
        QCOMPARE(summary->text(), QStringLiteral("Imported 1 Site"));
        QTRY_COMPARE(QApplication::activeWindow(), summary);

        const QString bravo = user.document(QStringLiteral("Bravo"), QStringLiteral("bravo.example"));
        QVERIFY(handOver(bravo));
        QVERIFY(QFile::remove(bravo));
        QTRY_COMPARE_WITH_TIMEOUT(content->hub().queuedImports().size(), 1, 20000);
        QVERIFY(answer(summary, Qt::Key_Return));
        QMessageBox *next = shownAlert();
        QVERIFY(next);
        QCOMPARE(next->objectName(), QStringLiteral("importSummaryAlert"));
        QCOMPARE(user.savedHosts(), (QStringList{QStringLiteral("alpha.example"), QStringLiteral("bravo.example")}));
        QTRY_COMPARE(QApplication::activeWindow(), next);
        QVERIFY(answer(next, Qt::Key_Escape));

        // The conflict dialog the same way: Alpha again, then a document that is gone at once.
        QVERIFY(handOver(alpha));
        QTRY_VERIFY_WITH_TIMEOUT(content->conflictDialog() && content->conflictDialog()->isVisible(), 20000);
        QMessageBox *conflict = content->conflictDialog();
        QTRY_COMPARE(QApplication::activeWindow(), conflict);
        const QString charlie = user.document(QStringLiteral("Charlie"), QStringLiteral("charlie.example"));
        QVERIFY(handOver(charlie));
        QVERIFY(QFile::remove(charlie));
        QTRY_COMPARE_WITH_TIMEOUT(content->hub().queuedImports().size(), 1, 20000);
        // Escape is Cancel there: Alpha stays as it is, and Charlie follows.
        QVERIFY(answer(conflict, Qt::Key_Escape));
        next = shownAlert();
        QVERIFY(next);
        QCOMPARE(next->objectName(), QStringLiteral("importSummaryAlert"));
        QCOMPARE(user.savedHosts(), (QStringList{QStringLiteral("alpha.example"), QStringLiteral("bravo.example"),
                                                 QStringLiteral("charlie.example")}));
        QVERIFY(!content->hub().sharingError());
    }

    // Where no data folder can be made, the sites go to the temporary folder, which the system
    // empties when it restarts: the window says so once, naming the folder, and the log has it.
    // The test process is the launch.
    void temporaryFolderForTheSiteListIsToldOnce()
    {
        User user;
        QFile blocker(user.path(QStringLiteral("blocked")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        user.env.insert(QStringLiteral("XDG_DATA_HOME"), user.path(QStringLiteral("blocked/share")));
        const QString folder = user.path(QStringLiteral("tmp/Ferrolink"));
        user.enter();
        FerrolinkApp::setUpIdentity();
        InstanceHandoff::Claim claim = InstanceHandoff::claim({}, [](const QString &, const QString &) {});
        QVERIFY(claim.handoff);
        FerrolinkApp app(std::move(claim.handoff));
        auto *content = qobject_cast<ContentView *>(app.mainWindow().contentView());
        QVERIFY(content);

        QTRY_VERIFY_WITH_TIMEOUT(content->alert() && content->alert()->isVisible(), 20000);
        QPointer<QMessageBox> notice = content->alert();
        QCOMPARE(notice->text(), QStringLiteral("Your Sites Are Kept in a Temporary Folder"));
        QVERIFY2(notice->informativeText().contains(QStringLiteral("\u201C%1\u201D").arg(folder)),
                 qPrintable(notice->informativeText()));
        QVERIFY2(notice->informativeText().contains(user.path(QStringLiteral("blocked/share"))),
                 qPrintable(notice->informativeText()));
        const QString logged = QStringLiteral("[E] [app] Keeping the sites in the temporary folder ") + folder;
        QTRY_COMPARE(user.logLines().filter(logged).size(), 1);

        notice->buttons().first()->click();
        QTRY_VERIFY(!notice);
        // Saving there says nothing more.
        TransferSite site;
        site.name = QStringLiteral("Studio");
        site.host = QStringLiteral("studio.example");
        content->hub().saveEditedSite(site, std::nullopt);
        QCOMPARE(user.savedHosts(QStringLiteral("tmp/Ferrolink/Sites.json")), QStringList{QStringLiteral("studio.example")});
        QCoreApplication::processEvents();
        QVERIFY(!content->alert());
        QCOMPARE(user.logLines().filter(QStringLiteral("temporary folder")).size(), 1);
    }

    // Documents handed over together (one launch given 300 of them, as a file manager does when
    // many are opened at once) are told of in one summary, not one after another. The test
    // process is the running copy; the later launch is the real program.
    void documentsHandedOverTogetherGiveOneSummary()
    {
        User user;
        user.enter();
        FerrolinkApp::setUpIdentity();
        InstanceHandoff::Claim claim = InstanceHandoff::claim({}, [](const QString &, const QString &) {});
        QVERIFY(claim.handoff);
        FerrolinkApp app(std::move(claim.handoff));
        auto *content = qobject_cast<ContentView *>(app.mainWindow().contentView());
        QVERIFY(content);
        QSet<QMessageBox *> summaries;
        connect(&content->hub(), &SiteHub::importSummaryChanged, this, [&summaries, content] {
            if (content->alert() && content->alert()->objectName() == QLatin1String("importSummaryAlert"))
                summaries.insert(content->alert());
        });

        constexpr int count = 300;
        QStringList documents;
        for (int i = 0; i < count; ++i)
            documents << user.document(QStringLiteral("Site %1").arg(i), QStringLiteral("host%1.example").arg(i));
        Launch later(user, documents);
        // Three hundred documents read, sent and saved one by one take minutes on a busy machine
        // under the sanitizers; the deadlines only catch a hang.
        QVERIFY(QTest::qWaitFor([&later] { return later.process.state() == QProcess::NotRunning; }, 300000));
        QCOMPARE(later.process.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(user.savedHosts().size(), count, 300000);
        QTRY_VERIFY(content->hub().queuedImports().isEmpty());

        QMessageBox *summary = content->alert();
        QVERIFY(summary);
        QCOMPARE(summary->objectName(), QStringLiteral("importSummaryAlert"));
        QCOMPARE(summary->text(), QStringLiteral("Imported 300 Sites"));
        QVERIFY2(summary->informativeText().startsWith(QStringLiteral("300 added.")), qPrintable(summary->informativeText()));
        QCOMPARE(summaries, QSet<QMessageBox *>{summary});
        QPointer<QMessageBox> shown = summary;
        summary->buttons().first()->click();
        QTRY_VERIFY(!shown);
        QCoreApplication::processEvents();
        QVERIFY(!content->alert());
        QVERIFY(!content->hub().importSummary());
    }

    // Last: the test process takes the part of the running copy, and keeps its lock to the end.
    // Its work on a handed-over document lasts until the later launch has ended: the later
    // launch must have had its answer before that work began.
    void answerLeavesBeforeTheDocumentsAreOpened()
    {
        User user;
        user.enter();
        FerrolinkApp::setUpIdentity();
        InstanceHandoff::Claim claim = InstanceHandoff::claim({}, [](const QString &, const QString &) {});
        QVERIFY(claim.handoff);
        QVERIFY(claim.handoff->isListening());

        const QString document = user.document(QStringLiteral("Four Thousand Sites.orvosites"));
        std::optional<Launch> second;
        bool laterLaunchEndedDuringTheWork = false;
        QStringList handedOver;
        connect(claim.handoff.get(), &InstanceHandoff::documentsHandedOver, this,
                [&](const QList<OpenedDocument> &documents) {
                    for (const OpenedDocument &handed : documents)
                        handedOver << handed.path;
                    laterLaunchEndedDuringTheWork = second->process.waitForFinished(30000);
                });
        second.emplace(user, QStringList{document});
        QTRY_VERIFY_WITH_TIMEOUT(!handedOver.isEmpty(), 40000);
        QCOMPARE(handedOver, QStringList{document});
        QVERIFY(laterLaunchEndedDuringTheWork);
        second->readOutput();
        QCOMPARE(second->process.exitCode(), 0);
        QVERIFY2(!second->output.contains("did not take"), second->output);
    }
};

int main(int argc, char *argv[])
{
    AvahiHosts::enterHost(argc, argv, 3);
    // The program names its Nearcast service after the host. A host name of its own (in a UTS
    // namespace, which the launches share), so that another test's program advertising on the
    // fixture's network at the same time never makes avahi rename this one's service midway.
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(instanceHostName, std::strlen(instanceHostName)) != 0)
        qWarning("no host name of its own: %s", std::strerror(errno));
    ShellTestEnv::install();
    QApplication app(argc, argv);
    TestShellInstance test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_shell_instance.moc"
