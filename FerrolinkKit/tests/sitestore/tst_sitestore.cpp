/*
 * Runs SiteStore against a real temporary folder, with secrets held in memory and log lines
 * captured, so a test can check the list, the file, the keyring and the log after one operation.
 * init builds these surroundings anew for each test or data row, and makeStore opens a store on
 * them. A second store opened on the same path shows what really reached the disk. Imports go
 * through two steps, planImport sorting the incoming sites into fresh ones and conflicts, and
 * applyImport carrying the plan out with one resolution, or through importSites in one call.
 */
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/SiteDocument.h"
#include "FerrolinkKit/SiteStore.h"
#include "OrvoLog/Log.h"
#include "Platform/Secrets/LibsecretStore.h"
#include "Platform/Secrets/MemorySecretStore.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <limits>
#include <mutex>
#include <sys/stat.h>

using CredentialStore::Purpose;
using Resolution = SiteStore::ConflictResolution;

namespace {

// Collects log entries under a lock and hands out copies. messages() takes no lock itself because
// it goes through entries(); std::mutex is not recursive, so locking in both would have the thread
// wait for itself.
class CapturingSink : public LogSink {
public:
    void write(const LogEntry &entry) override
    {
        std::lock_guard lock(m_mutex);
        m_entries << entry;
    }
    QList<LogEntry> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    QStringList messages() const
    {
        QStringList out;
        for (const LogEntry &e : entries())
            out << e.message;
        return out;
    }

private:
    mutable std::mutex m_mutex;
    QList<LogEntry> m_entries;
};

// The identifier is left as TransferSite creates it, and the tests rely on two calls giving
// different ones. Since user and port have defaults, sites that must not conflict in an import
// need different hosts.
TransferSite makeSite(const QString &name, const QString &host, const QString &user = QStringLiteral("u"),
                      qint64 port = 22)
{
    TransferSite site;
    site.name = name;
    site.host = host;
    site.username = user;
    site.port = port;
    return site;
}

// A file that cannot be opened reads as empty. Parsed as JSON that yields an array of size 0, so
// the size checks on saved files also fail when the file is missing.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Replaces any existing content and does not create folders, so callers make the folder first.
// QVERIFY returns from this function only, which is why the helper has to return void.
void writeAll(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
}

// Keeps the permission bits with setuid, setgid and sticky and removes the file type. The -1 for a
// failed stat can never equal an expected mode.
int modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

QStringList namesOf(const QList<TransferSite> &sites)
{
    QStringList names;
    for (const TransferSite &site : sites)
        names << site.name;
    return names;
}

} // namespace

// Qt Test runs the private slots as tests, apart from init, cleanup and the _data functions, which
// it calls around them. A data function runs before init, so it must not count on the members that
// init prepares. Helpers belong in the plain private section, where they are not taken for tests.
class TestSiteStore : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    // The site file
    void firstStartHasNoFile();
    void savedFileIsSortedAndLoadsBack();
    void savedFileIsWhatQtJsonWrites_data();
    void savedFileIsWhatQtJsonWrites();
    void reloadingAnEqualListPublishesNothing();
    void unreadableFileIsMovedAsideNotOverwritten_data();
    void unreadableFileIsMovedAsideNotOverwritten();
    void aFixedFileIsNotMovedAside();
    void failedSaveIsReportedToTheCaller();
    void dataFolder_data();
    void dataFolder();
    void sharedTemporaryFolderIsNeitherReadNorWritten();
    void siteFileIsPrivate_data();
    void siteFileIsPrivate();

    // Operations
    void addKeepsDuplicateIdentifiers();
    void upsertReplacesInPlaceOrAppends();
    void removeDeletesSecretsEvenForUnknownSites();
    void move_data();
    void move();

    // Import plan
    void freshSitesAreAppended();
    void reimportWithReplaceKeepsIdentityAndSecrets();
    void connectionIdentityConflict();
    void identityConflictAcrossUnicodeForms_data();
    void identityConflictAcrossUnicodeForms();
    void oneNoticePerImport_data();
    void oneNoticePerImport();
    void keyringThatCannotBeAskedCountsSecretsAsMissing();
    void replaceToAnotherEndpointDropsSecrets();
    void duplicateNamesCopies();
    void skipAndEmptyPlanStillSaveAndLog();
    void replaceOfASiteDeletedAfterPlanning();
    void incomingSitesAreNotComparedWithEachOther();
    void uniqueCopyName_data();
    void uniqueCopyName();
    void badDocumentsChangeNothing_data();
    void badDocumentsChangeNothing();
    void largeImportInOneSave();

    // Secrets stay out of files and logs
    void noSecretInFilesOrLogs();

private:
    // Each call opens an independent store on the same folder, and the constructor already loads
    // the file. Comparing a new store with the first one therefore tests what was saved, not what
    // is in memory.
    std::unique_ptr<SiteStore> makeStore() const
    {
        return std::make_unique<SiteStore>(m_base->path(), QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
    }
    // Must name the same folder and file as makeStore, or the tests would look at a path the store
    // does not use.
    QString sitesPath() const { return m_base->filePath(QStringLiteral("Ferrolink/Sites.json")); }

    // Replacing the pointer in init destroys the previous QTemporaryDir and with it the files of
    // the test before.
    std::unique_ptr<QTemporaryDir> m_base;
    std::shared_ptr<CapturingSink> m_sink;
    // Kept under its concrete type so that tests can count calls and make them fail, while the
    // code under test sees only the shared SecretStore.
    std::shared_ptr<Platform::MemorySecretStore> m_secrets;
};

void TestSiteStore::init()
{
    m_base = std::make_unique<QTemporaryDir>();
    m_sink = std::make_shared<CapturingSink>();
    Log::shared().setSinks({m_sink});
    Log::shared().setMinimumLevel(LogLevel::Debug);
    m_secrets = std::make_shared<Platform::MemorySecretStore>();
    // Must happen before a test touches CredentialStore, so that its secrets go into memory and
    // not into the keyring of whoever runs the tests.
    Platform::SecretStore::setShared(m_secrets);
}

void TestSiteStore::cleanup()
{
    Platform::SecretStore::setShared(nullptr);
}

void TestSiteStore::firstStartHasNoFile()
{
    // Opening a store creates its folder but no file and logs nothing; a missing file is the
    // normal first start. The file appears with the first change.
    auto store = makeStore();
    QVERIFY(store->sites().isEmpty());
    QVERIFY(m_sink->entries().isEmpty());
    QCOMPARE(store->storeURL(), sitesPath());
    QVERIFY(QDir(m_base->filePath(QStringLiteral("Ferrolink"))).exists());
    QVERIFY(!QFile::exists(sitesPath()));

    const TransferSite site = makeSite(QStringLiteral("a"), QStringLiteral("h"));
    QVERIFY(store->add(site));
    const QJsonArray saved = QJsonDocument::fromJson(readAll(sitesPath())).array();
    QCOMPARE(saved.size(), 1);
    QCOMPARE(saved.first().toObject(), site.toJson());
    QVERIFY(m_sink->entries().isEmpty()); // a good save writes no line
}

