/*
 * Exercises MemoryLogSink through its public calls: keeping entries up to a capacity, signalling
 * changes, taking writes from other threads, reading lines back from a log file and turning
 * entries into text. Tests with a _data partner run once per table row, and the helpers at the top
 * build entries with a fixed time, reduce a list to its message texts and put bytes in a temporary
 * file. Tests that call append see the result at once, while those that go through write must run
 * the posted events before the sink shows anything. The program's own main fixes the local time
 * zone first, because stamps are read as local time.
 */
#include "OrvoLog/Log.h"
#include "OrvoLog/MemoryLogSink.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <ctime>
#include <thread>

namespace {

// The time is constant so that formatted output can be compared literally: it prints as 2024-03-02
// 09:05:03.007, the stamp that text() expects. The source file and line are filled in too,
// although the text form does not carry them.
LogEntry entry(const QString &message, LogLevel level = LogLevel::Info, const QString &category = QStringLiteral("app"))
{
    return LogEntry{QDateTime(QDate(2024, 3, 2), QTime(9, 5, 3, 7), Qt::LocalTime), level, category, message,
                    QStringLiteral("x.cpp"), 3};
}

QStringList messages(const QList<LogEntry> &entries)
{
    QStringList list;
    for (const LogEntry &e : entries)
        list.append(e.message);
    return list;
}

// Returns an empty path if the file cannot be opened. The file is closed when the function
// returns, so the bytes are written out before a caller reads them. The name is fixed, so a second
// call with the same directory replaces the first file, and the path is good only as long as dir
// lives.
QString writeTemp(QTemporaryDir &dir, const QByteArray &data)
{
    const QString path = dir.filePath(QStringLiteral("orvo.log"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write(data);
    return path;
}

// The timestamp the parser tests expect for a line whose start cannot be read as a date and time.
const QDateTime epoch = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);

} // namespace

// Needed before LogLevel can be the type of a test data column, which stores its values in a
// QVariant-like form.
Q_DECLARE_METATYPE(LogLevel)

class MemoryLogTest : public QObject {
    Q_OBJECT

private slots:
    void capacity_data();
    void capacity();
    void loweringCapacityTrimsOnNextAppend();
    void publishesOnlyRealChanges();
    void writesArriveOnTheMainThread();
    void deliveryKeepsTheSinkAlive();
    void parseLine_data();
    void parseLine();
    void parseRoundTrip();
    void preload_data();
    void preload();
    void preloadGoesInFrontAndIsTrimmedFirst();
    void preloadOfUnreadableFileChangesNothing();
    void text();
};

// Entries are named m1, m2 and so on in the order they are appended, so kept shows which end is
// dropped: with capacity 3 and five entries, m1 and m2 go and m3 to m5 stay.
void MemoryLogTest::capacity_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("appended");
    QTest::addColumn<QStringList>("kept");
    QTest::newRow("capacity 3, five entries") << 3 << 5 << QStringList{"m3", "m4", "m5"};
    QTest::newRow("capacity 0") << 0 << 4 << QStringList{};
    QTest::newRow("negative like 0") << -5 << 2 << QStringList{};
    QTest::newRow("below capacity") << 10 << 3 << QStringList{"m1", "m2", "m3"};
    QTest::newRow("exactly at capacity") << 3 << 3 << QStringList{"m1", "m2", "m3"};
}

void MemoryLogTest::capacity()
{
    QFETCH(int, capacity);
    QFETCH(int, appended);
    QFETCH(QStringList, kept);
    MemoryLogSink sink(capacity);
    for (int i = 1; i <= appended; ++i)
        sink.append(entry(QStringLiteral("m%1").arg(i)));
    QCOMPARE(messages(sink.entries()), kept);
}

// Setting a smaller capacity leaves the stored entries alone until the next append. That append
// makes 101 entries, of which the oldest 91 go, leaving m92 to m100 and the new one: 10 in total.
void MemoryLogTest::loweringCapacityTrimsOnNextAppend()
{
    MemoryLogSink sink(100);
    QSignalSpy capacitySpy(&sink, &MemoryLogSink::capacityChanged);
    for (int i = 1; i <= 100; ++i)
        sink.append(entry(QStringLiteral("m%1").arg(i)));
    sink.setCapacity(10);
    QCOMPARE(capacitySpy.count(), 1);
    // Setting the value it already has must not signal, so the count stays at 1.
    sink.setCapacity(10);
    QCOMPARE(capacitySpy.count(), 1);
    QCOMPARE(sink.entries().size(), 100);
    sink.append(entry(QStringLiteral("new")));
    QCOMPARE(sink.entries().size(), 10);
    QCOMPARE(sink.entries().first().message, QStringLiteral("m92"));
    QCOMPARE(sink.entries().last().message, QStringLiteral("new"));
}

