/*
 * Checks how sites files are read, written and exported to temporary folders, using real files,
 * links, pipes and permissions instead of mocks. Each test starts with two fresh temporary
 * folders: one holds its documents, the other stands in as the runtime folder through
 * XDG_RUNTIME_DIR, so exports land where the test can inspect them. Read failures are compared as
 * short outcome words or by the exception caught. The executable also has a second role: with the
 * probe variable set it runs a small export job and exits, which lets one test observe what a
 * finished process leaves behind.
 */
#include "Ferrolink/Shell/OpenedDocument.h"
#include "Ferrolink/Shell/SiteSharingError.h"
#include "Ferrolink/Shell/SitesFile.h"
#include "Ferrolink/Shell/SitesFileError.h"
#include "FerrolinkKit/SiteDocument.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using SiteDocument::DocumentError;

namespace {

// Builds a site that counts as usable: name, host and user are filled in, the rest keeps its
// defaults. Sites made with the default host differ only by name.
TransferSite site(const QString &name, const QString &host = QStringLiteral("example.org"))
{
    TransferSite s;
    s.name = name;
    s.host = host;
    s.username = QStringLiteral("ada");
    return s;
}

// A failed check returns from this helper only; the calling test is marked as failed but runs on.
// The file is closed when the helper returns, so the caller can read it back at once.
void writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(data), data.size());
}

// Uses lstat, so a link reports its own mode and not that of its target. A path that can't be
// examined gives 0, which never equals the 0700 the tests expect.
mode_t modeOf(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a folder with
    // mode 02700 doesn't pass as 0700.
    return info.st_mode & 07777;
}

// How a read ended: "ok", "unrecognized", "nosites", "toolarge" or "file".
QString readOutcome(const QString &path)
{
    try {
        SitesFile::read(path);
        return QStringLiteral("ok");
    } catch (const DocumentError &error) {
        // Any document error other than an unrecognized format counts as "nosites".
        return error.kind() == DocumentError::Kind::UnrecognizedFormat ? QStringLiteral("unrecognized")
                                                                       : QStringLiteral("nosites");
    } catch (const SitesFileError &error) {
        return error.isTooLarge() ? QStringLiteral("toolarge") : QStringLiteral("file");
    }
}

} // namespace

// Qt Test calls the private slots as tests, with init() and cleanup() around each one and around
// each row of a data-driven one. Because the class is declared in a source file, the generated moc
// file has to be included at the end.
class TestHubSitesFile : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void readsDocumentAndBareSiteFile();
    void refusesWhatIsNoRegularDocument_data();
    void refusesWhatIsNoRegularDocument();
    void missingFileNamesTheFile();
    void tooLargeDocumentSaysSoAndGivesTheLimit_data();
    void tooLargeDocumentSaysSoAndGivesTheLimit();
    void writeRoundTripAndFailure();
    void nameFilters();

    void temporaryExportLivesInPrivateFolders();
    void temporaryExportNaming();
    void removalTakesOnlyTheExportFolder();
    void removalRefusesAPlantedLink();
    void exportRefusesAPlantedExportsFolder();
    void sharedRuntimeFolderFallsBackToPrivateOne();
    void processLeavesNothingInTheTemporaryFolder();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QTemporaryDir> m_runtime;
    QByteArray m_oldRuntime;
};

void TestHubSitesFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_runtime = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid() && m_runtime->isValid());
    // The export tests rely on this: a runtime folder that others may enter is passed over, and
    // exports would then go below the temporary folder.
    QCOMPARE(modeOf(m_runtime->path()), mode_t(0700));
    // The old value must be saved before the next line replaces it, or cleanup() would have
    // nothing to restore.
    m_oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime->path()));
}

void TestHubSitesFile::cleanup()
{
    // The variable is put back before the folder goes, so it doesn't name a deleted folder.
    // Resetting the pointers then deletes both folders with all that the test left in them.
    qputenv("XDG_RUNTIME_DIR", m_oldRuntime);
    m_runtime.reset();
    m_dir.reset();
}

