// The application's log set-up (folder, sinks, level, the start line) and the build banner with
// the commit fixed at build time.

#include "../shell_support/ShellTestEnv.h"

#include "Ferrolink/Shell/AppLog.h"
#include "Ferrolink/Shell/BuildBanner.h"
#include "OrvoLog/ConsoleLogSink.h"
#include "OrvoLog/Log.h"
#include "OrvoLog/OSLogSink.h"
#include "OrvoLog/RotatingFileLogSink.h"

#include <QApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <sys/stat.h>

#include "TestSupport/TestSupport.h"

Q_DECLARE_METATYPE(BuildBanner)

namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // The old value and whether there was one are both read before the body overwrites the
    // variable. The name is kept as a bare pointer, so it must outlive the object; the callers
    // here pass string literals.
    ScopedEnv(const char *name, const QByteArray &value) : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        // A variable that was unset is removed again rather than left empty, because qgetenv()
        // returns an empty array in both cases and the two can mean different things to the code
        // that reads them.
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    QByteArray m_old;
    bool m_had;
};

// The file's lines without their line ends; a file that can't be opened gives an empty list, so a
// size check in the caller fails.
QStringList fileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    // Text ending in a newline splits into one piece too many: "a\nb\n" gives "a", "b" and "".
    // Only that last empty piece is dropped, so blank lines elsewhere still count, and an empty
    // file gives no lines.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Runs a program to its end; its standard output.
QByteArray run(const QString &program, const QStringList &arguments, const QString &folder = {})
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    // A failure is only reported as a warning with the program's error output; the caller still
    // gets whatever was printed and has to notice from that text that something went wrong.
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        qWarning() << program << arguments << process.readAllStandardError();
    return process.readAllStandardOutput();
}

} // namespace

class TestShellLog : public QObject {
    Q_OBJECT
private slots:
    void logDirectory()
    {
        const QString state = ShellTestEnv::path(QStringLiteral("state-a"));
        {
            // Ends with the inner block, so the variable is back to its former value before the
            // second folder is set below.
            ScopedEnv env("XDG_STATE_HOME", QFile::encodeName(state));
            QCOMPARE(AppLog::logDirectory(), state + QStringLiteral("/Orvo/Logs"));
            QVERIFY(QFileInfo(state + QStringLiteral("/Orvo/Logs")).isDir());
            QCOMPARE(AppLog::logFilePath(), state + QStringLiteral("/Orvo/Logs/") + RotatingFileLogSink::defaultBaseName()
                                                + QStringLiteral(".log"));
        }
        // Worked out afresh: a changed variable counts at once.
        const QString other = ShellTestEnv::path(QStringLiteral("state-b"));
        ScopedEnv env("XDG_STATE_HOME", QFile::encodeName(other));
        QCOMPARE(AppLog::logDirectory(), other + QStringLiteral("/Orvo/Logs"));
    }

    // The log names users, hosts and remote paths: its folder is the user's alone, also when an
    // earlier version left it open to others.
    void logDirectoryIsTheUsersAlone()
    {
        // With mask 022 a folder made with the usual mode 0777 would come out as 0755, so finding
        // 0700 below shows that the mode was set on purpose and not inherited from a strict mask
        // in the caller's shell.
        const mode_t savedMask = ::umask(022);
        const auto modeOf = [](const QString &path) {
            struct stat info {};
            // The mask keeps the permission bits and drops the file type; a path that can't be
            // read gives -1, which equals no real mode.
            return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
        };
        const QString state = ShellTestEnv::path(QStringLiteral("state-private"));
        ScopedEnv env("XDG_STATE_HOME", QFile::encodeName(state));
        const QString folder = AppLog::logDirectory();
        // The parents made on the way are checked too, not just the last folder.
        for (const QString &made : {state, state + QStringLiteral("/Orvo"), folder})
            QCOMPARE(modeOf(made), 0700);

        // Opened up by hand to stand for a folder left by an earlier version; asking for the
        // directory again must return the same path and tighten it back to 0700.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        QCOMPARE(AppLog::logDirectory(), folder);
        QCOMPARE(modeOf(folder), 0700);
        ::umask(savedMask);
    }