// A signal stands for a visible difference in the list. Clearing an empty sink gives none, while
// an append that pushes out the oldest entry gives one although the size stays at 2.
void MemoryLogTest::publishesOnlyRealChanges()
{
    MemoryLogSink sink(2);
    QSignalSpy spy(&sink, &MemoryLogSink::entriesChanged);
    sink.clear();
    QCOMPARE(spy.count(), 0);
    sink.append(entry(QStringLiteral("a")));
    sink.append(entry(QStringLiteral("b")));
    sink.append(entry(QStringLiteral("c"))); // at capacity: still a change
    QCOMPARE(spy.count(), 3);
    sink.clear();
    QCOMPARE(spy.count(), 4);
    QCOMPARE(sink.capacity(), 2);

    // With capacity 0 the entry is not kept, so the list is empty before and after and no signal
    // is due.
    MemoryLogSink none(0);
    QSignalSpy noneSpy(&none, &MemoryLogSink::entriesChanged);
    none.append(entry(QStringLiteral("a")));
    QCOMPARE(noneSpy.count(), 0);
}

// Four threads write 250 entries each through one Log. The capacity of 10,000 is well above the
// 1,000 entries expected, so trimming cannot hide a lost or repeated one.
void MemoryLogTest::writesArriveOnTheMainThread()
{
    auto sink = MemoryLogSink::create(10'000);
    QList<QThread *> changedOn;
    connect(sink.get(), &MemoryLogSink::entriesChanged, this, [&] { changedOn.append(QThread::currentThread()); });
    Log log;
    log.setSinks({sink});
    constexpr int threads = 4;
    constexpr int perThread = 250;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&log, t] {
            for (int i = 0; i < perThread; ++i)
                log.info(QStringLiteral("t%1").arg(t), QString::number(i));
        });
    }
    // Joining first means every write has been posted before the counts are checked, so the size
    // of 0 below is not a matter of timing.
    for (auto &writer : writers)
        writer.join();
    // Nothing is appended off the main thread; the queued deliveries run here.
    QCOMPARE(sink->entries().size(), 0);
    // Delivers the events posted to this sink without starting an event loop. One signal per entry
    // is expected, hence the same 1,000 for both counts.
    QCoreApplication::sendPostedEvents(sink.get());
    QCOMPARE(sink->entries().size(), threads * perThread);
    QCOMPARE(changedOn.size(), threads * perThread);
    QVERIFY(std::all_of(changedOn.begin(), changedOn.end(), [](QThread *t) { return t == QCoreApplication::instance()->thread(); }));
    // Each thread's entries in the order it wrote them.
    QList<int> next(threads, 0);
    // next[t] is the number expected from thread t, and the category gives the thread: "t2"
    // becomes 2. Entries of different threads may interleave freely; only the order within a
    // thread is checked.
    for (const LogEntry &e : sink->entries()) {
        const int t = e.category.mid(1).toInt();
        QCOMPARE(e.message.toInt(), next[t]++);
    }
}

// A sink may lose its last outside owner while a write is still waiting for the main thread. The
// weak pointer lets the test watch the lifetime without prolonging it.
void MemoryLogTest::deliveryKeepsTheSinkAlive()
{
    auto sink = MemoryLogSink::create(10);
    std::weak_ptr<MemoryLogSink> watch = sink;
    QStringList seen;
    // The slot reaches the sink through watch, because the local sink pointer has been moved into
    // the thread by the time the slot runs.
    connect(sink.get(), &MemoryLogSink::entriesChanged, this, [&] { seen = messages(watch.lock()->entries()); });
    // Moving the pointer in leaves the test without a reference of its own, and the lambda is
    // mutable so that it can reset its copy.
    std::thread writer([sink = std::move(sink)]() mutable {
        sink->write(entry(QStringLiteral("last words")));
        sink.reset(); // the writer drops the last reference it held
    });
    writer.join();
    // Only the pending delivery holds it now; it still appends the entry.
    QVERIFY(!watch.expired());
    // Runs the delivery, which appends the entry and then gives up the last reference, so the weak
    // pointer has expired afterwards.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(seen, QStringList{"last words"});
    QVERIFY(watch.expired());
}

