#include "FerrolinkKit/DownloadLocation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <mutex>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

// Makes the entries a row names: "name" a file, "name/" a folder, "name -> target" a link.
void populate(const QString &folder, const QStringList &entries)
{
    for (const QString &entry : entries) {
        const QString path = QDir(folder).filePath(entry);
        if (entry.contains(QLatin1String(" -> "))) {
            const QStringList parts = entry.split(QStringLiteral(" -> "));
            QVERIFY(QFile::link(parts[1], QDir(folder).filePath(parts[0])));
        } else if (entry.endsWith(u'/')) {
            QVERIFY(QDir().mkpath(path));
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
    }
}

} // namespace

class TestDownloadLocation : public QObject {
    Q_OBJECT
private slots:
    void uniqueName_data();
    void uniqueName();
    void allNumberedNamesTakenGivesUuid();
    void splitName_data();
    void splitName();

    void reservedNamesCountAsTaken();
    void concurrentChoicesNeverCollide();
    void stagingFileTakesAFreeName_data();
    void stagingFileTakesAFreeName();

    void defaultFolderIsCreatedUnderHome();
    void defaultFolderFailure();
};

void TestDownloadLocation::uniqueName_data()
{
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    QTest::newRow("free name unchanged") << QStringList() << "report.pdf" << "report.pdf";
    QTest::newRow("taken file") << QStringList {"report.pdf"} << "report.pdf" << "report 2.pdf";
    QTest::newRow("numbered names skipped")
        << QStringList {"photo.jpg", "photo 2.jpg"} << "photo.jpg" << "photo 3.jpg";
    QTest::newRow("folder counts as taken") << QStringList {"Docs/"} << "Docs" << "Docs 2";
    QTest::newRow("dangling link counts as taken")
        << QStringList {"notes.txt -> /nonexistent/target"} << "notes.txt" << "notes 2.txt";
    QTest::newRow("several dots") << QStringList {"archive.tar.gz"} << "archive.tar.gz"
                                  << "archive.tar 2.gz";
    QTest::newRow("no extension") << QStringList {"README"} << "README" << "README 2";
    QTest::newRow("leading dot only") << QStringList {".hidden"} << ".hidden" << ".hidden 2";
    QTest::newRow("leading dot and extension")
        << QStringList {".config.json"} << ".config.json" << ".config 2.json";
    QTest::newRow("trailing dot") << QStringList {"name."} << "name." << "name. 2";
    QTest::newRow("dots only") << QStringList {"..."} << "..." << "... 2";

    // Names from a server's listing never leave the folder.
    QTest::newRow("parent escape") << QStringList() << "../../.bashrc" << ".._.._.bashrc";
    QTest::newRow("slash inside") << QStringList() << "a/b" << "a_b";
    QTest::newRow("absolute") << QStringList() << "/etc/passwd" << "_etc_passwd";
    QTest::newRow("dot") << QStringList() << "." << "download";
    QTest::newRow("dot dot") << QStringList() << ".." << "download";
    QTest::newRow("empty") << QStringList() << "" << "download";
    QTest::newRow("NUL") << QStringList() << QString::fromUtf16(u"a\0b", 3) << "a_b";
    QTest::newRow("replacement taken") << QStringList {"download"} << ".." << "download 2";
    QTest::newRow("non-ASCII kept") << QStringList {"Grüße.txt"} << "Grüße.txt" << "Grüße 2.txt";
}

void TestDownloadLocation::uniqueName()
{
    QFETCH(QStringList, present);
    QFETCH(QString, name);
    QFETCH(QString, expected);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    populate(folder.path(), present);

    const QUrl url = DownloadLocation::uniqueURL(name, QUrl::fromLocalFile(folder.path()));
    QVERIFY(url.isLocalFile());
    const QFileInfo chosen(url.toLocalFile());
    QCOMPARE(chosen.fileName(), expected);
    QCOMPARE(chosen.absolutePath(), QFileInfo(folder.path()).absoluteFilePath());
    QVERIFY(DownloadLocation::isReserved(url));
    DownloadLocation::release(url);
    QVERIFY(!DownloadLocation::isReserved(url));
}