void TestSiteStore::savedFileIsSortedAndLoadsBack()
{
    auto store = makeStore();
    TransferSite key = makeSite(QStringLiteral("key"), QStringLiteral("k.example.org"), QStringLiteral("me"), 2222);
    key.authMethod = TransferSite::AuthMethod::PrivateKey;
    key.privateKeyPath = QStringLiteral("~/.ssh/id_ed25519");
    key.remotePath = QStringLiteral("/srv/www");
    TransferSite ftp = makeSite(QStringLiteral("ftp"), QStringLiteral("f.example.org"));
    ftp.transferProtocol = TransferProtocolKind::Ftp;
    ftp.port = 21;
    QVERIFY(store->add(key));
    QVERIFY(store->add(ftp));
    // Validity is a matter for importing a document, not for the store: this site has no name,
    // host or user and port 0, and still it must be saved and loaded.
    QVERIFY(store->add(makeSite(QString(), QString(), QString(), 0))); // invalid sites are kept too

    const QString text = QString::fromUtf8(readAll(sitesPath()));
    QVERIFY(text.startsWith(QLatin1Char('[')));
    const char *keys[] = {"authMethod", "connectionTimeout", "host", "id", "name", "port",
                          "privateKeyPath", "remotePath", "transferProtocol", "username"};
    // Starting at -1 makes a missing first key fail as well, because indexOf returns -1 and -1 >
    // -1 is false. The searches find the first record, whose ten keys must come in ascending
    // order.
    qsizetype last = -1;
    for (const char *k : keys) {
        const qsizetype at = text.indexOf(QStringLiteral("\"%1\"").arg(QLatin1String(k)));
        QVERIFY2(at > last, k);
        last = at;
    }
    // Three records of ten keys give 30 lines, and the brackets and braces add 8 more, so the
    // indented file has 38 line breaks. A compact file would fall far below the limit.
    QCOMPARE(text.count(QLatin1Char('\n')) > 30, true); // one key per line

    auto other = makeStore();
    QCOMPARE(other->sites(), store->sites());
    QCOMPARE(m_sink->messages().last(), QStringLiteral("Loaded 3 site(s) from Sites.json"));
    QCOMPARE(m_sink->entries().last().category, QStringLiteral("transmit"));
}