    void logDirectoryFallsBackBelowHome()
    {
        // A plain file where the state folder should be: nothing can be made below it.
        QFile blocker(ShellTestEnv::path(QStringLiteral("not-a-folder")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // The state folder is named as a child of the plain file, so creating it fails whatever
        // the user's rights are, even for root.
        ScopedEnv env("XDG_STATE_HOME", QFile::encodeName(blocker.fileName() + QStringLiteral("/state")));
        const QString fallback = QDir::homePath() + QStringLiteral("/.local/state/Orvo/Logs");
        QCOMPARE(AppLog::logDirectory(), fallback);
        QVERIFY(QFileInfo(fallback).isDir());
        QCOMPARE(AppLog::logFilePath(), fallback + u'/' + RotatingFileLogSink::defaultBaseName() + QStringLiteral(".log"));
    }

    void configureStartsTheLaunchInTheFile()
    {
        const QString state = ShellTestEnv::path(QStringLiteral("state-configure"));
        ScopedEnv env("XDG_STATE_HOME", QFile::encodeName(state));
        // Asked for before the file is opened, since QFile creates a missing file but not the
        // folders above it.
        const QString path = AppLog::logFilePath();
        // An earlier launch's lines stay; this launch's first line is its start line.
        {
            QFile earlier(path);
            QVERIFY(earlier.open(QIODevice::WriteOnly));
            earlier.write("2026-01-01 10:00:00.000 [I] [app] from before\n");
        }
        // Before the set-up the logger is as it starts: console only, so this goes nowhere near the file.
        Log::shared().info(QStringLiteral("transmit"), QStringLiteral("Loaded 2 site(s) from Sites.json"));

        // Changes the process-wide logger, and nothing here undoes it: a test that needs the
        // logger in its initial state has to run before this one.
        AppLog::configure();
        const Log::SinkList sinks = Log::shared().sinks();
        // Checked before the sinks are taken by index, as at(2) on a shorter list would stop the
        // program instead of failing the test. The order is console, journal, file.
        QCOMPARE(sinks.size(), 3);
        QVERIFY(std::dynamic_pointer_cast<ConsoleLogSink>(sinks.at(0)));
        const auto journal = std::dynamic_pointer_cast<OSLogSink>(sinks.at(1));
        QVERIFY(journal);
        QCOMPARE(journal->subsystem(), QStringLiteral("com.halvane.Ferrolink"));
        const auto file = std::dynamic_pointer_cast<RotatingFileLogSink>(sinks.at(2));
        QVERIFY(file);
        QCOMPARE(file->folder(), QUrl::fromLocalFile(state + QStringLiteral("/Orvo/Logs")));
        QCOMPARE(file->baseName(), RotatingFileLogSink::defaultBaseName());
        QCOMPARE(file->maxFileSize(), qint64(5'000'000));
        QCOMPARE(file->maxFiles(), qint64(5));
        QCOMPARE(Log::shared().minimumLevel(), LogLevel::Debug);

        Log::shared().debug(QStringLiteral("discovery"), QStringLiteral("a debug line"));
        // Lines may still be on their way to the file when debug() returns, so the sink is waited
        // for before the file is read.
        file->waitForIdle();
        const QStringList lines = fileLines(path);
        // One line from before, the start line and the debug line; had the "Loaded 2 site(s)"
        // message reached the file, there would be four.
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines.at(0).endsWith(QStringLiteral("from before")));
        QVERIFY(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[I\] \[app\] )"))
                    .match(lines.at(1))
                    .hasMatch());
        QVERIFY2(lines.at(1).endsWith(QStringLiteral("Ferrolink starting \u2014 log file at ") + path), qPrintable(lines.at(1)));
        QVERIFY(lines.at(2).endsWith(QStringLiteral("[D] [discovery] a debug line")));
    }

    void bannerText_data()
    {
        QTest::addColumn<BuildBanner>("banner");
        QTest::addColumn<QString>("text");
        // The values follow the order of the struct's fields: name, version, build, commit,
        // compiler and Qt version.
        const BuildBanner full{QStringLiteral("Ferrolink"), QStringLiteral("0.1.0"), QStringLiteral("7"),
                               QStringLiteral("492991f"), QStringLiteral("GCC 12.2.0"), QStringLiteral("6.4.2")};
        QTest::newRow("full") << full << QStringLiteral("Ferrolink v0.1.0 (7) [492991f] GCC 12.2.0 Qt 6.4.2");
        BuildBanner unknown = full;
        unknown.commit = QStringLiteral("unknown");
        // An unknown commit drops its brackets altogether instead of showing "[unknown]".
        QTest::newRow("outside git") << unknown << QStringLiteral("Ferrolink v0.1.0 (7) GCC 12.2.0 Qt 6.4.2");
        QTest::newRow("nothing known") << BuildBanner{} << QStringLiteral("App v0.0 (0) ? Qt ?");
        BuildBanner empty = full;
        empty.name = QString();
        empty.build.reset();
        // An empty name is treated like a missing one and becomes "App", while a build without a
        // value is shown as 0.
        QTest::newRow("empty name, no build") << empty << QStringLiteral("App v0.1.0 (0) [492991f] GCC 12.2.0 Qt 6.4.2");
    }
    void bannerText()
    {
        QFETCH(BuildBanner, banner);
        QFETCH(QString, text);
        QCOMPARE(banner.text(), text);
    }