void TestDownloadLocation::allNumberedNamesTakenGivesUuid()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QStringList present {"data.csv"};
    for (int n = 2; n <= 1000; ++n)
        present << QStringLiteral("data %1.csv").arg(n);
    populate(folder.path(), present);

    const QUrl url = DownloadLocation::uniqueURL(QStringLiteral("data.csv"),
                                                 QUrl::fromLocalFile(folder.path()));
    static const QRegularExpression pattern(QStringLiteral(
        "^data [0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.csv$"));
    QVERIFY2(pattern.match(url.fileName()).hasMatch(), qPrintable(url.fileName()));
    DownloadLocation::release(url);
}

void TestDownloadLocation::splitName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("extension");

    QTest::newRow("plain") << "report.pdf" << "report" << "pdf";
    QTest::newRow("last dot wins") << "archive.tar.gz" << "archive.tar" << "gz";
    QTest::newRow("none") << "README" << "README" << "";
    QTest::newRow("leading dot") << ".hidden" << ".hidden" << "";
    QTest::newRow("trailing dot") << "name." << "name." << "";
    QTest::newRow("leading and inner dot") << ".bash.bak" << ".bash" << "bak";
}

void TestDownloadLocation::splitName()
{
    QFETCH(QString, name);
    QFETCH(QString, base);
    QFETCH(QString, extension);
    const auto parts = DownloadLocation::splitName(name);
    QCOMPARE(parts.base, base);
    QCOMPARE(parts.extension, extension);
}

void TestDownloadLocation::reservedNamesCountAsTaken()
{
    // Two downloads of one remote name, queued before either file exists.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QUrl folder = QUrl::fromLocalFile(dir.path());
    const QUrl first = DownloadLocation::uniqueURL(QStringLiteral("log.txt"), folder);
    const QUrl second = DownloadLocation::uniqueURL(QStringLiteral("log.txt"), folder);
    QCOMPARE(first.fileName(), QStringLiteral("log.txt"));
    QCOMPARE(second.fileName(), QStringLiteral("log 2.txt"));

    // A released name that nothing was written to is free again; one written to stays taken.
    DownloadLocation::release(first);
    const QUrl third = DownloadLocation::uniqueURL(QStringLiteral("log.txt"), folder);
    QCOMPARE(third.fileName(), QStringLiteral("log.txt"));
    {
        QFile file(third.toLocalFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    DownloadLocation::release(third);
    DownloadLocation::release(second);
    QCOMPARE(DownloadLocation::uniqueURL(QStringLiteral("log.txt"), folder).fileName(),
             QStringLiteral("log 2.txt"));
    DownloadLocation::release(QUrl::fromLocalFile(QDir(dir.path()).filePath(QStringLiteral("log 2.txt"))));

    // The same folder spelt differently is the same reservation.
    const QUrl plain = DownloadLocation::uniqueURL(QStringLiteral("x.bin"), folder);
    const QUrl spelt = DownloadLocation::uniqueURL(
        QStringLiteral("x.bin"), QUrl::fromLocalFile(dir.path() + QStringLiteral("/./")));
    QCOMPARE(spelt.fileName(), QStringLiteral("x 2.bin"));
    DownloadLocation::release(plain);
    DownloadLocation::release(spelt);
}

void TestDownloadLocation::concurrentChoicesNeverCollide()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QUrl folder = QUrl::fromLocalFile(dir.path());
    std::mutex mutex;
    QList<QUrl> chosen;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                const QUrl url = DownloadLocation::uniqueURL(QStringLiteral("same.dat"), folder);
                std::lock_guard lock(mutex);
                chosen << url;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    QSet<QString> distinct;
    for (const QUrl &url : std::as_const(chosen))
        distinct.insert(url.toLocalFile());
    QCOMPARE(distinct.size(), 200);
    for (const QUrl &url : std::as_const(chosen))
        DownloadLocation::release(url);
}

void TestDownloadLocation::stagingFileTakesAFreeName_data()
{
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QStringList>("reserved"); // destinations of other downloads
    QTest::addColumn<QString>("expected");

    QTest::newRow("free") << QStringList {} << QStringList {} << "a.txt.part";
    QTest::newRow("a file") << QStringList {"a.txt.part"} << QStringList {} << "a.txt-2.part";
    QTest::newRow("a folder") << QStringList {"a.txt.part/"} << QStringList {} << "a.txt-2.part";
    QTest::newRow("a dangling link") << QStringList {"a.txt.part -> nowhere"} << QStringList {} << "a.txt-2.part";
    QTest::newRow("another download's destination")
        << QStringList {} << QStringList {"a.txt.part"} << "a.txt-2.part";
    QTest::newRow("several") << QStringList {"a.txt.part", "a.txt-2.part/"} << QStringList {"a.txt-3.part"}
                             << "a.txt-4.part";
}

void TestDownloadLocation::stagingFileTakesAFreeName()
{
    QFETCH(QStringList, existing);
    QFETCH(QStringList, reserved);
    QFETCH(QString, expected);
    QTemporaryDir folder;
    populate(folder.path(), existing);
    for (const QString &name : reserved)
        DownloadLocation::uniqueURL(name, QUrl::fromLocalFile(folder.path()));
    const auto before = QDir(folder.path()).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);

    const DownloadLocation::Staging staging = DownloadLocation::createStagingFile(folder.filePath(QStringLiteral("a.txt")));
    QVERIFY(staging.fd >= 0);
    QCOMPARE(staging.error, 0);
    QCOMPARE(staging.path, folder.filePath(expected));
    QCOMPARE(::write(staging.fd, "x", 1), ssize_t(1));
    ::close(staging.fd);
    QCOMPARE(QFileInfo(staging.path).size(), qint64(1));
    // Whatever was there is as it was; the one new entry is the staging file.
    for (const QFileInfo &info : before) {
        const QFileInfo now(info.absoluteFilePath());
        QCOMPARE(now.isSymLink(), info.isSymLink());
        QCOMPARE(now.isDir(), info.isDir());
        if (info.isFile() && !info.isSymLink())
            QCOMPARE(now.size(), qint64(0));
    }
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size(),
             before.size() + 1);
    for (const QString &name : reserved)
        DownloadLocation::release(QUrl::fromLocalFile(folder.filePath(name)));

    // A folder that isn't there: nothing is made, and the failure says why.
    const DownloadLocation::Staging nowhere = DownloadLocation::createStagingFile(folder.filePath(QStringLiteral("no/a.txt")));
    QCOMPARE(nowhere.fd, -1);
    QCOMPARE(nowhere.error, ENOENT);
    QCOMPARE(nowhere.path, folder.filePath(QStringLiteral("no/a.txt.part")));
}