// D and E select Debug and Error; the other letters tried here, a missing letter and a lower-case
// e all give Info. A malformed line is not rejected but kept whole as a message, so nothing from a
// file is lost.
void MemoryLogTest::parseLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QDateTime>("timestamp");
    QTest::addColumn<LogLevel>("level");
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("message");
    const QDateTime at(QDate(2024, 3, 2), QTime(9, 5, 3, 7), Qt::LocalTime);
    const QString stamp = QStringLiteral("2024-03-02 09:05:03.007");
    QTest::newRow("debug") << stamp + " [D] [transmit] Listing /" << at << LogLevel::Debug << "transmit" << "Listing /";
    QTest::newRow("error") << stamp + " [E] [app] failed" << at << LogLevel::Error << "app" << "failed";
    QTest::newRow("letter I") << stamp + " [I] [app] x" << at << LogLevel::Info << "app" << "x";
    QTest::newRow("letter W") << stamp + " [W] [app] x" << at << LogLevel::Info << "app" << "x";
    QTest::newRow("no letter") << stamp + " [] [app] x" << at << LogLevel::Info << "app" << "x";
    QTest::newRow("lower-case e") << stamp + " [e] [app] x" << at << LogLevel::Info << "app" << "x";
    QTest::newRow("empty message") << stamp + " [I] [app] " << at << LogLevel::Info << "app" << "";
    QTest::newRow("empty category") << stamp + " [I] [] x" << at << LogLevel::Info << "" << "x";
    // The category ends at the first closing bracket. Here no space follows that bracket, so it
    // stays in the message: "a]b] rest" gives category "a" and message "]b] rest", whereas "app]
    // x" gives just "x".
    QTest::newRow("category cut at ]") << stamp + " [I] [a]b] rest" << at << LogLevel::Info << "a" << "]b] rest";
    QTest::newRow("brackets in message") << stamp + " [I] [app] [x] y" << at << LogLevel::Info << "app" << "[x] y";
    QTest::newRow("timestamp only") << stamp << at << LogLevel::Info << "" << "";
    QTest::newRow("carriage return kept") << stamp + " [I] [app] x\r" << at << LogLevel::Info << "app" << "x\r";
    // Lines that do not start with a timestamp: the whole line at the epoch.
    QTest::newRow("continuation line") << "second line of a message" << epoch << LogLevel::Info << ""
                                       << "second line of a message";
    QTest::newRow("nothing before [") << " [E] [app] x" << epoch << LogLevel::Info << "" << " [E] [app] x";
    QTest::newRow("not a date") << "hello [E] [app] x" << epoch << LogLevel::Info << "" << "hello [E] [app] x";
    QTest::newRow("impossible date") << "2024-13-02 09:05:03.007 [E] [app] x" << epoch << LogLevel::Info << ""
                                     << "2024-13-02 09:05:03.007 [E] [app] x";
    // The milliseconds are a required part of the stamp. Without them the line counts as undated,
    // and its E is not read as a level either.
    QTest::newRow("no milliseconds") << "2024-03-02 09:05:03 [E] [app] x" << epoch << LogLevel::Info << ""
                                     << "2024-03-02 09:05:03 [E] [app] x";
}

void MemoryLogTest::parseLine()
{
    QFETCH(QString, line);
    QFETCH(QDateTime, timestamp);
    QFETCH(LogLevel, level);
    QFETCH(QString, category);
    QFETCH(QString, message);
    const auto parsed = MemoryLogSink::parseLine(line);
    // Must come before the comparisons, since it leaves the test when parsed is empty and they
    // dereference it.
    QVERIFY(parsed);
    QCOMPARE(parsed->timestamp, timestamp);
    QCOMPARE(parsed->level, level);
    QCOMPARE(parsed->category, category);
    QCOMPARE(parsed->message, message);
    QCOMPARE(parsed->file, QString());
    QCOMPARE(parsed->line, qint64(0));
}

// An empty line is the case that gives no entry at all. For the rest, formatting, parsing and
// formatting again must reproduce the same text for each level, including brackets and a percent
// sign in the message.
void MemoryLogTest::parseRoundTrip()
{
    QCOMPARE(MemoryLogSink::parseLine(QString()), std::nullopt);
    for (LogLevel level : LogLevels::all()) {
        // The time is given in UTC while parsing reads local time. The instants compare equal only
        // if formatting converts to local time: 23:59:59.999 UTC is 18:59:59.999 in the zone set
        // by main.
        const LogEntry original{QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59, 999), Qt::UTC), level,
                                QStringLiteral("discovery"), QStringLiteral("found [x] 100%"), {}, 0};
        const auto parsed = MemoryLogSink::parseLine(original.formatted());
        QVERIFY(parsed);
        QCOMPARE(parsed->formatted(), original.formatted());
        QCOMPARE(parsed->timestamp, original.timestamp);
        QCOMPARE(parsed->level, level);
    }
}