void TestSiteStore::savedFileIsWhatQtJsonWrites_data()
{
    QTest::addColumn<QList<TransferSite>>("sites");

    auto named = [](const QString &name) {
        return makeSite(name, QStringLiteral("h.example.org"));
    };
    // All 128 code points from NUL to DEL, which covers the quote, the backslash and each control
    // character that JSON requires to be escaped.
    QString ascii;
    for (char16_t c = 0; c < 0x80; ++c)
        ascii += QChar(c);
    // Three surrogates without a partner: a low one at the start, a high one followed by a plain
    // letter, and a low one at the end. UTF-8 has no form for them, yet the text has to come back
    // unchanged.
    const QString unpaired = QString(QChar(0xDC80)) + u'x' + QChar(0xD800) + u'y' + QChar(0xDFFF);
    TransferSite numbers = named(QStringLiteral("numbers"));
    numbers.port = -1;
    // The two ends of the 64-bit range. A double holds integers exactly only up to 2^53, so a
    // detour through floating point would alter the largest value.
    numbers.connectionTimeout = std::numeric_limits<qint64>::min();
    TransferSite largest = named(QStringLiteral("largest"));
    largest.port = 0;
    largest.connectionTimeout = std::numeric_limits<qint64>::max();
    TransferSite bytes = named(QStringLiteral("raw bytes"));
    // A remote name that is not UTF-8 keeps each byte as U+DC00 + byte.
    bytes.remotePath = QStringLiteral("/srv/caf") + QChar(0xDCE9) + QChar(0xDCFF);
    bytes.privateKeyPath = QString(QChar(0xD83D)); // a high surrogate at the very end
    TransferSite key = named(QStringLiteral("key"));
    key.authMethod = TransferSite::AuthMethod::PrivateKey;
    key.transferProtocol = TransferProtocolKind::Ftp;
    key.privateKeyPath = QStringLiteral("~/.ssh/id_ed25519");

    // Even an empty list has to produce a file, and the empty array must look the way Qt writes
    // it.
    QTest::newRow("no sites") << QList<TransferSite>{};
    QTest::newRow("plain") << QList<TransferSite>{named(QStringLiteral("a")), key, TransferSite()};
    QTest::newRow("every ASCII character") << QList<TransferSite>{named(ascii)};
    QTest::newRow("beyond ASCII") << QList<TransferSite>{
        named(QStringLiteral("caf\u00E9 \u20AC \u00A0\u2028\u2029\uFEFF\uFFFD \U0001F600 \U0010FFFF"))};
    QTest::newRow("unpaired surrogates") << QList<TransferSite>{named(unpaired), bytes};
    QTest::newRow("numbers at their ends") << QList<TransferSite>{numbers, largest};
    // The file is written in pieces of 64 KiB: records and texts across their joins.
    QList<TransferSite> many;
    // Key names (89 characters) and layout (13 on each of ten lines) alone take 219 bytes a
    // record, so 700 records exceed 153,000 bytes and cross at least two joins. The two-byte
    // letter in each name adds characters that a join could split.
    for (int i = 0; i < 700; ++i)
        many << named(QStringLiteral("site \u00E9 %1").arg(i));
    QTest::newRow("many pieces") << many;
    // Each U+20AC takes three bytes in UTF-8, so this single name is 300,000 bytes long and spans
    // more than four pieces. The short record after it shows that writing resumes properly once
    // the long text is done.
    QTest::newRow("one text longer than a piece")
        << QList<TransferSite>{named(QString(100'000, QChar(0x20AC))), named(QStringLiteral("after"))};
}

void TestSiteStore::savedFileIsWhatQtJsonWrites()
{
    QFETCH(QList<TransferSite>, sites);
    auto store = makeStore();
    // The sites in a row share host, user and port, yet all of them are added: the store is empty
    // and incoming sites are not compared with each other. One import also means one save for the
    // whole list.
    store->importSites(sites);
    QVERIFY(store->lastSaveError().isEmpty());

    QJsonArray array;
    for (const TransferSite &site : sites)
        array.append(site.toJson());
    const QByteArray written = readAll(sitesPath());
    // Compares byte for byte, so spacing, key order, escapes and the final line break all count.
    // QJsonDocument is the reference; any change to the store's writer has to keep matching it.
    QCOMPARE(written, QJsonDocument(array).toJson(QJsonDocument::Indented));
    // Matching bytes alone would not prove that the file can be read back, so a new store loads it
    // and must arrive at the same list.
    QCOMPARE(makeStore()->sites(), sites);
}

void TestSiteStore::reloadingAnEqualListPublishesNothing()
{
    auto store = makeStore();
    QVERIFY(store->add(makeSite(QStringLiteral("a"), QStringLiteral("h"))));
    // Attached after the first add, so that only the loads below are counted. Loading a file whose
    // content equals the list in memory must not wake the observers.
    QSignalSpy spy(store.get(), &SiteStore::sitesChanged);
    store->load();
    store->load();
    QCOMPARE(spy.count(), 0);

    // Another instance changes the file: the next load publishes once.
    auto other = makeStore();
    QVERIFY(other->add(makeSite(QStringLiteral("b"), QStringLiteral("h2"))));
    store->load();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(store->sites().size(), 2);
}

void TestSiteStore::unreadableFileIsMovedAsideNotOverwritten_data()
{
    QTest::addColumn<QByteArray>("content");
    // The three rows fail at different stages: parsing the JSON, finding an array as the outermost
    // value, and decoding a record. In the last one the good first record does not rescue the
    // file; nothing of it is loaded.
    QTest::newRow("not JSON") << QByteArray("[{\"host\": \"h\", ");
    QTest::newRow("not an array") << QByteArray(R"({"sites": []})");
    QTest::newRow("a record that does not decode")
        << QByteArray(R"([{"host": "h", "username": "u"}, {"transferProtocol": "sftp"}])");
}

void TestSiteStore::unreadableFileIsMovedAsideNotOverwritten()
{
    QFETCH(QByteArray, content);
    QDir().mkpath(m_base->filePath(QStringLiteral("Ferrolink")));
    writeAll(sitesPath(), content);

    // The constructor does the failing load, so the one error entry is already there when it
    // returns. The store then starts with an empty list, which must not be written over content
    // the user may still want to recover.
    auto store = makeStore();
    QVERIFY(store->sites().isEmpty());
    auto entries = m_sink->entries();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries[0].level, LogLevel::Error);
    QCOMPARE(entries[0].category, QStringLiteral("transmit"));
    QVERIFY2(entries[0].message.startsWith(QStringLiteral("Loading sites failed, keeping file untouched: ")),
             qPrintable(entries[0].message));
    QCOMPARE(readAll(sitesPath()), content);
    store->load(); // loading again still leaves it alone
    QCOMPARE(readAll(sitesPath()), content);

    // The next change writes a new file, but only after the old one is safe.
    const TransferSite site = makeSite(QStringLiteral("new"), QStringLiteral("h"));
    QVERIFY(store->add(site));
    const QStringList aside = QDir(m_base->filePath(QStringLiteral("Ferrolink")))
                                  .entryList({QStringLiteral("Sites.json.unreadable-*")}, QDir::Files);
    // One add moves the old file once. The suffix is eight digits, a hyphen and six digits, as in
    // Sites.json.unreadable-20250301-093000, and the log gives the full path so that the user can
    // find the file.
    QCOMPARE(aside.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^Sites\\.json\\.unreadable-\\d{8}-\\d{6}$")).match(aside[0]).hasMatch(),
             qPrintable(aside[0]));
    const QString asidePath = m_base->filePath(QStringLiteral("Ferrolink/") + aside[0]);
    QCOMPARE(readAll(asidePath), content);
    QCOMPARE(m_sink->messages().last(), QStringLiteral("Moved the unreadable site file aside to ") + asidePath);
    // The new file holds only the added site; nothing from the unreadable content is merged in.
    QCOMPARE(QJsonDocument::fromJson(readAll(sitesPath())).array().size(), 1);

    // Later saves do not move the new, good file.
    QVERIFY(store->add(makeSite(QStringLiteral("second"), QStringLiteral("h2"))));
    QCOMPARE(QDir(m_base->filePath(QStringLiteral("Ferrolink")))
                 .entryList({QStringLiteral("Sites.json.unreadable-*")}, QDir::Files)
                 .size(),
             1);
}

void TestSiteStore::aFixedFileIsNotMovedAside()
{
    QDir().mkpath(m_base->filePath(QStringLiteral("Ferrolink")));
    writeAll(sitesPath(), "garbage");
    auto store = makeStore();
    // The user repairs the file and the store reads it again before its next change.
    const TransferSite site = makeSite(QStringLiteral("kept"), QStringLiteral("h"));
    writeAll(sitesPath(), QJsonDocument(QJsonArray{site.toJson()}).toJson());
    // This successful load is what ends the unreadable state. It also brings "kept" into the list,
    // so the following add saves both sites instead of replacing the repaired file with one.
    store->load();
    QVERIFY(store->add(makeSite(QStringLiteral("added"), QStringLiteral("h2"))));
    QCOMPARE(namesOf(makeStore()->sites()), QStringList({QStringLiteral("kept"), QStringLiteral("added")}));
    QVERIFY(QDir(m_base->filePath(QStringLiteral("Ferrolink")))
                .entryList({QStringLiteral("Sites.json.unreadable-*")}, QDir::Files)
                .isEmpty());
}

void TestSiteStore::failedSaveIsReportedToTheCaller()
{
    // A file where the store's folder should be: the folder cannot be made, every save fails.
    writeAll(m_base->filePath(QStringLiteral("Blocked")), "not a folder");
    // Constructing the store neither logs nor sets an error, even though its folder cannot exist.
    // The problem surfaces with the first save, which is why exactly one entry is expected after
    // the add.
    SiteStore store(m_base->path(), QStringLiteral("Blocked"), QStringLiteral("Sites.json"));
    QVERIFY(store.sites().isEmpty());
    QVERIFY(store.lastSaveError().isEmpty());

    QVERIFY(!store.add(makeSite(QStringLiteral("a"), QStringLiteral("h"))));
    QCOMPARE(store.sites().size(), 1); // the list keeps the change
    QVERIFY(!store.lastSaveError().isEmpty());
    const auto entries = m_sink->entries();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries[0].level, LogLevel::Error);
    QCOMPARE(entries[0].message, QStringLiteral("Saving sites to %1 failed: %2")
                                     .arg(store.storeURL(), store.lastSaveError()));

    // An import saves once, whatever it changes: one failure line for three sites.
    const SiteStore::ImportResult result = store.importSites({makeSite(QStringLiteral("b"), QStringLiteral("h2")),
                                                              makeSite(QStringLiteral("c"), QStringLiteral("h3")),
                                                              makeSite(QStringLiteral("d"), QStringLiteral("h4"))});
    QCOMPARE(result.added, 3);
    QVERIFY(!result.saved);
    // One line from the add and one from the import. Three separate saves inside the import would
    // have made it four.
    QCOMPARE(m_sink->messages().filter(QStringLiteral("Saving sites to ")).size(), 2);
    QVERIFY(!store.save());
    QVERIFY(!store.upsert(store.sites().first()));
    QVERIFY(!store.remove(store.sites().first()));
    // A destination of 1 puts the first site back where it was. The move still returns false, so a
    // save is attempted even when the order does not change.
    QVERIFY(!store.move({0}, 1));
}

void TestSiteStore::dataFolder_data()
{
    QTest::addColumn<QString>("dataHome");
    QTest::addColumn<QString>("expectedBase");
    // A missing data folder is made; one that cannot be made (a file stands in its way) gives
    // way to the temporary folder.
    QTest::newRow("missing data folder") << "data/share" << "data/share";
    // "blocker" is created as a regular file in the test, so no folder can be made beneath it.
    QTest::newRow("data folder cannot be made") << "blocker/share" << "tmp";
}

void TestSiteStore::dataFolder()
{
    QFETCH(QString, dataHome);
    QFETCH(QString, expectedBase);
    writeAll(m_base->filePath(QStringLiteral("blocker")), "a file, not a folder");
    QDir().mkpath(m_base->filePath(QStringLiteral("tmp")));
    const QByteArray oldDataHome = qgetenv("XDG_DATA_HOME");
    const QByteArray oldTmp = qgetenv("TMPDIR");
    // The two-argument constructor used below finds its folder through the environment, so both
    // variables must be set before the store is built.
    qputenv("XDG_DATA_HOME", m_base->filePath(dataHome).toUtf8());
    qputenv("TMPDIR", m_base->filePath(QStringLiteral("tmp")).toUtf8());
    // A failing QCOMPARE returns from the function at once. The guard still runs then and keeps
    // the changed variables from reaching later tests.
    auto restore = qScopeGuard([&] {
        qputenv("XDG_DATA_HOME", oldDataHome);
        qputenv("TMPDIR", oldTmp);
    });

    SiteStore store(QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
    const QString expected = m_base->filePath(expectedBase + QStringLiteral("/Ferrolink/Sites.json"));
    QCOMPARE(store.storeURL(), expected);
    QVERIFY(store.add(makeSite(QStringLiteral("a"), QStringLiteral("h"))));
    QCOMPARE(QJsonDocument::fromJson(readAll(expected)).array().size(), 1);
    // Falling back to the temporary folder is not reported in the log; both rows expect it to stay
    // empty.
    QVERIFY(m_sink->entries().isEmpty());
}

// Without a data folder, a folder for the sites in the shared temporary folder that anyone
// could have filled is not read, and nothing is saved there.
void TestSiteStore::sharedTemporaryFolderIsNeitherReadNorWritten()
{
    // Blocks the data folder, which leaves the temporary folder as the only choice.
    writeAll(m_base->filePath(QStringLiteral("blocker")), "a file, not a folder");
    const QString folder = m_base->filePath(QStringLiteral("tmp/Ferrolink"));
    QVERIFY(QDir().mkpath(folder));
    // Set explicitly because the mode of a new folder depends on the umask. With 0777 every user
    // may create files in it.
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    // A valid site file, built by putting brackets around one record. Being readable is the point:
    // an empty list afterwards shows that the store declined to read it, not that it failed to
    // decode it.
    const QByteArray planted = "[" + QJsonDocument(makeSite(QStringLiteral("planted"), QStringLiteral("evil.example")).toJson())
                                         .toJson() + "]";
    writeAll(folder + QStringLiteral("/Sites.json"), planted);
    const QByteArray oldDataHome = qgetenv("XDG_DATA_HOME");
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("XDG_DATA_HOME", m_base->filePath(QStringLiteral("blocker/share")).toUtf8());
    qputenv("TMPDIR", m_base->filePath(QStringLiteral("tmp")).toUtf8());
    auto restore = qScopeGuard([&] {
        qputenv("XDG_DATA_HOME", oldDataHome);
        qputenv("TMPDIR", oldTmp);
    });

    // The location names the folder even when it must not be used and explains the refusal in
    // problem. The store built next reports that same text as its save error.
    const SiteStore::Location location = SiteStore::defaultLocation(QStringLiteral("Ferrolink"));
    QCOMPARE(location.folder, folder);
    QVERIFY2(location.problem.contains(QStringLiteral("other users can open it")), qPrintable(location.problem));
    SiteStore store(QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
    QVERIFY(store.sites().isEmpty());
    QVERIFY(!store.add(makeSite(QStringLiteral("a"), QStringLiteral("h"))));
    QCOMPARE(store.lastSaveError(), location.problem);
    QCOMPARE(readAll(folder + QStringLiteral("/Sites.json")), planted);
    // Hidden entries are listed too, so a temporary file left behind by a refused save would be
    // noticed.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("Sites.json")});
}

void TestSiteStore::siteFileIsPrivate_data()
{
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<int>("fileMode");
    // -1: not there yet.
    QTest::newRow("first start") << -1 << -1;
    // The modes are octal. Rows with existing items test that opening the store tightens them; the
    // first row tests how new ones are created.
    QTest::newRow("folder and file of an older version") << 0755 << 0644;
    QTest::newRow("open to the group only") << 0750 << 0640;
    QTest::newRow("folder already private, file open") << 0700 << 0664;
}

// The site file names users and hosts: only its user may read it, in a folder only its user may
// enter, whatever the umask; an older, looser folder is closed at start. The folder above is not ours.
void TestSiteStore::siteFileIsPrivate()
{
    QFETCH(int, folderMode);
    QFETCH(int, fileMode);
    // Under this umask a plainly created folder would normally be 0755 and a file 0644, so the
    // private modes can only come from the store itself. The umask belongs to the whole process,
    // hence the guard that puts it back.
    const mode_t oldMask = ::umask(022);
    auto restoreMask = qScopeGuard([oldMask] { ::umask(oldMask); });
    // QTemporaryDir creates its folder for the owner alone. Opening it up first gives the last
    // mode check a meaning: 0755 must still be there, since the store may change only its own
    // folder.
    QCOMPARE(::chmod(QFile::encodeName(m_base->path()).constData(), 0755), 0);
    const QString folder = m_base->filePath(QStringLiteral("Ferrolink"));
    if (folderMode >= 0) {
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)), 0);
    }
    if (fileMode >= 0) {
        writeAll(sitesPath(), "[]");
        QCOMPARE(::chmod(QFile::encodeName(sitesPath()).constData(), mode_t(fileMode)), 0);
    }

    // The modes are checked before any save, so the constructor alone has to have closed the
    // folder and an existing file.
    auto store = makeStore();
    QCOMPARE(modeOf(folder), 0700);
    if (fileMode >= 0)
        QCOMPARE(modeOf(sitesPath()), 0600);
    // Saving is checked separately because a newly written file could bring back the looser
    // default mode. The same is repeated for the save that remove makes.
    QVERIFY(store->add(makeSite(QStringLiteral("a"), QStringLiteral("h"))));
    QCOMPARE(modeOf(sitesPath()), 0600);
    QVERIFY(store->remove(store->sites().first()));
    QCOMPARE(modeOf(sitesPath()), 0600);
    QCOMPARE(modeOf(folder), 0700);
    QCOMPARE(modeOf(m_base->path()), 0755);
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("Sites.json")});
}