void TestHubSitesFile::readsDocumentAndBareSiteFile()
{
    // The two sites differ in name and host, so the list comparisons below also catch a swapped
    // order.
    const QList<TransferSite> sites{site(QStringLiteral("A")), site(QStringLiteral("B"), QStringLiteral("b.example.org"))};
    const QString document = m_dir->filePath(QStringLiteral("Team.orvosites"));
    writeFile(document, SiteDocument::encode(sites));
    QCOMPARE(SitesFile::read(document).sites, sites);

    // The application's own site file: a bare array of records, chosen as "*.json".
    QJsonArray array;
    for (const TransferSite &s : sites)
        array.append(s.toJson());
    const QString bare = m_dir->filePath(QStringLiteral("Sites.json"));
    writeFile(bare, QJsonDocument(array).toJson());
    QCOMPARE(SitesFile::read(bare).sites, sites);

    // Through a link to a regular file.
    const QString link = m_dir->filePath(QStringLiteral("link.orvosites"));
    QVERIFY(QFile::link(document, link));
    QCOMPARE(SitesFile::read(link).sites, sites);
}

void TestHubSitesFile::refusesWhatIsNoRegularDocument_data()
{
    // "kind" selects what the test creates, and a kind that starts with a slash is itself the path
    // to read. "outcome" is a word returned by readOutcome().
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("folder") << QStringLiteral("folder") << QStringLiteral("unrecognized");
    QTest::newRow("pipe without writer") << QStringLiteral("fifo") << QStringLiteral("unrecognized");
    QTest::newRow("endless device") << QStringLiteral("/dev/zero") << QStringLiteral("unrecognized");
    QTest::newRow("link to a device") << QStringLiteral("link-to-zero") << QStringLiteral("unrecognized");
    QTest::newRow("larger than 16 MiB") << QStringLiteral("large") << QStringLiteral("toolarge");
    QTest::newRow("exactly 16 MiB is read") << QStringLiteral("limit") << QStringLiteral("ok");
    QTest::newRow("not JSON") << QStringLiteral("text") << QStringLiteral("unrecognized");
    QTest::newRow("no usable site") << QStringLiteral("incomplete") << QStringLiteral("nosites");
}

void TestHubSitesFile::refusesWhatIsNoRegularDocument()
{
    QFETCH(QString, kind);
    QFETCH(QString, outcome);
    QString path = kind.startsWith(QLatin1Char('/')) ? kind : m_dir->filePath(kind);
    if (kind == QStringLiteral("folder")) {
        // The folder gets the document extension, so its name gives no ground for refusal.
        QVERIFY(QDir().mkpath(path + QStringLiteral(".orvosites")));
        path += QStringLiteral(".orvosites");
    } else if (kind == QStringLiteral("fifo")) {
        // Nobody opens the other end. A plain blocking open for reading would wait for a writer
        // forever, so this row also shows that the reader doesn't hang.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QStringLiteral("link-to-zero")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    } else if (kind == QStringLiteral("large")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Sparse: the size is what counts, not the blocks.
        QVERIFY(file.resize(SitesFile::maximumSize + 1));
    } else if (kind == QStringLiteral("limit")) {
        QByteArray data = SiteDocument::encode({site(QStringLiteral("A"))});
        // Trailing spaces are valid JSON whitespace, so the document stays readable while its size
        // lands exactly on the limit. If the encoded site took 400 bytes, 16777216 - 400 =
        // 16776816 spaces would follow.
        data.append(QByteArray(SitesFile::maximumSize - data.size(), ' '));
        writeFile(path, data);
    } else if (kind == QStringLiteral("text")) {
        writeFile(path, "hello");
    } else if (kind == QStringLiteral("incomplete")) {
        TransferSite blank;
        // The document is well formed but its one record is blank, which separates "nosites" from
        // "unrecognized".
        writeFile(path, SiteDocument::encode({blank}));
    }
    QCOMPARE(readOutcome(path), outcome);
}

void TestHubSitesFile::missingFileNamesTheFile()
{
    const QString path = m_dir->filePath(QStringLiteral("Gone.orvosites"));
    try {
        SitesFile::read(path);
        // QFAIL records the failure and returns; it doesn't throw, so the handler below can't
        // swallow it.
        QFAIL("a missing file was read");
    } catch (const SitesFileError &error) {
        QCOMPARE(error.operation(), SitesFileError::Operation::Read);
        // The description for the user quotes the bare file name, while what() carries the full
        // path.
        QVERIFY(error.description().contains(QStringLiteral("\u201CGone.orvosites\u201D")));
        QVERIFY(QString::fromUtf8(error.what()).contains(path));
    }
}

