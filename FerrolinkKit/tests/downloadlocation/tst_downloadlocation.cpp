/*
 * Exercises how downloads get their names and files: uniqueURL() picks and reserves a free name,
 * createStagingFile() makes the ".part" file beside it, and place() moves the finished file to its
 * destination without replacing anything. Reservations last until release(), so the tests hand
 * back the names they took. What a folder holds is described by short strings that populate()
 * turns into files, folders and links. For place(), runOn() makes chosen system calls fail on a
 * separate thread, so that its ways of moving a file can be tested on one ordinary file system.
 */
#include "FerrolinkKit/DownloadLocation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Makes the entries a row names: "name" a file, "name/" a folder, "name -> target" a link.
void populate(const QString &folder, const QStringList &entries)
{
    for (const QString &entry : entries) {
        const QString path = QDir(folder).filePath(entry);
        if (entry.contains(QLatin1String(" -> "))) {
            const QStringList parts = entry.split(QStringLiteral(" -> "));
            // The target is used as written. A relative one such as "outside.txt" is looked up in
            // the folder itself, and one that doesn't exist gives a dangling link.
            QVERIFY(QFile::link(parts[1], QDir(folder).filePath(parts[0])));
        } else if (entry.endsWith(u'/')) {
            QVERIFY(QDir().mkpath(path));
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
    }
}

// How the file system beneath a placement behaves.
enum class FileSystem {
    Native,      // renames without replacing
    NoRenameFlag, // no such rename (NFS, FUSE): renameat2 with a flag fails with EINVAL
    NoHardLinks,  // neither that nor hard links (FAT): linkat fails with EPERM too
};

// Runs fn on a thread of its own whose system calls answer as the file system would: a seccomp
// filter on that thread alone makes renameat2 (and linkat) fail the way such file systems do.
void runOn(FileSystem fileSystem, const std::function<void()> &fn)
{
    // Nothing has to be simulated here, so fn runs on the caller's own thread.
    if (fileSystem == FileSystem::Native) {
        fn();
        return;
    }
    bool installed = false;
    // A seccomp filter can't be taken off a thread again. On a thread of its own it ends with that
    // thread, and the rest of the test keeps the real system calls.
    std::thread thread([&] {
        // The first instruction loads the system call number. Each comparison then goes on to the
        // next instruction when it matches and skips one when it doesn't: renameat2 reaches the
        // return with EINVAL, another call jumps over it.
        std::vector<sock_filter> program {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        };
        // These go before the final allow. The number is still loaded, so no second load is
        // needed, and the program grows from four instructions to six.
        if (fileSystem == FileSystem::NoHardLinks) {
            program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 1));
            program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
        }
        // Whatever matched none of the comparisons goes through to the kernel.
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        // Taken after the last push_back(), as growing the vector may move the instructions this
        // points to.
        const sock_fprog filter {static_cast<unsigned short>(program.size()), program.data()};
        // Without the no-new-privileges flag the kernel refuses a filter from a process that isn't
        // privileged, so the flag is set first.
        installed = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
            && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
        // If the filter didn't take, fn is left out, as it would otherwise pass on the behaviour
        // of the native file system.
        if (installed)
            fn();
    });
    // After the join, installed and whatever fn wrote through its references can be read here.
    thread.join();
    QVERIFY2(installed, "couldn't install the seccomp filter");
}

QString fileSystemName(FileSystem fileSystem)
{
    switch (fileSystem) {
    case FileSystem::Native: return QStringLiteral("native");
    case FileSystem::NoRenameFlag: return QStringLiteral("no no-replace rename");
    case FileSystem::NoHardLinks: return QStringLiteral("no hard links");
    }
    // Reached only with a value that is none of the enumerators.
    return {};
}

// A file that can't be opened gives a marker text, so it can't be mistaken for an empty file.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

// Lets a FileSystem travel through a test table's column and QFETCH. The macro has to stand
// outside the unnamed namespace.
Q_DECLARE_METATYPE(FileSystem)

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
    void placeNeverReplaces_data();
    void placeNeverReplaces();
    void placeFailureSaysWhy();

    void defaultFolderIsCreatedUnderHome();
    void defaultFolderFailure();
};