void TestSiteStore::addKeepsDuplicateIdentifiers()
{
    auto store = makeStore();
    const TransferSite first = makeSite(QStringLiteral("first"), QStringLiteral("h"));
    TransferSite second = makeSite(QStringLiteral("second"), QStringLiteral("h2"));
    second.id = first.id;
    const TransferSite other = makeSite(QStringLiteral("other"), QStringLiteral("h3"));
    QSignalSpy spy(store.get(), &SiteStore::sitesChanged);
    QVERIFY(store->add(first));
    QVERIFY(store->add(other));
    QVERIFY(store->add(second));
    QCOMPARE(spy.count(), 3);
    QCOMPARE(store->sites().size(), 3);
    // A lookup by a shared identifier returns the first match in list order.
    QCOMPARE(store->site(first.id)->name, QStringLiteral("first"));
    QVERIFY(!store->site(QUuid::createUuid()));
    // Removal goes by identifier and takes every match: from first, other, second only "other"
    // remains, although just one site was passed in.
    QVERIFY(store->remove(second));
    QCOMPARE(namesOf(store->sites()), QStringList{QStringLiteral("other")});
    QCOMPARE(namesOf(makeStore()->sites()), QStringList{QStringLiteral("other")});
}

void TestSiteStore::upsertReplacesInPlaceOrAppends()
{
    auto store = makeStore();
    TransferSite a = makeSite(QStringLiteral("a"), QStringLiteral("h1"));
    const TransferSite b = makeSite(QStringLiteral("b"), QStringLiteral("h2"));
    QVERIFY(store->add(a));
    QVERIFY(store->add(b));
    QSignalSpy spy(store.get(), &SiteStore::sitesChanged);

    a.name = QStringLiteral("a renamed");
    // The identifier decides. The site is known, so its value is exchanged at position 0 and "b"
    // stays behind it; the unknown identifier of "c" further down is appended instead.
    QVERIFY(store->upsert(a));
    QCOMPARE(namesOf(store->sites()), QStringList({QStringLiteral("a renamed"), QStringLiteral("b")}));
    QCOMPARE(spy.count(), 1);

    QVERIFY(store->upsert(a)); // the same value again: no change to publish
    QCOMPARE(spy.count(), 1);

    QVERIFY(store->upsert(makeSite(QStringLiteral("c"), QStringLiteral("h3"))));
    QCOMPARE(namesOf(store->sites()),
             QStringList({QStringLiteral("a renamed"), QStringLiteral("b"), QStringLiteral("c")}));
    QCOMPARE(spy.count(), 2);
    QCOMPARE(makeStore()->sites(), store->sites());
}

void TestSiteStore::removeDeletesSecretsEvenForUnknownSites()
{
    auto store = makeStore();
    const TransferSite kept = makeSite(QStringLiteral("kept"), QStringLiteral("h"));
    const TransferSite unknown = makeSite(QStringLiteral("unknown"), QStringLiteral("h2"));
    QVERIFY(store->add(kept));
    CredentialStore::setSecret(QStringLiteral("p1"), unknown.id, Purpose::Password);
    CredentialStore::setSecret(QStringLiteral("p2"), unknown.id, Purpose::KeyPassphrase);
    CredentialStore::setSecret(QStringLiteral("p3"), kept.id, Purpose::Password);
    // Deleting the file makes the save visible: if it exists again afterwards, the removal wrote
    // it, even though the list did not change and no signal was sent.
    QFile::remove(sitesPath());

    QSignalSpy spy(store.get(), &SiteStore::sitesChanged);
    QVERIFY(store->remove(unknown));
    QCOMPARE(spy.count(), 0);
    // Both purposes are cleared for the removed identifier, while the secret of the site still in
    // the list stays. Secrets can outlive their site's entry, so removal must not stop at an
    // unknown one.
    QVERIFY(!CredentialStore::hasSecret(unknown.id, Purpose::Password));
    QVERIFY(!CredentialStore::hasSecret(unknown.id, Purpose::KeyPassphrase));
    QVERIFY(CredentialStore::hasSecret(kept.id, Purpose::Password));
    QVERIFY(QFile::exists(sitesPath())); // rewritten all the same
    QCOMPARE(store->sites().size(), 1);
}