void MemoryLogTest::preload_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("maxLines");
    QTest::addColumn<QStringList>("loaded");
    const QByteArray three = "2024-03-02 09:05:03.007 [I] [app] one\n"
                             "2024-03-02 09:05:03.008 [I] [app] two\n"
                             "2024-03-02 09:05:03.009 [I] [app] three\n";
    // The empty piece after the final line feed counts towards maxLines: the file splits into one,
    // two, three and an empty piece, the last 3 are taken, and the empty one yields no entry.
    // Without the final line feed, 2 is enough for the same result.
    QTest::newRow("last 3 of a file ending in a line feed") << three << 3 << QStringList{"two", "three"};
    QTest::newRow("more than there are") << three << 10 << QStringList{"one", "two", "three"};
    QTest::newRow("no final line feed") << three.chopped(1) << 2 << QStringList{"two", "three"};
    QTest::newRow("zero lines") << three << 0 << QStringList{};
    QTest::newRow("negative like zero") << three << -4 << QStringList{};
    QTest::newRow("empty file") << QByteArray() << 5 << QStringList{};
    QTest::newRow("continued message") << QByteArray("2024-03-02 09:05:03.007 [I] [app] first\nsecond\n") << 5
                                       << QStringList{"first", "second"};
    QTest::newRow("empty lines give nothing") << QByteArray("\n\n2024-03-02 09:05:03.007 [I] [app] a\n\n") << 5
                                              << QStringList{"a"};
}

void MemoryLogTest::preload()
{
    QFETCH(QByteArray, file);
    QFETCH(int, maxLines);
    QFETCH(QStringList, loaded);
    QTemporaryDir dir;
    const QString path = writeTemp(dir, file);
    // A capacity of 100 is more than any row loads, so maxLines alone limits the result.
    MemoryLogSink sink(100);
    sink.preload(QUrl::fromLocalFile(path), maxLines);
    QCOMPARE(messages(sink.entries()), loaded);
}

void MemoryLogTest::preloadGoesInFrontAndIsTrimmedFirst()
{
    QTemporaryDir dir;
    const QString path = writeTemp(dir, "2024-03-02 09:05:03.007 [D] [transmit] Listing /\n"
                                        "2024-03-02 09:05:03.008 [E] [transmit] l2\n"
                                        "2024-03-02 09:05:03.009 [I] [app] l3\n");
    // Three loaded lines plus two live entries make 5, one more than the capacity. The oldest
    // loaded line goes first, and the whole preload counts as one change.
    MemoryLogSink sink(4);
    sink.append(entry(QStringLiteral("live1")));
    sink.append(entry(QStringLiteral("live2")));
    QSignalSpy spy(&sink, &MemoryLogSink::entriesChanged);
    sink.preload(QUrl::fromLocalFile(path), 10);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(messages(sink.entries()), (QStringList{"l2", "l3", "live1", "live2"}));

    // A full list of live entries: everything loaded is trimmed away again, nothing changes.
    MemoryLogSink full(2);
    full.append(entry(QStringLiteral("live1")));
    full.append(entry(QStringLiteral("live2")));
    QSignalSpy fullSpy(&full, &MemoryLogSink::entriesChanged);
    full.preload(QUrl::fromLocalFile(path), 10);
    QCOMPARE(fullSpy.count(), 0);
    QCOMPARE(messages(full.entries()), (QStringList{"live1", "live2"}));
}

void MemoryLogTest::preloadOfUnreadableFileChangesNothing()
{
    QTemporaryDir dir;
    MemoryLogSink sink(10);
    sink.append(entry(QStringLiteral("live")));
    QSignalSpy spy(&sink, &MemoryLogSink::entriesChanged);
    sink.preload(QUrl::fromLocalFile(dir.filePath(QStringLiteral("missing.log"))), 5);
    sink.preload(QUrl::fromLocalFile(dir.path()), 5); // a folder
    // The bytes FF and FE cannot occur in UTF-8, so this otherwise well-formed line must add
    // nothing. The space after \xfe also ends the escape; a hex digit directly behind it, such as
    // the b of bad, would be read as part of the number.
    sink.preload(QUrl::fromLocalFile(writeTemp(dir, "2024-03-02 09:05:03.007 [I] [app] \xff\xfe bad\n")), 5);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(messages(sink.entries()), QStringList{"live"});
}

// Entries are joined by one line feed with none at the end, and a line feed inside a message is
// passed through unchanged.
void MemoryLogTest::text()
{
    QCOMPARE(MemoryLogSink::text({}), QString());
    const QList<LogEntry> two{entry(QStringLiteral("a")), entry(QStringLiteral("b\nc"), LogLevel::Error)};
    QCOMPARE(MemoryLogSink::text(two), QStringLiteral("2024-03-02 09:05:03.007 [I] [app] a\n"
                                                      "2024-03-02 09:05:03.007 [E] [app] b\nc"));
}

int main(int argc, char *argv[])
{
    // Set before anything converts a local time, and tzset makes the C library take it up. A zone
    // away from UTC lets a mix-up of local time and UTC show, which a machine running on UTC would
    // hide.
    qputenv("TZ", "America/New_York");
    tzset();
    // The application object must exist before the tests run: they send posted events and compare
    // against its thread.
    QCoreApplication app(argc, argv);
    MemoryLogTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_memorylog.moc"