    void bannerOfThisBuild()
    {
        const BuildBanner banner = BuildBanner::current();
        QCOMPARE(banner.name, std::optional<QString>(QStringLiteral("Ferrolink")));
        // A missing version becomes an empty string, which the pattern rejects, so the test ends
        // here and the dereference of the version further down has a value to read.
        QVERIFY(QRegularExpression(QStringLiteral(R"(^\d+\.\d+\.\d+$)")).match(banner.version.value_or(QString())).hasMatch());
        QVERIFY2(QRegularExpression(QStringLiteral("^([0-9a-f]{7}|unknown)$")).match(banner.commit).hasMatch(),
                 qPrintable(banner.commit));
        QCOMPARE(banner.qtVersion, std::optional<QString>(QStringLiteral(QT_VERSION_STR)));
        QVERIFY(buildBanner().endsWith(QStringLiteral(" Qt ") + QStringLiteral(QT_VERSION_STR)));
        QVERIFY(buildBanner().startsWith(QStringLiteral("Ferrolink v") + *banner.version + QStringLiteral(" (")));
    }

    // The build step that fixes the commit: a new commit gives a new header, an unchanged one
    // leaves the file alone (nothing recompiles), and outside git the commit is "unknown".
    void commitIsReadAtEveryBuild()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("git")).isEmpty())
            TestSupport::skipAll(QStringLiteral("git is not installed"));
        QTemporaryDir repo;
        const QString header = repo.filePath(QStringLiteral("out/BuildCommit.h"));
        // Runs the CMake script on a source folder and returns the header's text. The -D
        // definitions stand before -P because CMake needs them there. If no header was written the
        // text is empty, and the callers' contains() checks fail.
        const auto generate = [&](const QString &source) {
            run(QStringLiteral(FERRO_CMAKE_COMMAND),
                {QStringLiteral("-DSOURCE_DIR=") + source, QStringLiteral("-DOUTPUT=") + header,
                 QStringLiteral("-DAPP_NAME=Ferrolink"), QStringLiteral("-DAPP_VERSION=0.1.0"),
                 QStringLiteral("-DAPP_BUILD=1"), QStringLiteral("-P"),
                 qEnvironmentVariable("FERRO_SOURCE_DIR") + QStringLiteral("/cmake/FerroBuildCommit.cmake")});
            QFile file(header);
            file.open(QIODevice::ReadOnly);
            return QString::fromUtf8(file.readAll());
        };
        const auto git = [&](const QStringList &arguments) {
            return QString::fromUtf8(run(QStringLiteral("git"),
                                         QStringList{QStringLiteral("-c"), QStringLiteral("user.name=Test"),
                                                     QStringLiteral("-c"), QStringLiteral("user.email=test@example.com")}
                                             + arguments,
                                         repo.path()))
                .trimmed();
        };
        const QString source = repo.filePath(QStringLiteral("src"));
        QDir().mkpath(source);
        // The source folder exists but is no repository yet, which is the "outside git" case.
        QVERIFY(generate(source).contains(QStringLiteral("#define FERRO_BUILD_COMMIT \"unknown\"")));

        git({QStringLiteral("init"), QStringLiteral("-q"), source});
        // Makes a commit and returns its seven-digit hash. The identity is given on the command
        // line so that the test doesn't depend on the machine's git settings, and --allow-empty
        // makes a commit possible with no files.
        const auto commit = [&](const QString &message) {
            QProcess::execute(QStringLiteral("git"), {QStringLiteral("-C"), source, QStringLiteral("-c"),
                                                      QStringLiteral("user.name=Test"), QStringLiteral("-c"),
                                                      QStringLiteral("user.email=test@example.com"), QStringLiteral("commit"),
                                                      QStringLiteral("-q"), QStringLiteral("--allow-empty"),
                                                      QStringLiteral("-m"), message});
            return QString::fromUtf8(run(QStringLiteral("git"), {QStringLiteral("-C"), source, QStringLiteral("rev-parse"),
                                                                 QStringLiteral("--short=7"), QStringLiteral("HEAD")}))
                .trimmed();
        };
        const QString first = commit(QStringLiteral("one"));
        QCOMPARE(first.size(), 7);
        QVERIFY(generate(source).contains(QStringLiteral("#define FERRO_BUILD_COMMIT \"%1\"").arg(first)));
        // Dated back, so that any rewrite would show.
        const QDateTime old(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
        {
            QFile file(header);
            // Setting the time needs an open file, and ReadWrite keeps the content, where
            // WriteOnly alone would empty it and force the rewrite this step is meant to rule out.
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(old, QFileDevice::FileModificationTime));
        }
        generate(source);
        QCOMPARE(QFileInfo(header).lastModified().toUTC(), old);

        const QString second = commit(QStringLiteral("two"));
        QVERIFY(second != first);
        // The commit has changed, so the header must now be written again in spite of the earlier
        // run having left it alone.
        const QString text = generate(source);
        QVERIFY(text.contains(QStringLiteral("#define FERRO_BUILD_COMMIT \"%1\"").arg(second)));
        QVERIFY(text.contains(QStringLiteral("#define FERRO_APP_VERSION \"0.1.0\"")));
    }
};

// The include that follows must stay after the class, as it holds the meta-object code for a
// Q_OBJECT class defined in a source file.
SHELL_TEST_MAIN(TestShellLog)
#include "tst_shell_log.moc"