void TestSiteStore::move_data()
{
    QTest::addColumn<QList<qsizetype>>("from");
    QTest::addColumn<qsizetype>("to");
    QTest::addColumn<QString>("expected");
    // The destination is a gap in the list as it was before the move. Taking A from position 0 to
    // 3 places it before D, which gives BCAD and not BCDA.
    QTest::newRow("first to 3") << QList<qsizetype>{0} << qsizetype(3) << "BCAD";
    QTest::newRow("last to front") << QList<qsizetype>{3} << qsizetype(0) << "DABC";
    QTest::newRow("two to the end") << QList<qsizetype>{0, 2} << qsizetype(4) << "BDAC";
    // Moved sites keep their list order whatever order the positions come in, so 2, 0 gives the
    // same BDAC as 0, 2.
    QTest::newRow("unordered positions") << QList<qsizetype>{2, 0} << qsizetype(4) << "BDAC";
    QTest::newRow("onto itself") << QList<qsizetype>{1} << qsizetype(1) << "ABCD";
    QTest::newRow("nothing") << QList<qsizetype>{} << qsizetype(2) << "ABCD";
    // Position 7 does not exist and is dropped, and B still moves to the front. In the next row
    // the destination 9 is treated as 4, the end of the list.
    QTest::newRow("positions outside ignored") << QList<qsizetype>{7, 1} << qsizetype(0) << "BACD";
    QTest::newRow("destination past the end clamped") << QList<qsizetype>{0} << qsizetype(9) << "BCDA";
}

void TestSiteStore::move()
{
    QFETCH(QList<qsizetype>, from);
    QFETCH(qsizetype, to);
    QFETCH(QString, expected);
    auto store = makeStore();
    for (const char *name : {"A", "B", "C", "D"})
        QVERIFY(store->add(makeSite(QString::fromLatin1(name), QString::fromLatin1(name).toLower())));
    QVERIFY(store->move(from, to));
    QCOMPARE(namesOf(store->sites()).join(QString()), expected);
    QCOMPARE(namesOf(makeStore()->sites()).join(QString()), expected);
}

void TestSiteStore::freshSitesAreAppended()
{
    auto store = makeStore();
    const TransferSite stored = makeSite(QStringLiteral("stored"), QStringLiteral("s.example.org"));
    QVERIFY(store->add(stored));

    TransferSite withPassword = makeSite(QStringLiteral("p"), QStringLiteral("p.example.org"));
    TransferSite withKey = makeSite(QStringLiteral("k"), QStringLiteral("k.example.org"));
    withKey.authMethod = TransferSite::AuthMethod::PrivateKey;
    // Has a secret, but of the wrong purpose: a site using a private key is checked for its
    // passphrase, so the stored password does not count.
    TransferSite keyButOnlyPassword = makeSite(QStringLiteral("k2"), QStringLiteral("k2.example.org"));
    keyButOnlyPassword.authMethod = TransferSite::AuthMethod::PrivateKey;
    const TransferSite bare = makeSite(QStringLiteral("none"), QStringLiteral("n.example.org"));
    CredentialStore::setSecret(QStringLiteral("pw"), withPassword.id, Purpose::Password);
    CredentialStore::setSecret(QStringLiteral("pp"), withKey.id, Purpose::KeyPassphrase);
    CredentialStore::setSecret(QStringLiteral("pw"), keyButOnlyPassword.id, Purpose::Password);

    const QList<TransferSite> incoming{withPassword, withKey, keyButOnlyPassword, bare};
    const SiteStore::ImportPlan plan = store->planImport(incoming);
    // No incoming site shares an identifier or an account with the stored one, so all four are
    // fresh, in their original order. Planning alone neither saves nor publishes.
    QCOMPARE(plan.fresh, incoming);
    QVERIFY(plan.conflicts.isEmpty());
    QVERIFY(!plan.isEmpty());

    QSignalSpy spy(store.get(), &SiteStore::sitesChanged);
    const SiteStore::ImportResult result = store->applyImport(plan, Resolution::Skip);
    // One notice for the whole import, and one question to the keyring for all its sites.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(m_secrets->callCount(Platform::MemorySecretStore::Call::Accounts), 1);
    QCOMPARE(m_secrets->callCount(Platform::MemorySecretStore::Call::Copy), 0);
    // The values are added, replaced, duplicated, skipped and awaiting credentials. The last is 2
    // because of the bare site and the key site that has only a password.
    QCOMPARE(result, (SiteStore::ImportResult{4, 0, 0, 0, 2}));
    QVERIFY(result.saved);
    QCOMPARE(result.total(), 4);
    QCOMPARE(m_sink->messages().last(),
             QStringLiteral("Imported sites: 4 added, 0 replaced, 0 duplicated, 0 skipped, 2 awaiting credentials."));
    QCOMPARE(store->sites(), (QList<TransferSite>{stored, withPassword, withKey, keyButOnlyPassword, bare}));
    QCOMPARE(makeStore()->sites(), store->sites());
}

void TestSiteStore::reimportWithReplaceKeepsIdentityAndSecrets()
{
    auto store = makeStore();
    QList<TransferSite> originals;
    for (int i = 0; i < 3; ++i) {
        originals << makeSite(QStringLiteral("site %1").arg(i), QStringLiteral("h%1.example.org").arg(i));
        QVERIFY(store->add(originals.last()));
        CredentialStore::setSecret(QStringLiteral("secret %1").arg(i), originals.last().id, Purpose::Password);
    }
    // The export is taken before the edits, so it holds the old names and paths under the same
    // identifiers.
    const QByteArray exported = SiteDocument::encode(store->sites());

    // The user edits names and paths after exporting; the document brings the old values back.
    for (const TransferSite &site : originals) {
        TransferSite edited = site;
        edited.name += QStringLiteral(" (edited)");
        edited.remotePath = QStringLiteral("/elsewhere");
        QVERIFY(store->upsert(edited));
    }

    const SiteStore::ImportPlan plan = store->planImport(SiteDocument::decode(exported));
    QVERIFY(plan.fresh.isEmpty());
    QCOMPARE(plan.conflicts.size(), 3);
    // An equal identifier makes the lineage the same. The conflict pairs the document's version
    // with the store's current, edited one, so a caller can show both before choosing.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(plan.conflicts[i].sameLineage);
        QCOMPARE(plan.conflicts[i].incoming, originals[i]);
        QCOMPARE(plan.conflicts[i].existing, store->sites()[i]);
    }
    const SiteStore::ImportResult result = store->applyImport(plan, Resolution::Replace);
    QCOMPARE(result, (SiteStore::ImportResult{0, 3, 0, 0, 0}));
    // Replacing restores the full values in place, and because the identifiers and endpoints are
    // unchanged, the secrets filed under them remain reachable.
    QCOMPARE(store->sites(), originals);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(CredentialStore::secret(originals[i].id, Purpose::Password).value_or(QString()),
                 QStringLiteral("secret %1").arg(i));
}

