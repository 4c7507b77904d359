/*
 * Checks the process-wide log hook of NearcastLog: a report names a category and passes a callable
 * that builds the message, and the installed handler receives level, category and text. The tests
 * install handlers that record into local variables, send reports and compare the records. The
 * handler is shared state, so cleanup() removes it after each test function and each test starts
 * with none installed.
 */
#include "OrvoNearcast/NearcastLog.h"

#include <QMutex>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;

class TestLogHook : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this after each test function, failed ones included. Several handlers refer to
    // locals of their test, so one left installed would write to dead variables at the next
    // report.
    void cleanup() { NearcastLog::setHandler({}); }

    void withoutHandlerNothingIsBuilt();
    void handlerGetsOneCall();
    void levelsAndCategories();
    void throwingHandlerDoesNotReachTheCaller();
    void concurrentReportsAndSwaps();
};

void TestLogHook::withoutHandlerNothingIsBuilt()
{
    QVERIFY(!NearcastLog::hasHandler());
    QVERIFY(!NearcastLog::handler());
    int built = 0;
    NearcastLog::error(NearcastLog::Category::receive, [&] {
        ++built;
        return u"expensive"_s;
    });
    NearcastLog::log(NearcastLogLevel::debug, NearcastLog::Category::send, [&] {
        ++built;
        return u"expensive"_s;
    });
    QCOMPARE(built, 0);

    // Removing a handler brings back the same behaviour.
    NearcastLog::setHandler([](NearcastLogLevel, const QString &, const QString &) {});
    NearcastLog::setHandler({});
    // An empty function must count as no handler; if it were stored and called like a normal one,
    // the builder would run and built would become 1.
    NearcastLog::info(NearcastLog::Category::pairing, [&] {
        ++built;
        return QString();
    });
    QCOMPARE(built, 0);
}

void TestLogHook::handlerGetsOneCall()
{
    struct Call { NearcastLogLevel level; QString category; QString message; };
    QList<Call> calls;
    NearcastLog::setHandler([&](NearcastLogLevel level, const QString &category, const QString &message) {
        calls.append({level, category, message});
    });
    QVERIFY(NearcastLog::hasHandler());
    QVERIFY(NearcastLog::handler());
    int built = 0;
    NearcastLog::error(NearcastLog::Category::receive, [&] {
        ++built;
        return u"cannot write to /x"_s;
    });
    QCOMPARE(built, 1);
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].level, NearcastLogLevel::error);
    QCOMPARE(calls[0].category, u"nearcast.receive"_s);
    QCOMPARE(calls[0].message, u"cannot write to /x"_s);
}

void TestLogHook::levelsAndCategories()
{
    QVERIFY(NearcastLogLevel::debug < NearcastLogLevel::info);
    QVERIFY(NearcastLogLevel::info < NearcastLogLevel::error);
    // Handlers see the category as plain text, so a changed string would break a filter that
    // matches on it.
    QCOMPARE(QString(NearcastLog::Category::discovery), u"nearcast.discovery"_s);
    QCOMPARE(QString(NearcastLog::Category::advertise), u"nearcast.advertise"_s);
    QCOMPARE(QString(NearcastLog::Category::receive), u"nearcast.receive"_s);
    QCOMPARE(QString(NearcastLog::Category::send), u"nearcast.send"_s);
    QCOMPARE(QString(NearcastLog::Category::pairing), u"nearcast.pairing"_s);

    QList<NearcastLogLevel> levels;
    NearcastLog::setHandler([&](NearcastLogLevel level, const QString &, const QString &) { levels << level; });
    NearcastLog::debug(u"c"_s, [] { return u"d"_s; });
    // Narrow literals for category and message check that the call also takes types that merely
    // convert to QString.
    NearcastLog::info("c", [] { return "i"; });
    NearcastLog::error(NearcastLog::Category::send, [] { return u"e"_s; });
    QCOMPARE(levels, (QList<NearcastLogLevel>{NearcastLogLevel::debug, NearcastLogLevel::info, NearcastLogLevel::error}));
}

void TestLogHook::throwingHandlerDoesNotReachTheCaller()
{
    QStringList seen;
    // The message is stored before the throw, so seen proves that the handler ran although it did
    // not return normally.
    NearcastLog::setHandler([&seen](NearcastLogLevel, const QString &, const QString &message) {
        seen << message;
        throw std::runtime_error("x");
    });
    QVERIFY_THROWS_NO_EXCEPTION(NearcastLog::info(NearcastLog::Category::send, [] { return u"first"_s; }));
    // The handler ran, and it is still called after it threw.
    QVERIFY_THROWS_NO_EXCEPTION(NearcastLog::error(NearcastLog::Category::send, [] { return u"second"_s; }));
    QCOMPARE(seen, (QStringList{u"first"_s, u"second"_s}));

    // Logging goes on as before with a handler that does not throw.
    QStringList after;
    NearcastLog::setHandler([&after](NearcastLogLevel, const QString &, const QString &message) { after << message; });
    NearcastLog::info(NearcastLog::Category::send, [] { return u"third"_s; });
    QCOMPARE(after, QStringList{u"third"_s});
}

void TestLogHook::concurrentReportsAndSwaps()
{
    // Reporters on several threads while another thread installs and removes handlers: every
    // report reaches at most one handler and no handler is called after it was destroyed.
    std::atomic<int> delivered{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> reporters;
    for (int t = 0; t < 4; ++t) {
        reporters.emplace_back([&] {
            while (!stop.load())
                NearcastLog::debug(NearcastLog::Category::receive, [] { return u"tick"_s; });
        });
    }
    for (int i = 0; i < 2000; ++i) {
        auto counter = std::make_shared<int>(0); // owned by the handler; freed when replaced
        NearcastLog::setHandler([counter, &delivered](NearcastLogLevel, const QString &, const QString &message) {
            if (message == u"tick"_s)
                delivered.fetch_add(1, std::memory_order_relaxed);
        });
        // Runs for i = 0, 3, 6 and so on, so reporters also meet the state without a handler, not
        // only swaps from one handler to the next.
        if (i % 3 == 0)
            NearcastLog::setHandler({});
    }
    // This handler stays installed, so the count must rise while the reporters run; after a
    // removal it could stand still and the wait below would time out.
    NearcastLog::setHandler([&delivered](NearcastLogLevel, const QString &, const QString &) { delivered.fetch_add(1); });
    const int before = delivered.load();
    QTRY_VERIFY(delivered.load() > before);
    // The reporters loop until stop is set, so this must come before join(). Joining ends their
    // use of stop and delivered before these locals go away.
    stop.store(true);
    for (auto &thread : reporters)
        thread.join();
}

QTEST_APPLESS_MAIN(TestLogHook)
#include "tst_loghook.moc"
