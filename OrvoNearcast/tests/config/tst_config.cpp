/*
 * Checks how NearcastConfig derives its defaults, its advertised record, its key and its stored
 * peer ID, and where the default destination folder ends up. main points HOME and the XDG
 * variables at a temporary directory before the application object exists, and the helpers build
 * their paths from homeDir, which main sets first. Around each test, init restores a known version
 * and user-dirs file, and cleanup drops the log handler and the standard preferences. A test may
 * therefore change these freely, but must undo what it stores elsewhere.
 */
#include "OrvoNearcast/NearcastConfig.h"
#include "OrvoNearcast/NearcastLog.h"
#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/PeerIdentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using Record = QMap<QString, QString>;

namespace {

// The private home of this test run: preferences and user folders live below it.
QString homeDir;

// The paths go between the quotes unescaped, so they must hold no quote or backslash. A failed
// open is recorded as a test failure but returns from this helper alone; the calling test goes on.
void writeUserDirs(const QString &downloads, const QString &documents)
{
    // QFile::open does not create directories, so the folder has to exist first. Nothing happens
    // if it is already there.
    QDir().mkpath(homeDir + u"/.config"_s);
    QFile file(homeDir + u"/.config/user-dirs.dirs"_s);
    // Truncating lets a test call this again after init: the new entries replace the earlier ones
    // instead of following them.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("XDG_DOWNLOAD_DIR=\"" + downloads.toUtf8() + "\"\n");
    file.write("XDG_DOCUMENTS_DIR=\"" + documents.toUtf8() + "\"\n");
}

// Each call opens a new object on the same preferences. Qt shares unsaved changes between such
// objects within a process, so what a configuration stores can be read here at once.
QSettings standardSettings()
{
    return QSettings(u"halvane"_s, u"Ferrolink"_s);
}

// The configuration this application builds.
NearcastConfig appConfig(const std::optional<QString> &peerID = u"0f0e0d0c-aaaa-bbbb-cccc-000000000001"_s)
{
    // The destination is given, so building this configuration does not look up or create the
    // Downloads folder. The peer ID is given too, unless a test passes std::nullopt to make the
    // constructor look up or generate one.
    return NearcastConfig(u"Ferrolink"_s, {.peerID = peerID,
                                           .accepts = AcceptPolicy::parsing(u".orvosites"_s),
                                           .acceptMode = PeerAcceptMode::automatic,
                                           .maxFileSize = 1000000,
                                           .maxBatchFiles = 32,
                                           .authMode = PeerAuthMode::psk(),
                                           .destinationDirectory = homeDir + u"/dest"_s});
}

} // namespace

// The test library runs init and cleanup around each test function, and around each row of a
// data-driven one. The slot with the _data suffix supplies the rows for recordVariants.
class TestConfig : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void applicationRecord();
    void recordWithoutVersion();
    void recordVariants_data();
    void recordVariants();
    void byteCountAndLimit();
    void effectiveKeyAndMode();
    void defaultsFilledIn();
    void peerIDPersists();
    void peerIDInSuite();
    void identityReset();
    void givenDestinationIsNotCreated();
    void defaultDestinationCreated();
    void defaultDestinationFallsBack();
    void copiesShareThePairedPeers();
};

void TestConfig::init()
{
    // Set anew each time because recordWithoutVersion empties it, and the application version
    // outlives a single test.
    QCoreApplication::setApplicationVersion(u"2.3.1"_s);
    // This writes the two entries and does not create the folders they name.
    writeUserDirs(homeDir + u"/Downloads"_s, homeDir + u"/Documents"_s);
}

void TestConfig::cleanup()
{
    // Handlers set by the tests capture local variables by reference. One left installed would
    // write to dead variables at the next report.
    NearcastLog::setHandler({});
    // A peer ID stored by one test would otherwise be found by the next one that expects a new ID.
    standardSettings().clear();
}

