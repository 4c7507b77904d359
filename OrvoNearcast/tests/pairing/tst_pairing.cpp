/*
 * Checks the parts that pairing is built from: the replay cache for nonces, the paired-peer store
 * kept in a settings file, pairing links, random tokens and codes, and the JSON messages both
 * sides exchange. Most tests feed fixed values in and compare the result, including refusals,
 * which come back as false or an empty optional. Times are passed in relative to t0, so the
 * results do not depend on the real clock. The store tests work on m_file, which init() renews,
 * and often read it through a separate QSettings to see what was really written. The random source
 * is shared by the whole process, so the test that replaces it puts the old one back.
 */
#include "OrvoNearcast/NearcastError.h"
#include "OrvoNearcast/PairRequest.h"
#include "OrvoNearcast/PairResponse.h"
#include "OrvoNearcast/PairingMode.h"
#include "OrvoNearcast/PairingPayload.h"
#include "OrvoNearcast/PairingSecret.h"
#include "OrvoNearcast/ReplayCache.h"
#include "OrvoNearcast/UserDefaultsPairedPeerStore.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

// Optionals of these types are columns in the data tables, and QTest passes column values through
// Qt's metatype system.
Q_DECLARE_METATYPE(std::optional<double>)
Q_DECLARE_METATYPE(std::optional<QByteArray>)

namespace {

const QDateTime t0 = QDateTime(QDate(2026, 12, 12), QTime(10, 0), Qt::UTC);

// Gives seconds since 1970 and keeps milliseconds as the fraction: 1500 ms becomes 1.5.
double seconds(const QDateTime &time)
{
    return double(time.toMSecsSinceEpoch()) / 1000.0;
}

// Derives key and name from the id, so "p1" gets "key-p1" and "Device p1" and different ids give
// different records. Pass std::nullopt for a peer without an app; leaving the argument out sets
// one.
PairedPeer makePeer(const QString &id, const QDateTime &at, std::optional<QString> app = QStringLiteral("Ferrolink"))
{
    return PairedPeer{id, QStringLiteral("key-") + id, QStringLiteral("Device ") + id, std::move(app), at};
}

} // namespace

class TestPairing : public QObject {
    Q_OBJECT
private slots:
    void init();

    void replayWindow_data();
    void replayWindow();
    void replayDistinctNonces();
    void replayConcurrentOffers();

    void storeBasics();
    void storeForeignValueIsNeverOverwritten_data();
    void storeForeignValueIsNeverOverwritten();
    void storeKeepsUnreadableRecords();
    void storeRecordForm();
    void storeSharedAcrossObjects();
    void storeSerialisesConcurrentUpdates();

    void pairingModes();
    void payloadLinks();
    void linkRejections_data();
    void linkRejections();
    void tokensAndCodes();
    void randomFailureStopsTheOperation();
    void hmacUsesKeyTextAsIs();
    void base64URL_data();
    void base64URL();
    void pairMessages();

private:
    // The directory and the files in it are deleted when the test object is destroyed.
    QTemporaryDir m_dir;
    QString m_file;
};

// Qt Test calls this before each test function and before each row of a data-driven one. The
// static counter gives each run a new file name (prefs-1.ini, prefs-2.ini), so no test sees
// records another one stored.
void TestPairing::init()
{
    static int counter = 0;
    m_file = m_dir.filePath(QStringLiteral("prefs-%1.ini").arg(++counter));
}

// ---------------------------------------------------------------------------------------------
// Replay cache