void TestSiteStore::connectionIdentityConflict()
{
    auto store = makeStore();
    const TransferSite stored = makeSite(QStringLiteral("mine"), QStringLiteral("Files.Example.org"),
                                         QStringLiteral("Deploy"), 2222);
    QVERIFY(store->add(stored));
    CredentialStore::setSecret(QStringLiteral("kept"), stored.id, Purpose::Password);

    // The same account written differently: blanks around host and user and another letter case
    // are ignored. The port must match exactly, so the copy with port 22 is not a conflict.
    TransferSite incoming = makeSite(QStringLiteral("theirs"), QStringLiteral("  files.example.ORG\t"),
                                     QStringLiteral(" deploy "), 2222);
    incoming.remotePath = QStringLiteral("/theirs");
    TransferSite otherPort = incoming;
    // The copy took over the identifier of incoming; a new one makes it a site in its own right.
    otherPort.id = QUuid::createUuid();
    otherPort.port = 22;
    const SiteStore::ImportPlan plan = store->planImport({incoming, otherPort});
    QCOMPARE(plan.conflicts, (QList<SiteStore::Conflict>{{incoming, stored, false}}));
    QCOMPARE(plan.conflicts.first().id(), incoming.id);
    QCOMPARE(plan.fresh, QList<TransferSite>{otherPort});

    // Replacing keeps the stored identifier, position and secret and takes the other fields.
    const SiteStore::ImportResult result = store->applyImport(plan, Resolution::Replace);
    // The site with the other port is added and has no secret, which accounts for the one awaiting
    // credentials. The replaced site keeps its password under the stored identifier and is not
    // counted.
    QCOMPARE(result, (SiteStore::ImportResult{1, 1, 0, 0, 1}));
    // Apart from the identifier, everything comes from the document, even the host with its
    // surrounding blanks. Trimming and case folding serve the comparison and do not change what is
    // stored.
    TransferSite expected = incoming;
    expected.id = stored.id;
    QCOMPARE(store->sites().first(), expected);
    QCOMPARE(CredentialStore::secret(stored.id, Purpose::Password).value_or(QString()), QStringLiteral("kept"));
}

// Identities compare as the session registry compares them: canonically equivalent texts (a
// letter with a combining mark and its composed form) are one server account.
void TestSiteStore::identityConflictAcrossUnicodeForms_data()
{
    QTest::addColumn<QString>("storedHost");
    QTest::addColumn<QString>("storedUser");
    QTest::addColumn<QString>("incomingHost");
    QTest::addColumn<QString>("incomingUser");
    QTest::addColumn<bool>("sameLineage");
    QTest::addColumn<bool>("conflict");
    // The two hosts look the same but differ in code points: U+00E9 against the letter e followed
    // by U+0301. A plain string comparison would treat them as different servers.
    const QString composed = QStringLiteral("caf\u00e9.example.org");
    const QString decomposed = QStringLiteral("cafe\u0301.example.org");
    const QString user = QStringLiteral("j\u00f6rg");
    const QString userDecomposed = QStringLiteral("jo\u0308rg");
    QTest::newRow("host decomposed in the document") << composed << user << decomposed << user << false << true;
    QTest::newRow("host decomposed in the store") << decomposed << user << composed << user << false << true;
    QTest::newRow("user name decomposed") << composed << user << composed << userDecomposed << false << true;
    QTest::newRow("decomposed and in other case") << QStringLiteral("CAF\u00c9.example.org") << user
                                                  << QStringLiteral(" CAFE\u0301.EXAMPLE.org\t") << userDecomposed
                                                  << false << true;
    QTest::newRow("another accent is another host") << composed << user << QStringLiteral("caf\u00e8.example.org")
                                                    << user << false << false;
    // Replacing a site by its own copy in another form keeps its secrets: the endpoint is the same.
    QTest::newRow("same site, other form") << composed << user << decomposed << userDecomposed << true << true;
}

void TestSiteStore::identityConflictAcrossUnicodeForms()
{
    QFETCH(QString, storedHost);
    QFETCH(QString, storedUser);
    QFETCH(QString, incomingHost);
    QFETCH(QString, incomingUser);
    QFETCH(bool, sameLineage);
    QFETCH(bool, conflict);
    auto store = makeStore();
    const TransferSite stored = makeSite(QStringLiteral("mine"), storedHost, storedUser);
    QVERIFY(store->add(stored));
    CredentialStore::setSecret(QStringLiteral("kept"), stored.id, Purpose::Password);
    TransferSite incoming = makeSite(QStringLiteral("theirs"), incomingHost, incomingUser);
    // With the stored identifier, the conflict is found by lineage. The row then tests the
    // endpoint comparison instead, since a replacement that seemed to change the endpoint would
    // delete the secret.
    if (sameLineage)
        incoming.id = stored.id;

    const SiteStore::ImportPlan plan = store->planImport({incoming});
    // Rows without a conflict end here; the rest of the test needs a stored site to replace.
    if (!conflict) {
        QCOMPARE(plan.fresh, QList<TransferSite> {incoming});
        QVERIFY(plan.conflicts.isEmpty());
        return;
    }
    QCOMPARE(plan.conflicts, (QList<SiteStore::Conflict> {{incoming, stored, sameLineage}}));
    QVERIFY(plan.fresh.isEmpty());
    const SiteStore::ImportResult result = store->applyImport(plan, Resolution::Replace);
    QCOMPARE(result, (SiteStore::ImportResult {0, 1, 0, 0, 0}));
    QCOMPARE(store->sites().size(), 1);
    QCOMPARE(store->sites().first().id, stored.id);
    QCOMPARE(CredentialStore::secret(stored.id, Purpose::Password).value_or(QString()), QStringLiteral("kept"));
}

void TestSiteStore::oneNoticePerImport_data()
{
    QTest::addColumn<Resolution>("resolution");
    QTest::addColumn<int>("needingCredentials");
    // Replacing keeps the stored secrets; copies never have one.
    QTest::newRow("replace") << Resolution::Replace << 50;
    // The 50 new sites never have a secret. Replaced sites keep theirs, which leaves 50; the 50
    // copies get new identifiers without secrets, which makes 100; skipped sites are not counted
    // at all.
    QTest::newRow("duplicate") << Resolution::Duplicate << 100;
    QTest::newRow("skip") << Resolution::Skip << 50;
}

void TestSiteStore::oneNoticePerImport()
{
    QFETCH(Resolution, resolution);
    QFETCH(int, needingCredentials);
    auto store = makeStore();
    QList<TransferSite> stored;
    for (int i = 0; i < 50; ++i) {
        stored << makeSite(QStringLiteral("s%1").arg(i), QStringLiteral("s%1.example.org").arg(i));
        // The secret is filed under the identifier before the site is in the store. The two are
        // linked by that identifier alone, so the order does not matter.
        CredentialStore::setSecret(QStringLiteral("pw"), stored.last().id, Purpose::Password);
    }
    store->importSites(stored);
    QList<TransferSite> incoming;
    for (int i = 0; i < 50; ++i) {
        TransferSite edited = stored[i];
        edited.remotePath = QStringLiteral("/edited");
        // Conflicts and new sites alternate, so a notice for each site or each kind would show up
        // as more than one signal.
        incoming << edited << makeSite(QStringLiteral("n%1").arg(i), QStringLiteral("n%1.example.org").arg(i));
    }
    QList<int> sizesSeen;
    // Reads the store from inside the signal, as a real observer would. The size seen there must
    // be final: 100 sites after replacing or skipping, 150 after duplicating.
    connect(store.get(), &SiteStore::sitesChanged, this, [&] { sizesSeen << int(store->sites().size()); });
    const SiteStore::ImportResult result = store->applyImport(store->planImport(incoming), resolution);
    QCOMPARE(sizesSeen.size(), 1);
    // Observers see the finished list, never a half-imported one.
    QCOMPARE(sizesSeen.last(), int(store->sites().size()));
    QCOMPARE(result.added, 50);
    QCOMPARE(result.needingCredentials, needingCredentials);
    QCOMPARE(m_secrets->callCount(Platform::MemorySecretStore::Call::Copy), 0);
}