void TestHubSitesFile::tooLargeDocumentSaysSoAndGivesTheLimit_data()
{
    QTest::addColumn<bool>("handedOver");
    QTest::newRow("picked in the open dialog") << false;
    // Read by a later launch and carried to the running copy as what it met.
    QTest::newRow("handed over by a later launch") << true;
}

// One byte over the limit is not "not a sites file": the user is told it is too large, and how
// large a sites file may be.
void TestHubSitesFile::tooLargeDocumentSaysSoAndGivesTheLimit()
{
    QFETCH(bool, handedOver);
    const QString path = m_dir->filePath(QStringLiteral("Big.orvosites"));
    {
        // The inner block closes the file before it is read. Resizing alone gives it the size,
        // with no data written.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(SitesFile::maximumSize + 1));
    }
    QString message;
    try {
        // Both ways of opening must end in an exception here. For the handed-over document the
        // read and the request for its sites are in the same try block, so the test doesn't depend
        // on which of them throws.
        if (handedOver)
            OpenedDocument::read(path).sites();
        else
            SitesFile::read(path);
        QFAIL("a document over the limit was read");
    } catch (const std::exception &error) {
        // The message is built from the caught exception, as text for the user, so both rows are
        // held to the same wording.
        message = SiteSharingError(error).message;
    }
    QVERIFY2(message.contains(QStringLiteral("\u201CBig.orvosites\u201D is too large")), qPrintable(message));
    QVERIFY2(message.contains(QStringLiteral("at most 16 MiB")), qPrintable(message));
    QVERIFY2(!message.contains(QStringLiteral("isn\u2019t a Ferrolink sites file")), qPrintable(message));
}

void TestHubSitesFile::writeRoundTripAndFailure()
{
    const QList<TransferSite> sites{site(QStringLiteral("A"))};
    const QString path = m_dir->filePath(QStringLiteral("Out.orvosites"));
    SitesFile{sites}.write(path);
    QCOMPARE(SitesFile::read(path).sites, sites);

    // A folder that is a file: nothing can be written below it, whoever runs the test.
    const QString blocked = m_dir->filePath(QStringLiteral("plain"));
    writeFile(blocked, "x");
    try {
        // The path is "plain/Out.orvosites", where "plain" is a regular file. The system refuses
        // this even to root, unlike a folder that is merely write-protected.
        SitesFile{sites}.write(blocked + QStringLiteral("/Out.orvosites"));
        QFAIL("writing below a file succeeded");
    } catch (const SitesFileError &error) {
        QCOMPARE(error.operation(), SitesFileError::Operation::Write);
        QVERIFY(error.recoverySuggestion().has_value());
    }
}

void TestHubSitesFile::nameFilters()
{
    // JSON files can be opened but aren't offered for saving, so the two lists differ on purpose.
    QCOMPARE(SitesFile::readableNameFilters(),
             (QStringList{QStringLiteral("Ferrolink Sites (*.orvosites)"), QStringLiteral("JSON Files (*.json)")}));
    QCOMPARE(SitesFile::writableNameFilters(), QStringList{QStringLiteral("Ferrolink Sites (*.orvosites)")});
}

void TestHubSitesFile::temporaryExportLivesInPrivateFolders()
{
    const QList<TransferSite> sites{site(QStringLiteral("A")), site(QStringLiteral("B"))};
    const QString first = SitesFile::writeTemporaryExport(sites);
    const QString second = SitesFile::writeTemporaryExport(sites);

    const QString exports = m_runtime->path() + QStringLiteral("/SiteExports");
    QCOMPARE(SitesFile::temporaryExportsFolder(), exports);
    // An export's path is exports folder, own folder, document. The inner path() strips the
    // document name and the outer one strips the export's own folder.
    QCOMPARE(QFileInfo(QFileInfo(first).path()).path(), exports);
    // Exporting the same sites twice must give two folders, so removing one export can't take the
    // other with it.
    QVERIFY(QFileInfo(first).path() != QFileInfo(second).path());
    const QString folderName = QFileInfo(QFileInfo(first).path()).fileName();
    // The folder name is a UUID in upper case: the first check fails on any lower-case letter, the
    // second on anything that doesn't parse as a UUID.
    QCOMPARE(folderName, folderName.toUpper());
    QVERIFY(!QUuid::fromString(folderName).isNull());

    QCOMPARE(modeOf(exports), mode_t(0700));
    QCOMPARE(modeOf(QFileInfo(first).path()), mode_t(0700));
    QCOMPARE(QFileInfo(first).fileName(), QStringLiteral("Ferrolink Sites.orvosites"));
    // Hidden entries are listed too, so a leftover partial file beside the document would fail the
    // test.
    QCOMPARE(QDir(QFileInfo(first).path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("Ferrolink Sites.orvosites")});
    QCOMPARE(SitesFile::read(first).sites, sites);
}