void TestPairing::replayWindow_data()
{
    // Both offsets count from t0, the time of the first offer. The first says when the same nonce
    // is offered again, the second what time the first request claimed to be sent; an empty stamp
    // means none is passed.
    QTest::addColumn<qint64>("againAfterMSecs");
    QTest::addColumn<std::optional<double>>("stampOffsetSeconds");
    QTest::addColumn<bool>("acceptedAgain");

    const std::optional<double> none;
    QTest::newRow("1 s later") << qint64(1000) << none << false;
    QTest::newRow("299.9 s later") << qint64(299900) << none << false;
    // Without a stamp the window excludes its end: the nonce is still refused at 299.9 s and free
    // again at 300 s.
    QTest::newRow("exactly 300 s later") << qint64(300000) << none << true;
    // The second offer comes 60 s before the first. An entry must not count as expired because the
    // clock moved backwards.
    QTest::newRow("clock set back") << qint64(-60000) << none << false;
    // A request stamped 300 s ahead is valid until our clock reaches its stamp plus 300 s, so
    // its nonce must be remembered that long.
    QTest::newRow("stamped ahead, 300 s later") << qint64(300000) << std::optional<double>(300) << false;
    QTest::newRow("stamped ahead, 599.9 s later") << qint64(599900) << std::optional<double>(300) << false;
    QTest::newRow("stamped ahead, 600 s later") << qint64(600000) << std::optional<double>(300) << false;
    // Stamp t0 + 300 s plus 300 s gives t0 + 600 s. That moment itself still counts, so the nonce
    // becomes free one millisecond later.
    QTest::newRow("stamped ahead, 600.001 s later") << qint64(600001) << std::optional<double>(300) << true;
    // The window check accepts a stamp exactly 300 s old, so its nonce outlives that moment.
    QTest::newRow("stamped now, 300 s later") << qint64(300000) << std::optional<double>(0) << false;
    // Stamp t0 - 300 s plus 300 s ends at t0 already, before the plain window does. The later end
    // applies, so an old stamp cannot shorten the memory.
    QTest::newRow("stamped behind keeps the acceptance window")
        << qint64(299900) << std::optional<double>(-300) << false;
    QTest::newRow("stamped behind, 300 s later") << qint64(300000) << std::optional<double>(-300) << true;
    // An infinite stamp taken at its word would keep the nonce forever. The row expects the same
    // result as no stamp: free after 300 s.
    QTest::newRow("non-finite stamp is ignored")
        << qint64(300000) << std::optional<double>(qInf()) << true;
}

void TestPairing::replayWindow()
{
    QFETCH(qint64, againAfterMSecs);
    QFETCH(std::optional<double>, stampOffsetSeconds);
    QFETCH(bool, acceptedAgain);
    ReplayCache cache;
    std::optional<double> stamp;
    if (stampOffsetSeconds)
        stamp = seconds(t0) + *stampOffsetSeconds;
    QVERIFY(cache.checkAndInsert(QStringLiteral("nonce"), t0, stamp));
    // The second offer carries no stamp, so the answer depends only on what the cache kept from
    // the first one.
    QCOMPARE(cache.checkAndInsert(QStringLiteral("nonce"), t0.addMSecs(againAfterMSecs)), acceptedAgain);
}

void TestPairing::replayDistinctNonces()
{
    ReplayCache cache;
    QVERIFY(cache.checkAndInsert(QStringLiteral("a"), t0));
    QVERIFY(cache.checkAndInsert(QStringLiteral("b"), t0));
    QVERIFY(cache.checkAndInsert(QStringLiteral("A"), t0)); // letter case matters
    QVERIFY(!cache.checkAndInsert(QStringLiteral("a"), t0));
    for (int i = 0; i < 1000; ++i)
        QVERIFY(cache.checkAndInsert(QString::number(i), t0.addMSecs(i)));
    // Three letters plus 1000 numbers. The last number went in at 999 ms, so nothing has expired
    // yet.
    QCOMPARE(cache.size(), qsizetype(1003));
    // Old entries go on the next use, so the cache holds only what the window needs.
    QVERIFY(cache.checkAndInsert(QStringLiteral("late"), t0.addSecs(301)));
    // The newest old entry, from 999 ms, ran out at 300.999 s. At 301 s all 1003 are gone and only
    // "late" is left.
    QCOMPARE(cache.size(), qsizetype(1));
}

void TestPairing::replayConcurrentOffers()
{
    ReplayCache cache;
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // All eight threads offer the same 500 nonces. They count successes instead of using
        // QVERIFY, which on failure would only return from the lambda and not from the test.
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                if (cache.checkAndInsert(QStringLiteral("n%1").arg(i), t0))
                    ++accepted;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    // Of 4000 offers exactly one per nonce may win. If looking up and inserting were separate
    // steps, two threads could both find a nonce missing and the count would exceed 500.
    QCOMPARE(accepted.load(), 500);
}

// ---------------------------------------------------------------------------------------------
// Paired-peer store