void TestConfig::applicationRecord()
{
    const NearcastConfig config = appConfig();
    // The maps are compared whole, so an extra key such as "pair" fails as much as a missing one.
    // The device name depends on the host and is therefore taken from the configuration itself.
    const Record expected{{u"v"_s, u"1"_s},
                          {u"id"_s, u"0f0e0d0c-aaaa-bbbb-cccc-000000000001"_s},
                          {u"name"_s, config.deviceName},
                          {u"app"_s, u"Ferrolink"_s},
                          {u"accepts"_s, u".orvosites"_s},
                          {u"auth"_s, u"psk"_s},
                          {u"plat"_s, u"macos"_s},
                          {u"appver"_s, u"2.3.1"_s},
                          {u"maxsize"_s, u"1000000"_s}};
    QCOMPARE(config.txtRecord(), expected);
    QVERIFY(config.txtRecordFitsLimit());
    QCOMPARE(config.effectivePSK(), u"mura-quixotic-bramble"_s);
    // The batch limit is no part of the expected record, so it is checked on the field.
    QCOMPARE(config.maxBatchFiles, std::optional<qint64>(32));
}

void TestConfig::recordWithoutVersion()
{
    // An empty application version has to become "no version", so that the key is left out instead
    // of being sent with an empty value.
    QCoreApplication::setApplicationVersion(QString());
    const NearcastConfig config = appConfig();
    QCOMPARE(config.appVersion, std::nullopt);
    QVERIFY(!config.txtRecord().contains(u"appver"_s));
    // A version given in the options wins, even while the application's own is empty.
    QCOMPARE(NearcastConfig(u"X"_s, {.appVersion = u"9"_s, .peerID = u"p"_s, .destinationDirectory = u"/d"_s}).txtRecord()
                 .value(u"appver"_s),
             u"9"_s);
}

void TestConfig::recordVariants_data()
{
    QTest::addColumn<int>("pairingMode");
    QTest::addColumn<QString>("authTxt"); // fed through PeerAuthMode::fromTxtValue
    QTest::addColumn<QString>("accepts");
    QTest::addColumn<std::optional<qint64>>("maxSize");
    QTest::addColumn<QString>("expectedAuth");
    // std::nullopt means that the key must be absent, which differs from a key with an empty
    // value.
    QTest::addColumn<std::optional<QString>>("expectedPair");
    QTest::addColumn<std::optional<QString>>("expectedMaxSize");

    using Opt = std::optional<QString>;
    using Size = std::optional<qint64>;
    const int off = int(PairingMode::off), prefer = int(PairingMode::prefer), only = int(PairingMode::onlyPaired);
    // onlyPaired announces "hmac" whatever mode is configured and adds no "pair" key. With prefer,
    // the configured mode stays in "auth" and "pair" carries "hmac" beside it.
    QTest::newRow("onlyPaired psk") << only << u"psk"_s << u".a"_s << Size() << u"hmac"_s << Opt() << Opt();
    QTest::newRow("onlyPaired none") << only << u"none"_s << u".a"_s << Size() << u"hmac"_s << Opt() << Opt();
    QTest::newRow("prefer psk") << prefer << u"psk"_s << u".a"_s << Size() << u"psk"_s << Opt(u"hmac"_s) << Opt();
    // A limit of 0 is still a limit and is sent as "0"; an unset optional alone drops the key.
    QTest::newRow("off none") << off << u"none"_s << u".a"_s << Size(0) << u"none"_s << Opt() << Opt(u"0"_s);
    // An unknown mode name survives the round trip in lower case: "Kerberos" comes back as
    // "kerberos".
    QTest::newRow("unsupported") << off << u"Kerberos"_s << u".a"_s << Size() << u"kerberos"_s << Opt() << Opt();
    QTest::newRow("empty policy") << off << u"psk"_s << u""_s << Size() << u"psk"_s << Opt() << Opt();
    QTest::newRow("negative size") << off << u"psk"_s << u"*/*"_s << Size(-5) << u"psk"_s << Opt() << Opt(u"-5"_s);
    // 9000000000 does not fit in 32 bits, so this row fails if the size is narrowed on the way.
    QTest::newRow("big size") << off << u"psk"_s << u"*/*"_s << Size(9000000000LL) << u"psk"_s << Opt()
                              << Opt(u"9000000000"_s);
}