void TestHubSitesFile::temporaryExportNaming()
{
    // The colon and the slash each become a hyphen and the space stays: "Web: live/1" gives "Web-
    // live-1". A single site lends its name to the file, whereas several sites share a general
    // one.
    QCOMPARE(QFileInfo(SitesFile::writeTemporaryExport({site(QStringLiteral("Web: live/1"))})).fileName(),
             QStringLiteral("Web- live-1.orvosites"));
    // A name that sanitizes to nothing: the site's host stands in for a blank name, so the
    // sanitizer's own fallback shows only with a name of separators.
    QCOMPARE(QFileInfo(SitesFile::writeTemporaryExport({site(QStringLiteral(" "), QStringLiteral("h.example.org"))}))
                 .fileName(),
             QStringLiteral("h.example.org.orvosites"));
    QCOMPARE(SiteDocument::sanitizedFileName(QStringLiteral("  ")), QStringLiteral("Site"));
}

void TestHubSitesFile::removalTakesOnlyTheExportFolder()
{
    const QString document = SitesFile::writeTemporaryExport({site(QStringLiteral("A"))});
    const QString folder = QFileInfo(document).path();
    // A link inside the folder is removed, never followed.
    const QString victim = m_dir->filePath(QStringLiteral("victim.txt"));
    writeFile(victim, "keep me");
    // The link points to the folder that holds the victim, so a recursive removal that followed it
    // would delete that file.
    QVERIFY(QFile::link(m_dir->path(), folder + QStringLiteral("/inner-link")));

    QVERIFY(SitesFile::removeTemporaryExport(document));
    QVERIFY(!QFileInfo::exists(folder));
    // Only the export's own folder goes; the shared parent stays for other exports.
    QVERIFY(QFileInfo(SitesFile::temporaryExportsFolder()).isDir());
    QVERIFY(QFileInfo::exists(victim));
    // A second removal finds nothing and says so.
    QVERIFY(!SitesFile::removeTemporaryExport(document));
    // Nothing outside the exports folder, however it is spelled.
    QVERIFY(!SitesFile::removeTemporaryExport(victim));
    // This path starts with the exports folder as text but climbs out of it through "..", so
    // comparing prefixes alone would accept it.
    QVERIFY(!SitesFile::removeTemporaryExport(SitesFile::temporaryExportsFolder() + QStringLiteral("/../x/y.orvosites")));
    // A file directly in the exports folder has that folder as its parent. Removing the parent
    // here would take every export.
    QVERIFY(!SitesFile::removeTemporaryExport(SitesFile::temporaryExportsFolder() + QStringLiteral("/x.orvosites")));
    QVERIFY(QFileInfo::exists(victim));
    QVERIFY(QFileInfo(SitesFile::temporaryExportsFolder()).isDir());
}

void TestHubSitesFile::removalRefusesAPlantedLink()
{
    // Someone leaves a link where an export's folder goes; the clean-up must not empty its target.
    SitesFile::writeTemporaryExport({site(QStringLiteral("A"))});
    const QString victimFolder = m_dir->filePath(QStringLiteral("precious"));
    QVERIFY(QDir().mkpath(victimFolder));
    writeFile(victimFolder + QStringLiteral("/Ferrolink Sites.orvosites"), "mine");
    writeFile(victimFolder + QStringLiteral("/other.txt"), "mine too");
    // The link gets the same kind of name as a real export folder, an upper-case UUID without
    // braces, so its name can't be what gives it away. The export made first ensures that the
    // exports folder exists to hold it.
    const QString planted = SitesFile::temporaryExportsFolder() + QStringLiteral("/")
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QVERIFY(QFile::link(victimFolder, planted));

    QVERIFY(!SitesFile::removeTemporaryExport(planted + QStringLiteral("/Ferrolink Sites.orvosites")));
    // Both files must survive, the one with an export's usual name as well as the other.
    QCOMPARE(QDir(victimFolder).entryList(QDir::Files).size(), 2);
    // The link itself stays in place too: a refused removal changes nothing.
    QVERIFY(QFileInfo(planted).isSymLink());
}