void TestPairing::storeBasics()
{
    UserDefaultsPairedPeerStore store(m_file, UserDefaultsPairedPeerStore::defaultKey);
    // The settings file does not exist yet; reading it gives no peers rather than an error.
    QCOMPARE(store.peer(QStringLiteral("x")), std::nullopt);
    QVERIFY(store.all().isEmpty());

    QVERIFY(store.upsert(makePeer("p1", t0)));
    // Same id, but another key, a later time and no app. The comparison below holds only if
    // upsert() replaces the whole record; merging fields would leave the old app in place.
    PairedPeer second = makePeer("p1", t0.addSecs(5), std::nullopt);
    second.deviceKey = QStringLiteral("other");
    QVERIFY(store.upsert(second));
    QCOMPARE(store.all().size(), 1);
    QCOMPARE(store.peer(QStringLiteral("p1")), std::optional<PairedPeer>(second));

    QVERIFY(store.upsert(makePeer("early", t0.addSecs(-100))));
    QVERIFY(store.upsert(makePeer("late", t0.addSecs(100))));
    QStringList order;
    for (const PairedPeer &peer : store.all())
        order << peer.id;
    // all() lists the latest pairing first: t0 + 100 s, t0 + 5 s, t0 - 100 s. The order of
    // insertion plays no part.
    QCOMPARE(order, QStringList({"late", "p1", "early"}));

    QVERIFY(store.remove(QStringLiteral("p1")));
    QCOMPARE(store.peer(QStringLiteral("p1")), std::nullopt);
    store.removeAll();
    // removeAll() takes the key itself out of the settings, whereas removing a single peer leaves
    // a map behind, even an empty one.
    QVERIFY(!QSettings(m_file, QSettings::IniFormat).contains(UserDefaultsPairedPeerStore::defaultKey));

    // Removing from a missing store still writes the empty map.
    QVERIFY(store.remove(QStringLiteral("nobody")));
    QCOMPARE(QSettings(m_file, QSettings::IniFormat).value(UserDefaultsPairedPeerStore::defaultKey).toByteArray(),
             QByteArray("{}"));
}

void TestPairing::storeForeignValueIsNeverOverwritten_data()
{
    QTest::addColumn<QVariant>("foreign");
    // The three rows fail at different steps: a value that is text instead of bytes, bytes cut off
    // in the middle of the JSON, and valid JSON whose top level is not an object.
    QTest::newRow("a string of other code") << QVariant(QStringLiteral("hello"));
    QTest::newRow("bytes that are not JSON") << QVariant(QByteArray("{\"p1\": {\"id\""));
    QTest::newRow("a JSON array") << QVariant(QByteArray("[1,2,3]"));
}

void TestPairing::storeForeignValueIsNeverOverwritten()
{
    QFETCH(QVariant, foreign);
    const QString key = UserDefaultsPairedPeerStore::defaultKey;
    // The temporary QSettings is destroyed at the end of the statement, which writes the value out
    // before the store opens the file.
    QSettings(m_file, QSettings::IniFormat).setValue(key, foreign);

    UserDefaultsPairedPeerStore store(m_file, key);
    // Reads treat the foreign value as an empty store, so a caller can notice the problem only
    // through the failing writes below.
    QVERIFY(store.all().isEmpty());
    QCOMPARE(store.peer(QStringLiteral("p1")), std::nullopt);
    // A write would lose whatever the value holds, so none happens and the caller is told.
    QVERIFY(!store.upsert(makePeer("p1", t0)));
    QVERIFY(!store.remove(QStringLiteral("p1")));
    QCOMPARE(QSettings(m_file, QSettings::IniFormat).value(key), foreign);
    // Forgetting everything is the one deliberate way past it.
    store.removeAll();
    QVERIFY(store.upsert(makePeer("p1", t0)));
    QVERIFY(store.peer(QStringLiteral("p1")));
}