void TestDownloadLocation::defaultFolderIsCreatedUnderHome()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/.config")));

    const QUrl folder = DownloadLocation::defaultFolder();
    const QUrl destination = DownloadLocation::destination(QStringLiteral("a/../b.txt"));

    qputenv("HOME", oldHome);
    qputenv("XDG_CONFIG_HOME", oldConfig);

    const QString expected = QDir(home.path()).filePath(QStringLiteral("Downloads"));
    QCOMPARE(folder.toLocalFile(), expected);
    QVERIFY(QFileInfo(expected).isDir());
    QCOMPARE(destination.toLocalFile(), QDir(expected).filePath(QStringLiteral("a_.._b.txt")));
    DownloadLocation::release(destination);
}

void TestDownloadLocation::defaultFolderFailure()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = QDir(dir.path()).filePath(QStringLiteral("plain-file"));
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    // A home below a plain file: the folder can be neither found nor created.
    qputenv("HOME", QFile::encodeName(file + QStringLiteral("/home")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path() + QStringLiteral("/.config")));

    bool threw = false;
    QString description;
    try {
        DownloadLocation::destination(QStringLiteral("x"));
    } catch (const DownloadLocation::FolderError &error) {
        threw = true;
        description = error.description();
    }
    qputenv("HOME", oldHome);
    qputenv("XDG_CONFIG_HOME", oldConfig);

    QVERIFY(threw);
    QVERIFY2(description.contains(QStringLiteral("Downloads")), qPrintable(description));
}

QTEST_GUILESS_MAIN(TestDownloadLocation)
#include "tst_downloadlocation.moc"
