/*
 * Checks that programs are found and started through desktop entries, using a private XDG tree in
 * place of the system's. initTestCase points the environment at a temporary directory and fills it
 * with entries and a shell script that records its arguments in a marker file. Later slots look
 * up, refuse or launch those entries and use the marker to tell whether the script ran. QTest runs
 * slots in the order of declaration, and that order matters: the already-running case expects no
 * marker, and the launch case after it creates one.
 */
#include "OrvoCore/AppLaunchError.h"
#include "OrvoCore/ApplicationLauncher.h"
#include "OrvoCore/OrvoCaptureHelper.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Creates missing parent folders first. The extra permissions are added to those the file already
// has, so the default leaves them unchanged.
void writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions extra = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A short write is fatal too, since a truncated script or entry would make later slots fail
    // for misleading reasons.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write fixture");
    file.setPermissions(file.permissions() | extra);
}

// QCoro's waitFor() loses a thrown exception and waits for ever, so catch inside a coroutine.
template <typename F> QString launchError(F &&launch)
{
    // Stays as it is when the launch succeeds, so a test that expects an error text fails with a
    // readable value.
    QString outcome = QStringLiteral("no error");
    // The lambda is called at once and captures by reference. Its closure lives until the end of
    // this full statement, so the captures stay valid while waitFor() runs the coroutine.
    QCoro::waitFor([&]() -> QCoro::Task<> {
        try {
            co_await launch();
        } catch (const AppLaunchError &error) {
            outcome = error.description();
        } catch (...) {
            outcome = QStringLiteral("another error");
        }
    }());
    return outcome;
}

} // namespace

class PhotoLauncherTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Path of the file the helper script leaves behind; it exists only once the script has run.
    QString m_marker;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Our own XDG folders only, so no installed program can be found or started.
        qputenv("XDG_DATA_HOME", m_dir.filePath("data").toUtf8());
        // This folder is never created, which leaves the data home above as the only place with
        // entries.
        qputenv("XDG_DATA_DIRS", m_dir.filePath("nowhere").toUtf8());
        QDir().mkpath(m_dir.filePath("run"));
        // The XDG rules want the runtime folder to be accessible to its owner alone.
        QFile::setPermissions(m_dir.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", m_dir.filePath("run").toUtf8());

        m_marker = m_dir.filePath("started");
        // The space in the file name makes the quotes in the Exec line below necessary, so quoted
        // program paths are tested as well.
        const QString helper = m_dir.filePath("bin/capture helper.sh");
        // The arguments go to a temporary name that is then renamed within the same folder, so the
        // marker appears complete and a polling test cannot read it half written.
        writeFile(helper, "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/../started.tmp\"\n"
                          "mv \"$(dirname \"$0\")/../started.tmp\" \"$(dirname \"$0\")/../started\"\n",
                  QFile::ExeOwner);
        const QByteArray apps = m_dir.filePath("data/applications/").toUtf8();
        // The Exec line mixes a quoted path, a plain option, an escaped percent sign and a field
        // code. The second group has its own Exec, which must not be taken for the main one:
        // /bin/false would never write the marker.
        writeFile(apps + "com.halvane.OrvoCanonCapture.desktop",
                  "[Desktop Entry]\nType=Application\nName=Canon Capture\nExec=\"" + helper.toUtf8()
                      + "\" --from-entry 100%% %U\n[Desktop Action other]\nExec=/bin/false\n");
        // This entry and the next are readable files that still must count as not installed, one
        // for being hidden and the other for being a link.
        writeFile(apps + "com.halvane.Hidden.desktop", "[Desktop Entry]\nType=Application\nHidden=true\nExec=/bin/true\n");
        writeFile(apps + "com.halvane.Link.desktop", "[Desktop Entry]\nType=Link\nURL=https://example.org\n");
    }

    void cases()
    {
        using namespace OrvoCaptureHelpers;
        QCOMPARE(allCases(), QList<OrvoCaptureHelper>({OrvoCaptureHelper::Canon, OrvoCaptureHelper::Nikon}));
        QCOMPARE(fromString("canon"), OrvoCaptureHelper::Canon);
        QCOMPARE(fromString("nikon"), OrvoCaptureHelper::Nikon);
        // Names are matched by exact case, and an unknown one gives an empty result instead of a
        // default helper.
        QVERIFY(!fromString("Canon"));
        QVERIFY(!fromString(""));
        QCOMPARE(toString(OrvoCaptureHelper::Nikon), QStringLiteral("nikon"));
        QCOMPARE(bundleIdentifier(OrvoCaptureHelper::Canon), QStringLiteral("com.halvane.OrvoCanonCapture"));
        QCOMPARE(bundleIdentifier(OrvoCaptureHelper::Nikon), QStringLiteral("com.halvane.OrvoNikonCapture"));
        QCOMPARE(sharedFolder(OrvoCaptureHelper::Canon).toLocalFile(), QStringLiteral("/usr/local/share/OrvoCanon/"));
        setSharedRoot(m_dir.path());
        QCOMPARE(sharedFolder(OrvoCaptureHelper::Nikon).toLocalFile(), m_dir.filePath("OrvoNikon") + "/");
        // The root outlives this slot, so the temporary path is taken out again before later slots
        // run.
        setSharedRoot({});
    }

    void descriptions_data()
    {
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<QString>("description");
        // The short name is the last non-empty piece between dots, while the brackets repeat the
        // full identifier.
        QTest::newRow("canon") << "com.halvane.OrvoCanonCapture"
                               << "OrvoCanonCapture is not installed (no application found for "
                                  "\"com.halvane.OrvoCanonCapture\")";
        QTest::newRow("no dot") << "solo" << "solo is not installed (no application found for \"solo\")";
        // Empty pieces are skipped, as the identifier's own name is meant.
        QTest::newRow("trailing dot") << "com.x." << "x is not installed (no application found for \"com.x.\")";
        QTest::newRow("a.b.") << "a.b." << "b is not installed (no application found for \"a.b.\")";
        // No piece is left here, so the whole identifier serves as the name too.
        QTest::newRow("dots only") << "..." << "... is not installed (no application found for \"...\")";
    }

    void descriptions()
    {
        QFETCH(QString, identifier);
        QTEST(AppLaunchError::notInstalled(identifier).description(), "description");
    }

    void notInstalled()
    {
        // initTestCase writes no entry for Nikon, so the lookup itself fails.
        QCOMPARE(launchError([] { return OrvoCaptureHelpers::launch(OrvoCaptureHelper::Nikon, true); }),
                 QStringLiteral("OrvoNikonCapture is not installed (no application found for "
                                "\"com.halvane.OrvoNikonCapture\")"));
        for (const char *id : {"com.halvane.Hidden", "com.halvane.Link"}) {
            const QString description = launchError(
                [&] { return ApplicationLauncher::launchApplication(QString::fromLatin1(id), false, {}); });
            // Passes the identifier as the message, to show which of the two entries failed.
            QVERIFY2(description.contains("is not installed"), id);
        }
    }

    // An identifier must never lead outside the applications folders.
    void identifiersCannotNamePaths_data()
    {
        QTest::addColumn<QString>("identifier");
        // Joined to the applications folder, this path leads back to the real Canon entry, so a
        // lookup without the identifier check would find it.
        QTest::newRow("parent") << "../applications/com.halvane.OrvoCanonCapture";
        QTest::newRow("absolute") << "/bin/sh";
        QTest::newRow("space") << "com.halvane.Orvo CanonCapture";
        QTest::newRow("empty") << "";
        QTest::newRow("double dot") << "com..x";
    }

    void identifiersCannotNamePaths()
    {
        QFETCH(QString, identifier);
        // The check, the lookup, the running test and the launch must all refuse the same
        // identifier, since callers may enter through any of them.
        QVERIFY(!ApplicationLauncher::isValidIdentifier(identifier));
        QVERIFY(ApplicationLauncher::desktopEntryPath(identifier).isEmpty());
        QVERIFY(!ApplicationLauncher::runningApplication(identifier));
        QVERIFY(launchError([&] { return ApplicationLauncher::launchApplication(identifier, true, {}); })
                    .contains("is not installed"));
    }

    void alreadyRunningIsReturnedAsIs()
    {
        // An application counts as running while a process holds an exclusive lock on the file
        // named after its identifier in the runtime folder. The test takes that lock itself to
        // play the running helper.
        const QByteArray lockPath = m_dir.filePath("run/com.halvane.OrvoCanonCapture.lock").toUtf8();
        // O_CLOEXEC keeps the descriptor out of started programs; an inherited copy would hold the
        // lock after the close below.
        const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        // Does not block, so a lock held elsewhere fails the test instead of hanging it.
        QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        const auto running = ApplicationLauncher::runningApplication("com.halvane.OrvoCanonCapture");
        QVERIFY(running);
        QCOMPARE(running->processId, qint64(::getpid()));
        const auto [app, wasRunning] = QCoro::waitFor(OrvoCaptureHelpers::launch(OrvoCaptureHelper::Canon, true));
        QVERIFY(wasRunning);
        QCOMPARE(app.processId, qint64(::getpid()));
        ::close(fd);
        // Closing the only descriptor released the lock. The file itself is still there, so its
        // mere presence does not mean running.
        QVERIFY(!ApplicationLauncher::runningApplication("com.halvane.OrvoCanonCapture"));
        QVERIFY(!QFile::exists(m_marker));
    }

    void launchesTheEntryWithArguments()
    {
        QVERIFY(!ApplicationLauncher::desktopEntryPath("com.halvane.OrvoCanonCapture").isEmpty());
        // The last argument holds a space, a semicolon and a command substitution. Were the
        // command line passed through a shell, "$(x)" would be executed and the text would not
        // arrive as written.
        const auto [app, wasRunning] = QCoro::waitFor(ApplicationLauncher::launchApplication(
            "com.halvane.OrvoCanonCapture", true, {QStringLiteral("--session"), QStringLiteral("a b;$(x)")}));
        QVERIFY(!wasRunning);
        QVERIFY(app.processId > 0);
        // The launch does not wait for the script to finish, so the marker is polled for up to 20
        // seconds.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_marker), 20000);
        QFile marker(m_marker);
        QVERIFY(marker.open(QIODevice::ReadOnly));
        // Field codes are dropped, "%%" is a percent sign, and our arguments reach the program untouched.
        QCOMPARE(marker.readAll().trimmed(), QByteArray("--from-entry 100% --session a b;$(x)"));
    }
};

QTEST_GUILESS_MAIN(PhotoLauncherTest)
#include "tst_photo_launcher.moc"
