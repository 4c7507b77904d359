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
#include "FerrolinkKit/SiteDocument.h"
#include "FerrolinkKit/SiteStore.h"
#include "OrvoUIKit/SingleInstanceGuard.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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
    // The hosts in the site file, in its order.
    QStringList savedHosts() const
    {
        QFile file(path(QStringLiteral("data/Ferrolink/Sites.json")));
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
    Launch(const User &user, const QProcessEnvironment &env, const QStringList &arguments = {})
    {
        process.setProgram(QStringLiteral(FERROLINK_EXECUTABLE));
        process.setArguments(arguments);
        process.setProcessEnvironment(env);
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
        user.enter();
        FerrolinkApp::setUpIdentity();
        QStringList alerts;
        InstanceHandoff::Claim claim = InstanceHandoff::claim(
            {document}, [&alerts](const QString &title, const QString &message) { alerts << title << message; });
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
        user.enter();
        FerrolinkApp::setUpIdentity();
        QStringList alerts;
        InstanceHandoff::Claim claim = InstanceHandoff::claim(
            {document}, [&alerts](const QString &title, const QString &message) { alerts << title << message; });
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

        user.enter();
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
    ShellTestEnv::install();
    QApplication app(argc, argv);
    TestShellInstance test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_shell_instance.moc"