void TestConfig::recordVariants()
{
    QFETCH(int, pairingMode);
    QFETCH(QString, authTxt);
    QFETCH(QString, accepts);
    QFETCH(std::optional<qint64>, maxSize);
    QFETCH(QString, expectedAuth);
    QFETCH(std::optional<QString>, expectedPair);
    QFETCH(std::optional<QString>, expectedMaxSize);

    // The fields are changed after construction, so the record has to be built from their current
    // values and not from those the constructor saw.
    NearcastConfig config = appConfig();
    config.pairingMode = PairingMode(pairingMode);
    config.authMode = PeerAuthMode::fromTxtValue(authTxt);
    config.accepts = AcceptPolicy::parsing(accepts);
    config.maxFileSize = maxSize;
    const Record record = config.txtRecord();
    QCOMPARE(record.value(u"auth"_s), expectedAuth);
    // Presence is compared first, because value() returns an empty string for a missing key and
    // would hide the difference.
    QCOMPARE(record.contains(u"pair"_s), expectedPair.has_value());
    if (expectedPair)
        QCOMPARE(record.value(u"pair"_s), *expectedPair);
    QCOMPARE(record.contains(u"maxsize"_s), expectedMaxSize.has_value());
    if (expectedMaxSize)
        QCOMPARE(record.value(u"maxsize"_s), *expectedMaxSize);
    QVERIFY(record.contains(u"accepts"_s));
    QCOMPARE(record.value(u"accepts"_s), AcceptPolicy::parsing(accepts).txtValue());
    QCOMPARE(config.advertisedPairMode(), expectedPair);
    QCOMPARE(record.value(u"plat"_s), u"macos"_s);
}

void TestConfig::byteCountAndLimit()
{
    NearcastConfig config = appConfig();
    // Emptied strings keep their keys and count with zero bytes of value, while the two reset
    // optionals drop out of the record with their keys.
    config.deviceName.clear();
    config.appVersion.reset();
    config.maxFileSize.reset();
    config.accepts = {};
    config.peerID.clear();
    config.appName.clear();
    // v=1, id=, name=, app=, accepts=, auth=psk, plat=macos: keys + values + 2 each.
    const qsizetype base = (1 + 1 + 2) + (2 + 0 + 2) + (4 + 0 + 2) + (3 + 0 + 2) + (7 + 0 + 2) + (4 + 3 + 2) + (4 + 5 + 2);
    // The sum is 4 + 4 + 6 + 5 + 9 + 9 + 11 = 48 bytes.
    QCOMPARE(config.txtRecordByteCount(), base);

    // Multi-byte values count in UTF-8 bytes: fill the name to exactly 400, then one more.
    const qsizetype room = 400 - base;
    // Each 'é' takes two bytes in UTF-8. With 400 - 48 = 352 bytes of room, this gives 176 of them
    // and no 'x'; the 'x' fills the last byte should the base ever become odd.
    config.deviceName = QString(room / 2, u'é') + QString(room % 2, u'x');
    QCOMPARE(config.txtRecordByteCount(), 400);
    // The limit is inclusive: 400 bytes fit and 401 do not.
    QVERIFY(config.txtRecordFitsLimit());
    config.deviceName += u"x"_s;
    QCOMPARE(config.txtRecordByteCount(), 401);
    QVERIFY(!config.txtRecordFitsLimit());
}

void TestConfig::effectiveKeyAndMode()
{
    NearcastConfig config = appConfig();
    // With no key set, the protocol's default is used.
    QCOMPARE(config.effectivePSK(), QString(NearcastProtocol::defaultPSK));
    config.psk = u"s3cret"_s;
    QCOMPARE(config.effectivePSK(), u"s3cret"_s);
    config.authMode = PeerAuthMode::none();
    // Mode none gives an empty key although one is still set; switching to hmac below brings the
    // same key back.
    QCOMPARE(config.effectivePSK(), QString());
    config.authMode = PeerAuthMode::hmac();
    QCOMPARE(config.effectivePSK(), u"s3cret"_s);
    config.pairingMode = PairingMode::onlyPaired;
    config.authMode = PeerAuthMode::none();
    QCOMPARE(config.effectiveAuthMode(), PeerAuthMode::hmac());
    // The key follows the configured mode, not the effective one.
    QCOMPARE(config.effectivePSK(), QString());
}