void TestPairing::storeKeepsUnreadableRecords()
{
    const QString key = UserDefaultsPairedPeerStore::defaultKey;
    // In "odd" the time is text and in "badapp" the app is a number, so both are unreadable. A
    // null app, as in "nullapp", is allowed and means the same as no app.
    const QByteArray stored = R"({"good":{"id":"good","deviceKey":"k","name":"G","pairedAt":10},)"
                              R"("odd":{"id":"odd","deviceKey":"k","name":"O","pairedAt":"yesterday"},)"
                              R"("nullapp":{"id":"nullapp","deviceKey":"k","name":"N","app":null,"pairedAt":1},)"
                              R"("badapp":{"id":"badapp","deviceKey":"k","name":"B","app":5,"pairedAt":1}})";
    QSettings(m_file, QSettings::IniFormat).setValue(key, stored);

    UserDefaultsPairedPeerStore store(m_file, key);
    QStringList ids;
    for (const PairedPeer &peer : store.all())
        ids << peer.id;
    // Sorting makes the comparison independent of the pairing times, which decide the order of
    // all().
    ids.sort();
    QCOMPARE(ids, QStringList({"good", "nullapp"}));
    QCOMPARE(store.peer(QStringLiteral("nullapp"))->app, std::nullopt);

    QVERIFY(store.upsert(makePeer("new", t0)));
    // Reads the raw map, because the store itself does not show unreadable records.
    const QJsonObject after =
        QJsonDocument::fromJson(QSettings(m_file, QSettings::IniFormat).value(key).toByteArray()).object();
    const QJsonObject before = QJsonDocument::fromJson(stored).object();
    // upsert() rewrites the whole map, so it must carry over entries it cannot parse. Writing back
    // only the parsed peers would delete "odd" and "badapp" without a word.
    QCOMPARE(after.value("odd"), before.value("odd"));
    QCOMPARE(after.value("badapp"), before.value("badapp"));
    QCOMPARE(after.keys(), QStringList({"badapp", "good", "new", "nullapp", "odd"}));
}

void TestPairing::storeRecordForm()
{
    const PairedPeer withoutApp = makePeer("p", QDateTime(QDate(2001, 1, 1), QTime(0, 0, 1, 250), Qt::UTC), std::nullopt);
    const QJsonObject json = *withoutApp.toJson();
    // A missing app leaves its key out instead of writing null.
    QCOMPARE(json.keys(), QStringList({"deviceKey", "id", "name", "pairedAt"}));
    // pairedAt counts seconds from 2001-01-01 00:00 UTC, not from 1970, so 1 s and 250 ms after
    // that moment is 1.25.
    QCOMPARE(json.value("pairedAt").toDouble(), 1.25);
    QCOMPARE(PairedPeer::fromJson(json), std::optional<PairedPeer>(withoutApp));

    // Zero is a valid time, the start of 2001, and not a sign of a missing value. The unknown
    // field "extra" is ignored.
    const auto epoch = PairedPeer::fromJson(
        QJsonObject{{"id", "x"}, {"deviceKey", "k"}, {"name", "n"}, {"pairedAt", 0}, {"extra", true}});
    QVERIFY(epoch);
    QCOMPARE(epoch->pairedAt, QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));

    // A missing name and an id of the wrong type each make the whole record unreadable; no default
    // is filled in.
    QCOMPARE(PairedPeer::fromJson(QJsonObject{{"id", "x"}, {"deviceKey", "k"}, {"pairedAt", 0}}), std::nullopt);
    QCOMPARE(PairedPeer::fromJson(QJsonObject{{"id", 1}, {"deviceKey", "k"}, {"name", "n"}, {"pairedAt", 0}}),
             std::nullopt);

    UserDefaultsPairedPeerStore store(m_file, QStringLiteral("k"));
    // An invalid QDateTime has no number to store. The update must fail before anything is
    // written, so not even an empty map appears under the key.
    QVERIFY(!store.upsert(PairedPeer{QStringLiteral("x"), QStringLiteral("k"), QStringLiteral("n"), {}, QDateTime()}));
    QVERIFY(!QSettings(m_file, QSettings::IniFormat).contains(QStringLiteral("k")));
}

void TestPairing::storeSharedAcrossObjects()
{
    // Two objects on the same file and key must see each other's changes at once. A store that
    // held on to its own copy of the map would fail here.
    UserDefaultsPairedPeerStore first(m_file, QStringLiteral("peers"));
    UserDefaultsPairedPeerStore second(m_file, QStringLiteral("peers"));
    QVERIFY(first.upsert(makePeer("a", t0)));
    QVERIFY(second.peer(QStringLiteral("a")));
    QVERIFY(second.remove(QStringLiteral("a")));
    QCOMPARE(first.peer(QStringLiteral("a")), std::nullopt);
}