void TestSiteStore::keyringThatCannotBeAskedCountsSecretsAsMissing()
{
    auto store = makeStore();
    const TransferSite withPassword = makeSite(QStringLiteral("p"), QStringLiteral("p.example.org"));
    CredentialStore::setSecret(QStringLiteral("pw"), withPassword.id, Purpose::Password);
    // Only the listing of accounts fails; storing the password above has already worked.
    m_secrets->failCalls(Platform::MemorySecretStore::Call::Accounts,
                         Platform::SecretStatus::failed(QStringLiteral("g-io-error-quark"), 24));
    const SiteStore::ImportResult result =
        store->importSites({withPassword, makeSite(QStringLiteral("b"), QStringLiteral("b.example.org"))});
    // Both sites count as awaiting credentials, although one does have a password: an unanswered
    // question is taken as "missing". The import itself goes through, and with a single question
    // there is a single failure line.
    QCOMPARE(result, (SiteStore::ImportResult{2, 0, 0, 0, 2}));
    QCOMPARE(m_secrets->callCount(Platform::MemorySecretStore::Call::Accounts), 1);
    QCOMPARE(m_sink->messages().filter(QStringLiteral("Keyring search failed")).size(), 1);
    QCOMPARE(store->sites().size(), 2);
}

void TestSiteStore::replaceToAnotherEndpointDropsSecrets()
{
    auto store = makeStore();
    const TransferSite moved = makeSite(QStringLiteral("moved"), QStringLiteral("old.example.org"));
    const TransferSite renamed = makeSite(QStringLiteral("renamed"), QStringLiteral("same.example.org"));
    QVERIFY(store->add(moved));
    QVERIFY(store->add(renamed));
    for (const TransferSite &site : {moved, renamed}) {
        CredentialStore::setSecret(QStringLiteral("pw"), site.id, Purpose::Password);
        CredentialStore::setSecret(QStringLiteral("pp"), site.id, Purpose::KeyPassphrase);
    }
    TransferSite movedThere = moved;
    // Same identifier, other host. A password kept here would be offered to a server it was never
    // entered for, so replacing deletes both secrets of this site.
    movedThere.host = QStringLiteral("new.example.org");
    TransferSite renamedOnly = renamed;
    renamedOnly.name = QStringLiteral("new name");

    const SiteStore::ImportResult result =
        store->applyImport(store->planImport({movedThere, renamedOnly}), Resolution::Replace);
    // The site with the new host has lost its secrets and is the one awaiting credentials. A
    // changed name leaves the endpoint alone, so the other site keeps both.
    QCOMPARE(result, (SiteStore::ImportResult{0, 2, 0, 0, 1}));
    QVERIFY(!CredentialStore::hasSecret(moved.id, Purpose::Password));
    QVERIFY(!CredentialStore::hasSecret(moved.id, Purpose::KeyPassphrase));
    QVERIFY(CredentialStore::hasSecret(renamed.id, Purpose::Password));
    QVERIFY(CredentialStore::hasSecret(renamed.id, Purpose::KeyPassphrase));
    QCOMPARE(store->sites(), (QList<TransferSite>{movedThere, renamedOnly}));
}

void TestSiteStore::duplicateNamesCopies()
{
    auto store = makeStore();
    const TransferSite web = makeSite(QStringLiteral("Web"), QStringLiteral("web.example.org"));
    QVERIFY(store->add(web));
    QVERIFY(store->add(makeSite(QStringLiteral("Web copy"), QStringLiteral("other.example.org"))));
    CredentialStore::setSecret(QStringLiteral("pw"), web.id, Purpose::Password);

    TransferSite sameId = web;
    sameId.remotePath = QStringLiteral("/a");
    // Conflicts by account, since the host differs only in case. Its name is trimmed before the
    // copy's name is formed.
    TransferSite sameAccount = makeSite(QStringLiteral(" Web "), QStringLiteral("WEB.example.org"));
    const SiteStore::ImportPlan plan = store->planImport({sameId, sameAccount});
    QCOMPARE(plan.conflicts.size(), 2);

    QSignalSpy spy(store.get(), &SiteStore::sitesChanged);
    const SiteStore::ImportResult result = store->applyImport(plan, Resolution::Duplicate);
    QCOMPARE(spy.count(), 1);
    // Copies never have a secret: the keyring is not asked.
    QCOMPARE(m_secrets->callCount(Platform::MemorySecretStore::Call::Accounts), 0);
    QCOMPARE(result, (SiteStore::ImportResult{0, 0, 2, 0, 2}));
    // "Web copy" is taken, so the first copy becomes "Web copy 2". The second finds that one taken
    // as well and becomes "Web copy 3", so names are checked against the list as it grows during
    // the import.
    QCOMPARE(namesOf(store->sites()), QStringList({QStringLiteral("Web"), QStringLiteral("Web copy"),
                                                   QStringLiteral("Web copy 2"), QStringLiteral("Web copy 3")}));
    const TransferSite copy = store->sites()[2];
    // The copy must have an identifier of its own; sharing the original's would also share its
    // secrets and let one removal take both sites.
    QVERIFY(copy.id != web.id && !copy.id.isNull());
    QCOMPARE(copy.remotePath, QStringLiteral("/a"));
    QCOMPARE(store->sites()[3].host, QStringLiteral("WEB.example.org"));
    QCOMPARE(store->sites().first(), web); // the stored site is left as it was
}

void TestSiteStore::skipAndEmptyPlanStillSaveAndLog()
{
    auto store = makeStore();
    const TransferSite stored = makeSite(QStringLiteral("s"), QStringLiteral("h"));
    QVERIFY(store->add(stored));
    TransferSite changed = stored;
    changed.name = QStringLiteral("changed");

    // With the file gone, its return proves that an import which changes nothing still saves. The
    // same is done for the empty plan below.
    QFile::remove(sitesPath());
    QSignalSpy spy(store.get(), &SiteStore::sitesChanged);
    SiteStore::ImportResult result = store->applyImport(store->planImport({changed}), Resolution::Skip);
    QCOMPARE(result, (SiteStore::ImportResult{0, 0, 0, 1, 0}));
    // Skipped sites are reported but do not count towards the total.
    QCOMPARE(result.total(), 0);
    QCOMPARE(store->sites(), QList<TransferSite>{stored});
    QCOMPARE(spy.count(), 0);
    QVERIFY(QFile::exists(sitesPath()));
    QCOMPARE(m_sink->messages().last(),
             QStringLiteral("Imported sites: 0 added, 0 replaced, 0 duplicated, 1 skipped, 0 awaiting credentials."));

    QFile::remove(sitesPath());
    const SiteStore::ImportPlan empty = store->planImport({});
    QVERIFY(empty.isEmpty());
    result = store->applyImport(empty, Resolution::Replace);
    QCOMPARE(result, SiteStore::ImportResult{});
    QVERIFY(QFile::exists(sitesPath()));
    QCOMPARE(m_sink->messages().last(),
             QStringLiteral("Imported sites: 0 added, 0 replaced, 0 duplicated, 0 skipped, 0 awaiting credentials."));
    QCOMPARE(m_sink->entries().last().level, LogLevel::Info);
}

void TestSiteStore::replaceOfASiteDeletedAfterPlanning()
{
    auto store = makeStore();
    const TransferSite a = makeSite(QStringLiteral("a"), QStringLiteral("h1"));
    const TransferSite b = makeSite(QStringLiteral("b"), QStringLiteral("h2"));
    QVERIFY(store->add(a));
    QVERIFY(store->add(b));
    TransferSite incoming = a;
    incoming.name = QStringLiteral("from document");
    const SiteStore::ImportPlan plan = store->planImport({incoming});
    // The plan is a snapshot and still names a site that has since been removed. Applying it
    // counts a replacement and, as removal deleted the secrets, one site awaiting credentials, but
    // it does not bring the site back.
    QVERIFY(store->remove(a));

    const SiteStore::ImportResult result = store->applyImport(plan, Resolution::Replace);
    QCOMPARE(result, (SiteStore::ImportResult{0, 1, 0, 0, 1}));
    QCOMPARE(store->sites(), QList<TransferSite>{b});
}