// The number goes before the last extension and starts at 2. A dot at the very start or end of a
// name doesn't begin an extension, so ".hidden" becomes ".hidden 2" while ".config.json" becomes
// ".config 2.json".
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
    // A check that follows links would call this name free, as the target doesn't exist. The link
    // itself occupies the name.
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
    // Names made of nothing, one dot or two dots can't be repaired character by character as the
    // slashes above are, so the whole name is replaced.
    QTest::newRow("dot") << QStringList() << "." << "download";
    QTest::newRow("dot dot") << QStringList() << ".." << "download";
    QTest::newRow("empty") << QStringList() << "" << "download";
    // The length is given because the text would otherwise end at the NUL.
    QTest::newRow("NUL") << QStringList() << QString::fromUtf16(u"a\0b", 3) << "a_b";
    // The replacement name goes through the same search: ".." becomes "download", which is taken,
    // and so "download 2".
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
    // The file name alone wouldn't show an escape; the parent must be the folder asked for.
    QCOMPARE(chosen.absolutePath(), QFileInfo(folder.path()).absoluteFilePath());
    // The name stays reserved although no file was made, until release() gives it up.
    QVERIFY(DownloadLocation::isReserved(url));
    DownloadLocation::release(url);
    QVERIFY(!DownloadLocation::isReserved(url));
}

void TestDownloadLocation::allNumberedNamesTakenGivesUuid()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // With "data.csv" and the numbers 2 to 1000 there are 1000 names taken, which uses up the
    // numbered ones. The next choice puts a UUID where the number would be.
    QStringList present {"data.csv"};
    for (int n = 2; n <= 1000; ++n)
        present << QStringLiteral("data %1.csv").arg(n);
    populate(folder.path(), present);

    const QUrl url = DownloadLocation::uniqueURL(QStringLiteral("data.csv"),
                                                 QUrl::fromLocalFile(folder.path()));
    // The UUID is expected in capitals and without braces, still before the extension.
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
    // No file exists yet, so the reservation of the first name is what moves this one to number 2.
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
    // The file now holds "log.txt", while "log 2.txt" was released without being written and is
    // free again. This call reserves it anew, which is why it is released by its path below.
    QCOMPARE(DownloadLocation::uniqueURL(QStringLiteral("log.txt"), folder).fileName(),
             QStringLiteral("log 2.txt"));
    DownloadLocation::release(QUrl::fromLocalFile(QDir(dir.path()).filePath(QStringLiteral("log 2.txt"))));

    // The same folder spelt differently is the same reservation.
    const QUrl plain = DownloadLocation::uniqueURL(QStringLiteral("x.bin"), folder);
    // The two folder URLs differ as text but lead to one place. If reservations were compared as
    // spelt, both calls would return "x.bin".
    const QUrl spelt = DownloadLocation::uniqueURL(
        QStringLiteral("x.bin"), QUrl::fromLocalFile(dir.path() + QStringLiteral("/./")));
    QCOMPARE(spelt.fileName(), QStringLiteral("x 2.bin"));
    DownloadLocation::release(plain);
    DownloadLocation::release(spelt);
}

// Eight threads ask 25 times each for the same name. No files are made, so it is the reservations
// alone that keep the 200 results apart.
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
                // Taken after the name was chosen: it guards the list, and must not line up the
                // uniqueURL() calls that are meant to overlap.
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
    // A name given out twice would be in the set once and bring the count below 200.
    QCOMPARE(distinct.size(), 200);
    for (const QUrl &url : std::as_const(chosen))
        DownloadLocation::release(url);
}

// The staging name is the destination's with ".part" added, and the number goes before that
// ending: "a.txt.part", then "a.txt-2.part". Files, folders, links and reserved destinations all
// count as taken.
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
    // The first name is a file, the second a folder and the third another download's destination,
    // so the search ends at 4.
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
    // QDir::System is needed for dangling links to be listed. Without it that row would compare
    // nothing and miscount the entries.
    const auto before = QDir(folder.path()).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);

    const DownloadLocation::Staging staging = DownloadLocation::createStagingFile(folder.filePath(QStringLiteral("a.txt")));
    QVERIFY(staging.fd >= 0);
    QCOMPARE(staging.error, 0);
    QCOMPARE(staging.path, folder.filePath(expected));
    // Written through the descriptor and then measured through the path, which shows that both
    // mean the same file. The caller owns the descriptor and closes it.
    QCOMPARE(::write(staging.fd, "x", 1), ssize_t(1));
    ::close(staging.fd);
    QCOMPARE(QFileInfo(staging.path).size(), qint64(1));
    // Whatever was there is as it was; the one new entry is the staging file.
    for (const QFileInfo &info : before) {
        const QFileInfo now(info.absoluteFilePath());
        QCOMPARE(now.isSymLink(), info.isSymLink());
        QCOMPARE(now.isDir(), info.isDir());
        // populate() makes its files empty, so a size other than 0 would mean that the staging
        // data went into one of them. Links are left out, as their size would be the target's.
        if (info.isFile() && !info.isSymLink())
            QCOMPARE(now.size(), qint64(0));
    }
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size(),
             before.size() + 1);
    for (const QString &name : reserved)
        DownloadLocation::release(QUrl::fromLocalFile(folder.filePath(name)));

    // A folder that isn't there: nothing is made, and the failure says why.
    const DownloadLocation::Staging nowhere = DownloadLocation::createStagingFile(folder.filePath(QStringLiteral("no/a.txt")));
    // A missing folder isn't a taken name, so no numbers are tried: the path is still the first
    // candidate.
    QCOMPARE(nowhere.fd, -1);
    QCOMPARE(nowhere.error, ENOENT);
    QCOMPARE(nowhere.path, folder.filePath(QStringLiteral("no/a.txt.part")));
}