void TestPairing::storeSerialisesConcurrentUpdates()
{
    // Each update reads, changes and writes the whole map; without the store's lock, updates
    // from other threads would be lost in between.
    UserDefaultsPairedPeerStore store(m_file, QStringLiteral("peers"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 10; ++i)
                store.upsert(makePeer(QStringLiteral("t%1-%2").arg(t).arg(i), t0.addSecs(i)));
        });
    }
    for (auto &thread : threads)
        thread.join();
    // Eight threads with ten different ids each, "t0-0" to "t7-9", make 80 records. Each lost
    // update would lower the count.
    QCOMPARE(store.all().size(), 80);
}

// ---------------------------------------------------------------------------------------------
// Pairing data

void TestPairing::pairingModes()
{
    QCOMPARE(PairingModes::all(), QList<PairingMode>({PairingMode::off, PairingMode::prefer, PairingMode::onlyPaired}));
    // Goes through all(), so a mode added there is also checked for a text form that reads back to
    // the same mode.
    for (PairingMode mode : PairingModes::all())
        QCOMPARE(PairingModes::fromString(PairingModes::toString(mode)), std::optional(mode));
    QCOMPARE(PairingModes::toString(PairingMode::onlyPaired), QStringLiteral("onlyPaired"));
    // Names must match exactly, letter case included; anything else gives an empty optional and
    // not a default mode.
    QCOMPARE(PairingModes::fromString(QStringLiteral("OFF")), std::nullopt);
    QCOMPARE(PairingModes::fromString(QStringLiteral("onlypaired")), std::nullopt);
}

void TestPairing::payloadLinks()
{
    const PairingPayload minimal(QStringLiteral("peer-1"), QStringLiteral("enrol-secret"));
    QCOMPARE(minimal.v, 1);
    // Optional fields that are not set are left out of the JSON, which keeps the link short.
    QCOMPARE(minimal.toJson().keys(), QStringList({"enrol", "id", "v"}));
    const QString link = *minimal.link();
    QVERIFY(link.startsWith(QStringLiteral("orvonearcast://pair#")));
    QVERIFY(!link.contains(u'=') && !link.contains(u'+') && !link.sliced(20).contains(u'/'));
    QCOMPARE(PairingPayload::fromLink(link), std::optional(minimal));

    // Sets each optional field, with a non-ASCII name and the highest port a quint16 can hold, so
    // the round trip also covers UTF-8 and the upper limit.
    const PairingPayload full(QStringLiteral("peer-2"), QStringLiteral("s"), QStringLiteral("Büro Linux"),
                              QStringLiteral("Ferrolink"), QStringLiteral("host.local"), quint16(65535));
    QCOMPARE(PairingPayload::fromLink(*full.link()), std::optional(full));

    // Letter case of scheme and host does not matter; path, query and port are ignored.
    const QString fragment = link.sliced(link.indexOf(u'#'));
    QCOMPARE(PairingPayload::fromLink(QStringLiteral("OrvoNearcast://PAIR") + fragment), std::optional(minimal));
    QCOMPARE(PairingPayload::fromLink(QStringLiteral("orvonearcast://pair:99/x?y=1") + fragment), std::optional(minimal));

    // Another version is read; refusing it is the requesting side's business.
    const auto v2 = PairingPayload::fromLink(QStringLiteral("orvonearcast://pair#eyJ2IjoyLCJpZCI6InAiLCJlbnJvbCI6ImUifQ"));
    QVERIFY(v2);
    QCOMPARE(v2->v, 2);
    QCOMPARE(v2->id, QStringLiteral("p"));
}

void TestPairing::linkRejections_data()
{
    QTest::addColumn<QString>("link");
    // Starts from a valid link and keeps the encoded part, so that a row with a wrong scheme or
    // host is refused for that reason and not for its content.
    const QString fragment = *PairingPayload(QStringLiteral("p"), QStringLiteral("e")).link();
    const QString body = fragment.sliced(fragment.indexOf(u'#') + 1);
    QTest::newRow("other scheme") << QStringLiteral("https://pair#") + body;
    QTest::newRow("other host") << QStringLiteral("orvonearcast://peer#") + body;
    QTest::newRow("no fragment") << QStringLiteral("orvonearcast://pair");
    QTest::newRow("empty fragment") << QStringLiteral("orvonearcast://pair#");
    QTest::newRow("character outside both alphabets") << QStringLiteral("orvonearcast://pair#") + body.left(8) + "*" + body.sliced(8);
    QTest::newRow("length leaves remainder 1") << QStringLiteral("orvonearcast://pair#") + body + "A";
    QTest::newRow("not a payload") << QStringLiteral("orvonearcast://pair#WzEsMl0"); // [1,2]
    QTest::newRow("missing enrol") << QStringLiteral("orvonearcast://pair#") +
                                          PairingSecret::base64URLEncoded(R"({"v":1,"id":"p"})");
    // 70000 is above 65535. Stored in a quint16 without a range check it would wrap round to 4464
    // and the link would name a wrong port.
    QTest::newRow("port out of range") << QStringLiteral("orvonearcast://pair#") +
                                              PairingSecret::base64URLEncoded(R"({"v":1,"id":"p","enrol":"e","port":70000})");
    QTest::newRow("not a link") << QStringLiteral("just text");
}