void TestConfig::defaultsFilledIn()
{
    // With no options given, this also exercises the peer ID lookup and the default destination.
    // Both write below the private home.
    const NearcastConfig config(u"Ferrolink"_s);
    QCOMPARE(config.appName, u"Ferrolink"_s);
    QVERIFY(!config.deviceName.isEmpty());
    QCOMPARE(config.deviceName, NearcastConfig::hostDisplayName().value_or(u"Linux"_s));
    QCOMPARE(config.appVersion, std::optional(u"2.3.1"_s));
    QCOMPARE(config.pairingMode, PairingMode::off);
    QVERIFY(!config.enrolsWithoutPrompting);
    QVERIFY(config.pairedPeers);
    QVERIFY(config.accepts.isEmpty());
    QCOMPARE(config.acceptMode, PeerAcceptMode::automatic);
    QCOMPARE(config.authMode, PeerAuthMode::psk());
    QCOMPARE(config.preferredPort, quint16(0));
    // The first part comes from the Downloads entry that init wrote.
    QCOMPARE(config.destinationDirectory, homeDir + u"/Downloads/Nearcast"_s);
    QCOMPARE(NearcastConfig(u"A"_s, {.deviceName = u"Desk"_s, .peerID = u"p"_s, .destinationDirectory = u"/d"_s}).deviceName,
             u"Desk"_s);
}

void TestConfig::identityReset()
{
    QTemporaryDir dir;
    // A separate INI file keeps this test apart from the standard preferences.
    QSettings settings(dir.filePath(u"prefs.ini"_s), QSettings::IniFormat);
    const QString first = PeerIdentity::peerID(NearcastConfig::peerIDKey, settings);
    settings.setValue(u"other"_s, u"kept"_s);
    PeerIdentity::reset(NearcastConfig::peerIDKey, settings);
    // A second object on the same file must see the removal too. The unrelated key checked next
    // shows that reset removes the one entry and does not clear the store.
    QVERIFY(!QSettings(settings.fileName(), QSettings::IniFormat).contains(NearcastConfig::peerIDKey));
    QCOMPARE(settings.value(u"other"_s).toString(), u"kept"_s);
    const QString second = PeerIdentity::peerID(NearcastConfig::peerIDKey, settings);
    // A UUID in text form without braces has 32 hex digits and 4 hyphens, 36 characters.
    QCOMPARE(second.size(), 36);
    QVERIFY(second != first);
    QCOMPARE(PeerIdentity::peerID(NearcastConfig::peerIDKey, settings), second);
}

void TestConfig::peerIDPersists()
{
    const NearcastConfig first = appConfig(std::nullopt);
    QCOMPARE(first.peerID.size(), 36);
    QCOMPARE(first.peerID, first.peerID.toLower());
    // QUuid::fromString returns a null UUID for malformed text, so this checks the form beyond the
    // length.
    QVERIFY(!QUuid::fromString(first.peerID).isNull());
    QCOMPARE(standardSettings().value(NearcastConfig::peerIDKey).toString(), first.peerID);
    // A second configuration without a given ID has to find the stored one instead of generating
    // another.
    QCOMPARE(appConfig(std::nullopt).peerID, first.peerID);

    standardSettings().remove(NearcastConfig::peerIDKey);
    const QString second = appConfig(std::nullopt).peerID;
    QVERIFY(second != first.peerID);
    QCOMPARE(appConfig(std::nullopt).peerID, second);

    // A stored empty text counts as none; a given ID is used as is and stores nothing.
    standardSettings().setValue(NearcastConfig::peerIDKey, QString());
    const QString third = appConfig(std::nullopt).peerID;
    QCOMPARE(third.size(), 36);
    QCOMPARE(appConfig(u"Given-ID"_s).peerID, u"Given-ID"_s);
    QCOMPARE(standardSettings().value(NearcastConfig::peerIDKey).toString(), third);
}