void TestDownloadLocation::placeNeverReplaces_data()
{
    QTest::addColumn<FileSystem>("fileSystem");
    QTest::addColumn<QStringList>("before");    // in the folder when the destination is chosen
    QTest::addColumn<QString>("destination");   // chosen by the caller; empty: uniqueURL() of r.txt
    QTest::addColumn<int>("others");            // further downloads of r.txt queued, holding names
    QTest::addColumn<QStringList>("appears");   // made while the download runs
    QTest::addColumn<QString>("expected");

    // Gives the columns of a row names and types, so that the braces below can leave a destination
    // empty.
    struct Row {
        const char *name;
        QStringList before;
        QString destination;
        int others;
        QStringList appears;
        QString expected;
    };
    // For example, in the row with names held by others the destination is "r.txt" and two more
    // downloads hold "r 2.txt" and "r 3.txt". When a file "r.txt" then appears, the first name
    // left is "r 4.txt".
    const QList<Row> rows {
        {"free", {}, {}, 0, {}, "r.txt"},
        {"a file appears", {}, {}, 0, {"r.txt"}, "r 2.txt"},
        {"a folder appears", {}, {}, 0, {"r.txt/"}, "r 2.txt"},
        {"a link appears", {"outside.txt"}, {}, 0, {"r.txt -> outside.txt"}, "r 2.txt"},
        {"a dangling link appears", {}, {}, 0, {"r.txt -> nowhere"}, "r 2.txt"},
        {"numbered names taken too", {}, {}, 0, {"r.txt", "r 2.txt/"}, "r 3.txt"},
        {"numbered names held by other downloads", {}, {}, 2, {"r.txt"}, "r 4.txt"},
        // Counted from the remote name, not from the numbered destination.
        {"a numbered destination", {"r.txt"}, {}, 0, {"r 2.txt"}, "r 3.txt"},
        // A destination of the caller's own choosing is counted from its own name.
        {"another name", {}, "copy.bin", 0, {"copy.bin"}, "copy 2.bin"},
    };
    // The nine rows run on each of the three file systems, 27 cases with the same expected names:
    // the way a file is moved must not change where it ends up.
    for (const FileSystem fileSystem : {FileSystem::Native, FileSystem::NoRenameFlag, FileSystem::NoHardLinks}) {
        for (const Row &row : rows) {
            QTest::addRow("%s, %s", row.name, qPrintable(fileSystemName(fileSystem)))
                << fileSystem << row.before << row.destination << row.others << row.appears << row.expected;
        }
    }
}