void TestPairing::linkRejections()
{
    QFETCH(QString, link);
    QCOMPARE(PairingPayload::fromLink(link), std::nullopt);
}

void TestPairing::tokensAndCodes()
{
    // A token is 32 bytes, or 256 bits. At 6 bits a character that takes 43 characters without
    // padding.
    static const QRegularExpression tokenForm(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    static const QRegularExpression codeForm(QStringLiteral("^[0-9]{6}$"));
    QSet<QString> seen;
    for (int i = 0; i < 500; ++i) {
        const QString token = PairingSecret::randomToken();
        QVERIFY2(tokenForm.match(token).hasMatch(), qPrintable(token));
        QCOMPARE(PairingSecret::base64URLDecoded(token)->size(), 32);
        seen.insert(token);
        QVERIFY(codeForm.match(PairingSecret::generateCode()).hasMatch());
    }
    // Only tokens go into the set. Codes have just a million values, so among 500 of them a repeat
    // is quite likely and no sign of an error.
    QCOMPARE(seen.size(), 500);
    // The code is the last six decimal digits, padded with zeros: 1000123 leaves 123 and gives
    // "000123". The last case is the largest 32-bit value.
    QCOMPARE(PairingSecret::codeFromRandomValue(1000123), QStringLiteral("000123"));
    QCOMPARE(PairingSecret::codeFromRandomValue(0), QStringLiteral("000000"));
    QCOMPARE(PairingSecret::codeFromRandomValue(4294967295u), QStringLiteral("967295"));
}

void TestPairing::randomFailureStopsTheOperation()
{
    const auto failing = [](void *, std::size_t) { return false; };
    // The call installs the new source and returns the one it replaces. Keep that value, since it
    // is needed to restore normal operation.
    const auto previous = PairingSecret::exchangeRandomSourceForTesting(failing);
    // Without random bytes both functions must throw; returning a token or code anyway would hand
    // out a predictable secret.
    QVERIFY_THROWS_EXCEPTION(NearcastError, PairingSecret::randomToken());
    QVERIFY_THROWS_EXCEPTION(NearcastError, PairingSecret::generateCode());
    PairingSecret::exchangeRandomSourceForTesting(previous);
    // Shows that the restored source works again, as later users in the same process depend on it.
    QCOMPARE(PairingSecret::randomToken().size(), 43);
}

// The key goes in as the bytes of its text and is not decoded first. "enrol secret" contains a
// space, which base64URLDecoded() refuses, so decoding it could not work.
void TestPairing::hmacUsesKeyTextAsIs()
{
    // printf '%s' 'hello nearcast' | openssl dgst -sha256 -mac HMAC -macopt 'key:enrol secret' -binary
    //   | basenc --base64url | tr -d '='
    QCOMPARE(PairingSecret::hmacBase64URL(QStringLiteral("hello nearcast"), QStringLiteral("enrol secret")),
             QStringLiteral("z_OYuAA5pvQEAZ_uyVr_BkZzpemJZVF-N1YSIrHfG0U"));
}

void TestPairing::base64URL_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<QByteArray>>("bytes");
    const std::optional<QByteArray> invalid;
    // The bytes fb ff fe split into the 6-bit values 62, 63, 63, 62, the two values for which the
    // URL and standard alphabets use different characters. Both spellings must give the same
    // bytes.
    QTest::newRow("url alphabet") << "-__-" << std::optional<QByteArray>(QByteArray("\xfb\xff\xfe"));
    QTest::newRow("standard alphabet") << "+//+" << std::optional<QByteArray>(QByteArray("\xfb\xff\xfe"));
    QTest::newRow("unpadded") << "QQ" << std::optional<QByteArray>(QByteArray("A"));
    QTest::newRow("padded") << "QQ==" << std::optional<QByteArray>(QByteArray("A"));
    // Padding may be complete, partial or absent, as long as it does not exceed what the length
    // calls for.
    QTest::newRow("half padded") << "QQ=" << std::optional<QByteArray>(QByteArray("A"));
    QTest::newRow("empty") << "" << std::optional<QByteArray>(QByteArray());
    // Five characters are a full group of four plus one. A single character holds 6 bits, too few
    // for a byte.
    QTest::newRow("remainder 1") << "QUJDR" << invalid;
    // "QUJD" is already a full group, so no padding belongs after it.
    QTest::newRow("too much padding") << "QUJD=" << invalid;
    QTest::newRow("padding inside") << "Q=Q=" << invalid;
    // By default QByteArray::fromBase64() skips characters it does not know and would read this as
    // "QUJD". The decoder here has to refuse it.
    QTest::newRow("space") << "QU JD" << invalid;
    QTest::newRow("non-ASCII") << "QUJ\u00e9" << invalid;
}