void TestHubSitesFile::exportRefusesAPlantedExportsFolder()
{
    const QString elsewhere = m_dir->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    // The link has to be there before the first export of this test. init() supplies a new runtime
    // folder each time, so the name is still free.
    QVERIFY(QFile::link(elsewhere, m_runtime->path() + QStringLiteral("/SiteExports")));
    try {
        SitesFile::writeTemporaryExport({site(QStringLiteral("A"))});
        QFAIL("wrote through a planted link");
    } catch (const SitesFileError &error) {
        QCOMPARE(error.operation(), SitesFileError::Operation::TemporaryExport);
    }
    // Refusing with an error isn't enough: no folder or hidden file may have been created behind
    // the link before the refusal.
    QVERIFY(QDir(elsewhere).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

void TestHubSitesFile::sharedRuntimeFolderFallsBackToPrivateOne()
{
    // A runtime folder that others may enter (or none at all) is not used: a 0700 folder of our
    // own in the temporary folder is.
    QCOMPARE(::chmod(QFile::encodeName(m_runtime->path()).constData(), 0755), 0);
    // The first round names an existing folder with mode 0755, the second gives an empty value.
    // Both must lead to the fallback.
    for (const QByteArray &value : {QFile::encodeName(m_runtime->path()), QByteArray()}) {
        qputenv("XDG_RUNTIME_DIR", value);
        const QString root = SitesFile::privateTemporaryRoot();
        QVERIFY(root != m_runtime->path());
        QVERIFY(root.startsWith(QDir::tempPath() + QStringLiteral("/ferrolink-")));
        QCOMPARE(modeOf(root), mode_t(0700));
        const QString document = SitesFile::writeTemporaryExport({site(QStringLiteral("A"))});
        QVERIFY(document.startsWith(root + QStringLiteral("/SiteExports/")));
        QVERIFY(SitesFile::removeTemporaryExport(document));
        // Removing the root makes the second round start without it. A remembered path whose
        // folder is gone would fail there, since modeOf() gives 0 for a missing folder.
        QVERIFY(QDir(root).removeRecursively());
    }
}

namespace {

// Only the presence of this variable counts, not its value. The parent test sets it for the child
// and main() looks for it.
const char *const exportProbe = "FERRO_SITESFILE_EXPORT_PROBE";

// Run as a process of its own: one export taken away as a closed send sheet does, one still open
// when the process ends.
int exportProbeMain()
{
    // The exit code tells the parent what happened: 0 for success, 2 for a removal that was
    // refused, 3 for an exception.
    try {
        const QString sent = SitesFile::writeTemporaryExport({site(QStringLiteral("Sent"))});
        if (!SitesFile::removeTemporaryExport(sent))
            return 2;
        // Left in place on purpose: whatever clears this export has to run as the process ends.
        SitesFile::writeTemporaryExport({site(QStringLiteral("Open"))});
    } catch (const std::exception &) {
        return 3;
    }
    return 0;
}

} // namespace

void TestHubSitesFile::processLeavesNothingInTheTemporaryFolder()
{
    // Without a private runtime folder the exports go below the temporary folder: what a process
    // made there goes when it ends, also the folder of an export that was still open.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // On Unix, QDir::tempPath() follows TMPDIR, so the child's fallback folder lands inside this
    // empty one, where any leftover can be seen.
    environment.insert(QStringLiteral("TMPDIR"), tmp.path());
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    environment.insert(QString::fromLatin1(exportProbe), QStringLiteral("1"));
    QProcess probe;
    probe.setProcessEnvironment(environment);
    // Starts this same executable again; the variable set above sends it into the probe instead of
    // the tests.
    probe.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(probe.waitForFinished(60000));
    // Checked before the exit code, because that code means nothing after a crash.
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.exitCode(), 0);
    const QStringList left = QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QStringLiteral(", "))));
}

// Written out instead of using Qt's ready-made test main, since the executable has to choose
// between its two roles first.
int main(int argc, char **argv)
{
    // This must come before the tests run. Otherwise the child would run the whole suite and start
    // a further child of its own.
    if (qEnvironmentVariableIsSet(exportProbe)) {
        QCoreApplication app(argc, argv);
        return exportProbeMain();
    }
    QCoreApplication app(argc, argv);
    TestHubSitesFile test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_hub_sitesfile.moc"