void TestDownloadLocation::placeNeverReplaces()
{
    QFETCH(FileSystem, fileSystem);
    QFETCH(QStringList, before);
    QFETCH(QString, destination);
    QFETCH(int, others);
    QFETCH(QStringList, appears);
    QFETCH(QString, expected);
    QTemporaryDir folder;
    const QDir dir(folder.path());
    const QUrl folderUrl = QUrl::fromLocalFile(folder.path());
    populate(folder.path(), before);
    QList<QUrl> held;
    // A destination of the caller's own is not reserved, while one from uniqueURL() is. Either way
    // it is the first in the list, and the one that place() is given.
    held << (destination.isEmpty() ? DownloadLocation::uniqueURL(QStringLiteral("r.txt"), folderUrl)
                                   : QUrl::fromLocalFile(dir.filePath(destination)));
    for (int i = 0; i < others; ++i)
        held << DownloadLocation::uniqueURL(QStringLiteral("r.txt"), folderUrl);
    // Made after the destination was chosen, as when something takes the name while the download
    // runs. uniqueURL() can no longer avoid it, so place() has to.
    populate(folder.path(), appears);
    const QString staging = dir.filePath(QStringLiteral("r.txt.part"));
    QFile file(staging);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write("downloaded"), qint64(10));
    file.close();
    // Taken with the staging file in place, to work out below what the folder must hold
    // afterwards.
    QStringList names = dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);

    DownloadLocation::Placement placement;
    // Just the move runs under the filter. The checks stay outside it, where file calls answer as
    // usual.
    runOn(fileSystem, [&] { placement = DownloadLocation::place(staging, held.constFirst().toLocalFile(),
                                                                QStringLiteral("r.txt")); });
    for (const QUrl &url : std::as_const(held))
        DownloadLocation::release(url);

    QCOMPARE(placement.error, 0);
    QCOMPARE(placement.path, dir.filePath(expected));
    QCOMPARE(contents(placement.path), QByteArray("downloaded"));
    // What was there is as it was; the staging file is now the one new name.
    for (const QString &entry : appears + before) {
        // Gets the bare name back from the table's notation: "r.txt -> outside.txt" and "r.txt/"
        // both give "r.txt".
        const QString name = entry.section(QStringLiteral(" -> "), 0, 0).remove(u'/');
        const QFileInfo info(dir.filePath(name));
        QCOMPARE(info.isSymLink(), entry.contains(QLatin1String(" -> ")));
        // isDir() follows links, so a link to a folder has to be ruled out separately.
        QCOMPARE(info.isDir() && !info.isSymLink(), entry.endsWith(u'/'));
        if (!info.isSymLink() && !info.isDir())
            QCOMPARE(info.size(), qint64(0));
    }
    // The staging name must be gone and the final one added. Another leftover, such as a
    // placeholder, would make the lists differ.
    names.removeOne(QStringLiteral("r.txt.part"));
    names << expected;
    names.sort();
    QCOMPARE(dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name), names);
}

void TestDownloadLocation::placeFailureSaysWhy()
{
    QTemporaryDir folder;
    const QDir dir(folder.path());
    // A staging file that is gone: nothing is made at the destination.
    const DownloadLocation::Placement gone = DownloadLocation::place(
        dir.filePath(QStringLiteral("gone.part")), dir.filePath(QStringLiteral("r.txt")), QStringLiteral("r.txt"));
    // The failure reports the destination asked for, not a numbered one: a missing staging file is
    // no reason to try other names.
    QCOMPARE(gone.error, ENOENT);
    QCOMPARE(gone.path, dir.filePath(QStringLiteral("r.txt")));
    QVERIFY(dir.isEmpty(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot));

    // Without hard links, a rename that fails takes its placeholder away again.
    runOn(FileSystem::NoHardLinks, [&] {
        const DownloadLocation::Placement failed = DownloadLocation::place(
            dir.filePath(QStringLiteral("gone.part")), dir.filePath(QStringLiteral("r.txt")), QStringLiteral("r.txt"));
        // The rename's own error has to come through, not one from the removal of the placeholder.
        QCOMPARE(failed.error, ENOENT);
    });
    QVERIFY(dir.isEmpty(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot));
}

void TestDownloadLocation::defaultFolderIsCreatedUnderHome()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    // The configuration folder is moved along with the home, as the desktop's user-dirs file there
    // can name another download folder.
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/.config")));

    const QUrl folder = DownloadLocation::defaultFolder();
    const QUrl destination = DownloadLocation::destination(QStringLiteral("a/../b.txt"));

    // Put back before the first check, since a check that fails leaves the function at once and
    // would keep the changed home for the tests after it.
    qputenv("HOME", oldHome);
    qputenv("XDG_CONFIG_HOME", oldConfig);

    const QString expected = QDir(home.path()).filePath(QStringLiteral("Downloads"));
    QCOMPARE(folder.toLocalFile(), expected);
    QVERIFY(QFileInfo(expected).isDir());
    // Both slashes become underscores, so "a/../b.txt" is one file name, "a_.._b.txt", and the
    // dots between them lead nowhere.
    QCOMPARE(destination.toLocalFile(), QDir(expected).filePath(QStringLiteral("a_.._b.txt")));
    DownloadLocation::release(destination);
}

void TestDownloadLocation::defaultFolderFailure()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = QDir(dir.path()).filePath(QStringLiteral("plain-file"));
    {
        // The inner scope closes the file before its path is used as if it were a folder.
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
    // Restored before the checks, so that a failure here doesn't leave the other tests with this
    // home.
    qputenv("HOME", oldHome);
    qputenv("XDG_CONFIG_HOME", oldConfig);

    QVERIFY(threw);
    // The message has to name the folder that couldn't be made, or the user wouldn't know which
    // one is meant.
    QVERIFY2(description.contains(QStringLiteral("Downloads")), qPrintable(description));
}

QTEST_GUILESS_MAIN(TestDownloadLocation)
#include "tst_downloadlocation.moc"