void TestPairing::base64URL()
{
    QFETCH(QString, text);
    QFETCH(std::optional<QByteArray>, bytes);
    QCOMPARE(PairingSecret::base64URLDecoded(text), bytes);
    // Encoding back is compared only for the URL alphabet, since "+//+" would return as "-__-".
    // The encoder writes no padding, so "QQ==" is compared as "QQ".
    if (bytes && !text.contains(u'+') && !text.contains(u'/'))
        QCOMPARE(PairingSecret::base64URLEncoded(*bytes), QString(text).remove(u'='));
}

void TestPairing::pairMessages()
{
    // The app is not set, and toJson() must leave it out. A quarter second is exact in binary, so
    // the time survives the round trip without rounding.
    const PairRequest request{QStringLiteral("peer"), QStringLiteral("Desk"), std::nullopt,
                              QStringLiteral("macos"), QStringLiteral("nonce"), 1765533600.25};
    QCOMPARE(request.toJson().keys(), QStringList({"name", "nonce", "peerId", "platform", "ts"}));
    QCOMPARE(PairRequest::fromJson(QJsonDocument(request.toJson()).toJson()), std::optional(request));
    // Platform and time are missing here, and the request is refused as a whole.
    QCOMPARE(PairRequest::fromJson(QByteArray(R"({"peerId":"p","name":"n","nonce":"x"})")), std::nullopt);
    QCOMPARE(PairRequest::fromJson(QByteArray("not json")), std::nullopt);

    const PairResponse response{1, QStringLiteral("id"), QStringLiteral("Desk"), QStringLiteral("key"), 1765533600.5};
    QCOMPARE(response.toJson().value("protocol").toInt(), 1);
    QCOMPARE(PairResponse::fromJson(QJsonDocument(response.toJson()).toJson()), std::optional(response));
    QCOMPARE(PairResponse::fromJson(QByteArray(R"({"protocol":1,"id":"i","name":"n","deviceKey":"k","pairedAt":1,"more":[]})"))
                 ->deviceKey,
             QStringLiteral("k"));
    // A protocol number with a fraction is refused, not cut down to 1.
    QCOMPARE(PairResponse::fromJson(QByteArray(R"({"protocol":1.5,"id":"i","name":"n","deviceKey":"k","pairedAt":1})")),
             std::nullopt);
    // A time no date can hold is refused instead of overflowing where the sender keeps it.
    QCOMPARE(PairResponse::fromJson(QByteArray(R"({"protocol":1,"id":"i","name":"n","deviceKey":"k","pairedAt":1e300})")),
             std::nullopt);
    // The limit applies in the negative direction too.
    QCOMPARE(PairResponse::fromJson(QByteArray(R"({"protocol":1,"id":"i","name":"n","deviceKey":"k","pairedAt":-1e15})")),
             std::nullopt);
    // A negative time is not wrong in itself: -1e9 s is about 32 years before the reference date
    // and is accepted.
    QVERIFY(PairResponse::fromJson(QByteArray(R"({"protocol":1,"id":"i","name":"n","deviceKey":"k","pairedAt":-1e9})")));
}

// Creates a QCoreApplication but no GUI, so the tests also run without a display.
QTEST_GUILESS_MAIN(TestPairing)
#include "tst_pairing.moc"