void TestSiteStore::incomingSitesAreNotComparedWithEachOther()
{
    auto store = makeStore();
    const TransferSite one = makeSite(QStringLiteral("one"), QStringLiteral("h"));
    TransferSite twin = makeSite(QStringLiteral("twin"), QStringLiteral("h"));
    twin.id = one.id;
    // The twins share identifier, host, user and port, but planning compares incoming sites with
    // the store alone, so both are fresh and both are added.
    const SiteStore::ImportPlan plan = store->planImport({one, twin});
    QCOMPARE(plan.fresh.size(), 2);
    QCOMPARE(store->applyImport(plan, Resolution::Replace), (SiteStore::ImportResult{2, 0, 0, 0, 2}));
    QCOMPARE(namesOf(store->sites()), QStringList({QStringLiteral("one"), QStringLiteral("twin")}));
}

void TestSiteStore::uniqueCopyName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QStringList>("taken");
    QTest::addColumn<QString>("expected");
    QTest::newRow("first copy") << "Web" << "h" << QStringList{"Web"} << "Web copy";
    QTest::newRow("second copy") << "Web" << "h" << QStringList{"Web", "Web copy"} << "Web copy 2";
    // Candidates are tried in turn, first without a number and then from 2 upwards, and the first
    // free one wins; the 3 already in use does not push the number to 4.
    QTest::newRow("gap is filled") << "Web" << "h" << QStringList{"Web copy", "Web copy 3"} << "Web copy 2";
    QTest::newRow("trimmed display name") << "  Web " << "h" << QStringList{} << "Web copy";
    // Taken names are compared as they are, without trimming or folding case, so neither of these
    // two blocks "Web copy".
    QTest::newRow("names compare exactly") << "Web" << "h" << QStringList{" Web copy", "web copy"} << "Web copy";
    QTest::newRow("host when unnamed") << "" << "example.org" << QStringList{} << "example.org copy";
    // With neither name nor host, the display name "New Site" is the base for the copy.
    QTest::newRow("New Site") << "" << "" << QStringList{"New Site copy"} << "New Site copy 2";
}

void TestSiteStore::uniqueCopyName()
{
    QFETCH(QString, name);
    QFETCH(QString, host);
    QFETCH(QStringList, taken);
    QFETCH(QString, expected);
    QList<TransferSite> sites;
    for (const QString &t : taken)
        sites << makeSite(t, QStringLiteral("x"));
    QCOMPARE(SiteStore::uniqueCopyName(makeSite(name, host), sites), expected);
}

void TestSiteStore::badDocumentsChangeNothing_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<bool>("noValidSites");
    QTest::newRow("not JSON") << QByteArray("{{{") << false;
    // The sites array is empty too, but the format is judged first, so the result is the
    // unrecognised format and not the lack of valid sites.
    QTest::newRow("another format")
        << QByteArray(R"({"format": "x", "version": 1, "exportedAt": "2025-03-01T09:30:00Z", "sites": []})") << false;
    QTest::newRow("sites missing host and user")
        << QByteArray(R"({"format": "com.halvane.ferrolink.sites", "version": 1, "exportedAt": "2025-03-01T09:30:00Z",
                         "sites": [{"name": "no host"}, {"host": "h"}]})")
        << true;
}

void TestSiteStore::badDocumentsChangeNothing()
{
    QFETCH(QByteArray, document);
    QFETCH(bool, noValidSites);
    auto store = makeStore();
    QVERIFY(store->add(makeSite(QStringLiteral("a"), QStringLiteral("h"))));
    const QByteArray before = readAll(sitesPath());
    QSignalSpy spy(store.get(), &SiteStore::sitesChanged);
    try {
        // The argument is evaluated before importSites is entered. When decode throws, the store
        // has not been called, so its list, its file and its observers stay untouched.
        store->importSites(SiteDocument::decode(document));
        QFAIL("the document was accepted");
    } catch (const SiteDocument::DocumentError &error) {
        // Comparing against the flag checks both directions: the kind must be NoValidSites in the
        // row that says so and something else in the others.
        QCOMPARE(error.kind() == SiteDocument::DocumentError::Kind::NoValidSites, noValidSites);
    }
    QCOMPARE(spy.count(), 0);
    QCOMPARE(readAll(sitesPath()), before);
}

void TestSiteStore::largeImportInOneSave()
{
    auto store = makeStore();
    QList<TransferSite> sites;
    for (int i = 0; i < 10000; ++i)
        sites << makeSite(QStringLiteral("site %1").arg(i), QStringLiteral("host%1.example.org").arg(i));
    const QList<TransferSite> decoded = SiteDocument::decode(SiteDocument::encode(sites));
    QCOMPARE(decoded.size(), 10000);
    const SiteStore::ImportResult result = store->importSites(decoded);
    // All 10,000 sites are fresh and none has a secret, so the first and last numbers agree.
    QCOMPARE(result, (SiteStore::ImportResult{10000, 0, 0, 0, 10000}));
    QVERIFY(result.saved);
    QCOMPARE(makeStore()->sites(), sites);
    // The same document again: every site is a conflict of its own lineage.
    QCOMPARE(store->applyImport(store->planImport(decoded), Resolution::Duplicate).duplicated, 10000);
    // Each copy is appended and the originals stay, so the list doubles. The last copy comes from
    // the last incoming site, hence its name.
    QCOMPARE(store->sites().size(), 20000);
    QCOMPARE(store->sites().last().name, QStringLiteral("site 9999 copy"));
}

void TestSiteStore::noSecretInFilesOrLogs()
{
    // The real keyring when the test runs under the keyring wrapper.
    if (Platform::LibsecretStore::sessionBusConfigured())
        Platform::SecretStore::setShared(std::make_shared<Platform::LibsecretStore>());
    const QString password = QStringLiteral("Tr0ub4dor&3-unique-password");
    const QString passphrase = QStringLiteral("correct horse battery staple passphrase");

    auto store = makeStore();
    TransferSite withPassword = makeSite(QStringLiteral("pw"), QStringLiteral("pw.example.org"));
    TransferSite withKey = makeSite(QStringLiteral("key"), QStringLiteral("key.example.org"));
    withKey.authMethod = TransferSite::AuthMethod::PrivateKey;
    withKey.privateKeyPath = QStringLiteral("~/.ssh/id_ed25519");
    QVERIFY(store->add(withPassword));
    QVERIFY(store->add(withKey));
    QVERIFY(CredentialStore::setSecret(password, withPassword.id, Purpose::Password));
    QVERIFY(CredentialStore::setSecret(passphrase, withKey.id, Purpose::KeyPassphrase));
    QVERIFY(store->save());
    // Confirms that the secret store really holds the password; otherwise its absence from files
    // and logs would prove nothing.
    QCOMPARE(CredentialStore::secret(withPassword.id, Purpose::Password).value_or(QString()), password);

    const QByteArray exported = SiteDocument::encode(store->sites());
    // Read before the import rewrites the file. The loop below checks this version, the exported
    // document and the file as it is after the import.
    const QByteArray siteFile = readAll(sitesPath());
    // Re-importing reads the secrets for the count; that must not log them either.
    const SiteStore::ImportResult result = store->importSites(SiteDocument::decode(exported));
    QCOMPARE(result.needingCredentials, 0);

    for (const QString &secret : {password, passphrase}) {
        for (const QByteArray &file : {exported, siteFile, readAll(sitesPath())}) {
            QVERIFY(!file.contains(secret.toUtf8()));
            // Also looks for the Base64 form, so a secret that was merely encoded would not slip
            // through.
            QVERIFY(!file.contains(secret.toUtf8().toBase64()));
        }
        for (const QString &message : m_sink->messages())
            QVERIFY(!message.contains(secret));
    }
    // The shared store may be the user's real keyring here, which outlives the temporary folder,
    // so the test removes what it stored.
    CredentialStore::deleteAllSecrets(withPassword.id);
    CredentialStore::deleteAllSecrets(withKey.id);
}

// The store's signals and the spies need no windows, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestSiteStore)
#include "tst_sitestore.moc"
