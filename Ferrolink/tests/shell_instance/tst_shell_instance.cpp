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

namespace {

const QString startLine = QStringLiteral("[I] [app] Ferrolink starting \u2014 log file at ");

// The folders of one user, fresh for each test.
struct User {
    QTemporaryDir dir;

    User()
    {
        for (const char *name : {"home", "data", "config", "state", "cache", "runtime", "docs"})
            QDir().mkpath(dir.filePath(QString::fromLatin1(name)));
        QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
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
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), path(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), path(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }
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

    // Last: the test process itself takes the part of the later launch.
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