void TestConfig::peerIDInSuite()
{
    // No peer ID is passed, so each call has to read it from, or store it in, the preferences that
    // the suite name selects.
    const auto inSuite = [](const std::optional<QString> &suite) {
        return NearcastConfig(u"Ferrolink"_s, {.defaultsSuiteName = suite, .destinationDirectory = u"/d"_s}).peerID;
    };
    const QString standard = inSuite(std::nullopt);
    const QString suite = inSuite(u"NearcastSuite"_s);
    QVERIFY(suite != standard);
    QCOMPARE(inSuite(u"NearcastSuite"_s), suite);
    // The suite name takes the place of the application name under the same organisation.
    QCOMPARE(QSettings(u"halvane"_s, u"NearcastSuite"_s).value(NearcastConfig::peerIDKey).toString(), suite);
    // A suite that cannot be opened falls back to the standard preferences.
    QCOMPARE(inSuite(u"bad/suite"_s), standard);
    QCOMPARE(inSuite(QString()), standard);
    // cleanup clears the standard preferences alone, so the suite's are emptied here.
    QSettings(u"halvane"_s, u"NearcastSuite"_s).clear();
}

void TestConfig::givenDestinationIsNotCreated()
{
    // The parent folder is missing as well, so creating either level would show up.
    const QString missing = homeDir + u"/not/there"_s;
    const NearcastConfig config(u"A"_s, {.peerID = u"p"_s, .destinationDirectory = missing});
    QCOMPARE(config.destinationDirectory, missing);
    QVERIFY(!QFileInfo::exists(missing));
}

void TestConfig::defaultDestinationCreated()
{
    // A name used by no other test, so that both the Downloads folder and the one below it have to
    // be created.
    const QString downloads = homeDir + u"/dl-created"_s;
    writeUserDirs(downloads, homeDir + u"/Documents"_s);
    int reports = 0;
    NearcastLog::setHandler([&](NearcastLogLevel, const QString &, const QString &) { ++reports; });
    const QString folder = NearcastConfig::defaultDestinationDirectory();
    QCOMPARE(folder, downloads + u"/Nearcast"_s);
    QVERIFY(QFileInfo(folder).isDir());
    // Existing already: same folder, no report.
    QCOMPARE(NearcastConfig::defaultDestinationDirectory(), folder);
    // The count covers both calls, the one that created the folder and the one that found it.
    QCOMPARE(reports, 0);
}

void TestConfig::defaultDestinationFallsBack()
{
    // Downloads is a plain file, so no folder can be made below it.
    const QString blocked = homeDir + u"/blocked"_s;
    // Opening for writing creates the empty file, and its existence is what blocks the folder.
    QFile file(blocked);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    writeUserDirs(blocked, homeDir + u"/Docs"_s);

    struct Report { NearcastLogLevel level; QString category; QString message; };
    QList<Report> reports;
    NearcastLog::setHandler([&](NearcastLogLevel level, const QString &category, const QString &message) {
        reports.append({level, category, message});
    });
    const QString folder = NearcastConfig::defaultDestinationDirectory();
    QCOMPARE(folder, homeDir + u"/Docs/Nearcast"_s);
    // The fallback path is returned without being created, unlike the folder below Downloads.
    QVERIFY(!QFileInfo::exists(folder));
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports[0].level, NearcastLogLevel::error);
    QCOMPARE(reports[0].category, u"nearcast.receive"_s);
    // The message names the path that failed, not the one used instead.
    QCOMPARE(reports[0].message, u"cannot write to "_s + blocked
                                     + u"/Nearcast \u2014 sandboxed without the downloads entitlement? falling back to Documents"_s);
}

void TestConfig::copiesShareThePairedPeers()
{
    const NearcastConfig config = appConfig();
    NearcastConfig copy = config;
    copy.deviceName = u"Other"_s;
    // Copying a configuration copies the pointer, so both refer to the same peers. Plain fields
    // such as the device name stay independent.
    QCOMPARE(copy.pairedPeers.get(), config.pairedPeers.get());
    QVERIFY(config.deviceName != u"Other"_s);
}

int main(int argc, char **argv)
{
    // Preferences and user folders go to a private home, never the real one.
    QTemporaryDir home;
    // Without a directory the path is empty, and the paths built from homeDir would start at the
    // root of the file system.
    if (!home.isValid())
        return 1;
    homeDir = home.path();
    // The variables have to be set before the first use of QSettings or the standard paths, or
    // those could resolve to the real home.
    qputenv("HOME", homeDir.toUtf8());
    qputenv("XDG_CONFIG_HOME", (homeDir + u"/.config"_s).toUtf8());
    qputenv("XDG_DATA_HOME", (homeDir + u"/.local/share"_s).toUtf8());
    QCoreApplication app(argc, argv);
    TestConfig test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_config.moc"
