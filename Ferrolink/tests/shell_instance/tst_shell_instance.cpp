// One Ferrolink per user, end to end: the real program launched twice with folders of its own.
// A later launch hands its document to the running one and ends before it logs, shows a window
// or starts a Nearcast receiver; without a document it tells the user and ends.

#include "../shell_support/ShellTestEnv.h"
#include "Platform/tests/dnssd/AvahiHosts.h"

#include "Ferrolink/Shell/FerrolinkApp.h"
#include "Ferrolink/Shell/InstanceHandoff.h"
#include "FerrolinkKit/SiteStore.h"

#include <QApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString startLine = QStringLiteral("[I] [app] Ferrolink starting \u2014 log file at ");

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
    QStringList logLines() const
    {
        QFile file(logFile());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        // Without the time stamp: "[I] [app] message".
        for (QString &line : lines)
            line = line.mid(24);
        return lines;
    }
    int logCount(const QString &part) const { return int(logLines().filter(part).size()); }
    QProcessEnvironment environment() const { return env; }
    QString document(const QString &name) const
    {
        QFile file(path(QStringLiteral("docs/")) + name);
        file.open(QIODevice::WriteOnly);
        file.write(R"({"format":"com.halvane.ferrolink.sites","version":1,"sites":[]})");
        return file.fileName();
    }
};

// The program, running; ended in the destructor.
struct Launch {
    QProcess process;
    QByteArray output;

    Launch(const User &user, const QStringList &arguments = {})
    {
        process.setProgram(QStringLiteral(FERROLINK_EXECUTABLE));
        process.setArguments(arguments);
        process.setProcessEnvironment(user.environment());
        process.setWorkingDirectory(user.path(QStringLiteral("docs")));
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

int modeOf(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

} // namespace

class TestShellInstance : public QObject {
    Q_OBJECT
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
        QTest::addColumn<QString>("lockFolder");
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
        QFETCH(QString, lockFolder);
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

        // The lock and the socket, in a folder only the user can enter.
        const QString folder = user.path(lockFolder);
        QVERIFY2(QFileInfo::exists(folder + QStringLiteral("/com.halvane.Ferrolink.lock")), qPrintable(folder));
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/com.halvane.Ferrolink.socket")));
        QCOMPARE(modeOf(folder) & 077, 0);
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
    }

    // Where no folder can hold the lock, the launch does not run, and says which document it
    // did not open. The test process takes the part of that launch.
    void noLockNoLaunch()
    {
        User user;
        user.env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        const QString temporary = QStringLiteral("tmp/com.halvane.Ferrolink-%1").arg(::geteuid());
        for (const QString &blocked : {QStringLiteral("state/com.halvane.Ferrolink"),
                                       QStringLiteral("cache/com.halvane.Ferrolink"), temporary}) {
            QFile file(user.path(blocked));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const QString document = user.document(QStringLiteral("Lab.orvosites"));
        user.enter();
        FerrolinkApp::setUpIdentity();
        QStringList alerts;
        InstanceHandoff::Claim claim = InstanceHandoff::claim(
            {document}, [&alerts](const QString &title, const QString &message) { alerts << title << message; });
        QVERIFY(!claim.handoff);
        QCOMPARE(claim.exitCode, 1);
        QCOMPARE(alerts, (QStringList{QStringLiteral("Ferrolink cannot start"),
                                      QStringLiteral("No folder of yours can hold the lock that keeps a second copy "
                                                     "from running. \u201CLab.orvosites\u201D could not be opened.")}));
        QVERIFY(InstanceHandoff::socketPath().isEmpty());
    }

    // The test process itself takes the part of the later launch.
    void secondLaunchWithoutDocumentsTellsTheUser()
    {
        User user;
        Launch first(user);
        QTRY_VERIFY_WITH_TIMEOUT(nearcastSettled(user), 30000);
        const QStringList before = user.logLines();

        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(user.path(QStringLiteral("runtime"))));
        FerrolinkApp::setUpIdentity();
        QStringList alerts;
        InstanceHandoff::Claim claim = InstanceHandoff::claim(
            {}, [&alerts](const QString &title, const QString &message) { alerts << title << message; });
        QVERIFY(!claim.handoff);
        QCOMPARE(claim.exitCode, 0);
        QCOMPARE(alerts, (QStringList{QStringLiteral("Ferrolink is already running"),
                                      QStringLiteral("Only one instance of this app is allowed.")}));
        // The running one is not touched.
        QCOMPARE(first.process.state(), QProcess::Running);
        QCOMPARE(user.logLines(), before);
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
        connect(claim.handoff.get(), &InstanceHandoff::documentsHandedOver, this, [&](const QStringList &paths) {
            handedOver = paths;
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
    ShellTestEnv::install();
    QApplication app(argc, argv);
    TestShellInstance test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_shell_instance.moc"
