/*
 * Checks which fields OSLogSink hands to the systemd journal and how it behaves when the journal
 * is absent. Most tests give the sink a function in place of the real send call, so that each
 * record can be inspected or refused in the process. The path under test runs from an entry,
 * through a logger stored per category, to an array of NAME=value fields passed to that function.
 * The last test writes to the real journal and reads the record back, and it is skipped where that
 * is not possible.
 */
#include "OrvoLog/Log.h"
#include "OrvoLog/OSLogSink.h"
#include "TestSupport/TestSupport.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>

#include <barrier>
#include <cerrno>
#include <mutex>
#include <thread>

#include <sys/uio.h>

namespace {

// Passed to the sink as its subsystem and expected back as the value of SYSLOG_IDENTIFIER.
const QString subsystem = QStringLiteral("com.halvane.Ferrolink");

// Stands in for the journal: keeps every record's fields as they would be sent.
struct Recorder {
    // Guards records, because the sender is called from several threads at once in
    // firstUseFromManyThreads.
    std::mutex mutex;
    QList<QList<QByteArray>> records;

    // The returned function keeps a pointer to this recorder, so the recorder must outlive every
    // sink that uses it. The tests declare it before the sink for that reason.
    OSLogSink::Sender sender()
    {
        return [this](const struct iovec *fields, int count) {
            QList<QByteArray> record;
            // Each field is copied by its length: an iovec merely points at memory, which need not
            // be valid after the call and has no terminating zero.
            for (int i = 0; i < count; ++i)
                record.append(QByteArray(static_cast<const char *>(fields[i].iov_base),
                                         static_cast<qsizetype>(fields[i].iov_len)));
            // The record is built before the lock is taken, so threads wait for each other only
            // while appending.
            std::lock_guard guard(mutex);
            records.append(record);
            // Zero means success, as with sd_journal_sendv.
            return 0;
        };
    }
};

} // namespace

// Lets LogLevel be used as a column type in fields_data.
Q_DECLARE_METATYPE(LogLevel)

class OSLogTest : public QObject {
    Q_OBJECT

private slots:
    void fields_data();
    void fields();
    void oneLoggerPerCategory();
    void firstUseFromManyThreads();
    void noJournalFailsSilently();
    void readBackFromJournal();
};

// The priorities are the syslog numbers: 3 for an error, 6 for information and 7 for debug.
void OSLogTest::fields_data()
{
    QTest::addColumn<LogLevel>("level");
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("priority");
    QTest::newRow("error") << LogLevel::Error << "transmit" << "upload failed" << QByteArray("3");
    QTest::newRow("info") << LogLevel::Info << "app" << "ready" << QByteArray("6");
    QTest::newRow("debug") << LogLevel::Debug << "discovery" << "probe" << QByteArray("7");
    // Percent sequences must arrive unchanged, which would fail if the message were ever used as a
    // format string.
    QTest::newRow("percent signs are text") << LogLevel::Info << "app" << "100% %s %n %d%%" << QByteArray("6");
    // A field carries its length, so a line feed stays within the message and does not begin
    // another field.
    QTest::newRow("line feed") << LogLevel::Info << "app" << "one\ntwo" << QByteArray("6");
    QTest::newRow("empty category") << LogLevel::Info << "" << "no category" << QByteArray("6");
    QTest::newRow("non-ascii") << LogLevel::Info << QString::fromUtf8("ünï") << QString::fromUtf8("✓ done")
                               << QByteArray("6");
}

void OSLogTest::fields()
{
    QFETCH(LogLevel, level);
    QFETCH(QString, category);
    QFETCH(QString, message);
    QFETCH(QByteArray, priority);
    Recorder journal;
    OSLogSink sink(subsystem, journal.sender());
    const LogEntry entry{QDateTime::currentDateTimeUtc(), level, category, message, QStringLiteral("SiteStore.cpp"), 321};
    sink.write(entry);
    // Checked before at(0) is used, which needs a record to exist. The comparison after it covers
    // the number of fields, their order and their exact bytes.
    QCOMPARE(journal.records.size(), 1);
    // Only the message, its level, where it came from and the two names: no time, no level letter.
    QCOMPARE(journal.records.at(0), (QList<QByteArray>{
                                        "MESSAGE=" + message.toUtf8(),
                                        "PRIORITY=" + priority,
                                        "SYSLOG_IDENTIFIER=com.halvane.Ferrolink",
                                        "ORVO_CATEGORY=" + category.toUtf8(),
                                        "CODE_FILE=SiteStore.cpp",
                                        "CODE_LINE=321",
                                    }));
}

// Compares addresses, not contents: logger() must return the same stored object each time, and
// that object must stay in place while other categories are added. The empty category is a
// category like any other.
void OSLogTest::oneLoggerPerCategory()
{
    Recorder journal;
    OSLogSink sink(subsystem, journal.sender());
    const OSLogSink::Logger *app = &sink.logger(QStringLiteral("app"));
    const OSLogSink::Logger *empty = &sink.logger(QString());
    QCOMPARE(&sink.logger(QStringLiteral("app")), app);
    QCOMPARE(&sink.logger(QString()), empty);
    QVERIFY(&sink.logger(QStringLiteral("transmit")) != app);
    QVERIFY(empty != app);
    QCOMPARE(app->identifierField, QByteArray("SYSLOG_IDENTIFIER=com.halvane.Ferrolink"));
    QCOMPARE(app->categoryField, QByteArray("ORVO_CATEGORY=app"));
    QCOMPARE(empty->categoryField, QByteArray("ORVO_CATEGORY="));
    // Writing uses the same cached logger.
    Log log;
    // A second sink that shares the recorder. The count of 1 afterwards also shows that the
    // logger() calls above sent nothing.
    log.setSinks({std::make_shared<OSLogSink>(subsystem, journal.sender())});
    log.info(QStringLiteral("app"), QStringLiteral("x"));
    QCOMPARE(journal.records.size(), 1);
}

void OSLogTest::firstUseFromManyThreads()
{
    // Many threads meet a new category at the same moment: all get the one stored logger.
    constexpr int threads = 8;
    // A category is new to a sink only once, so each round makes a fresh sink. Repeating it 20
    // times gives the threads more chances to collide.
    for (int round = 0; round < 20; ++round) {
        Recorder journal;
        OSLogSink sink(subsystem, journal.sender());
        // Holds the threads back until all 8 have arrived, so that their first lookups fall as
        // close together as possible.
        std::barrier start(threads);
        // Each thread writes its own element and the vector is not resized, so no lock is needed.
        std::vector<const OSLogSink::Logger *> seen(threads, nullptr);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                start.arrive_and_wait();
                seen[t] = &sink.logger(QStringLiteral("fresh"));
                sink.write(LogEntry{QDateTime::currentDateTimeUtc(), LogLevel::Info, QStringLiteral("fresh"),
                                    QStringLiteral("hello"), {}, 0});
            });
        }
        // Joined before any comparison: a failing QCOMPARE returns from the test, and destroying a
        // thread that is still joinable ends the program.
        for (auto &worker : workers)
            worker.join();
        for (int t = 1; t < threads; ++t)
            QCOMPARE(seen[t], seen[0]);
        QCOMPARE(&sink.logger(QStringLiteral("fresh")), seen[0]);
        QCOMPARE(journal.records.size(), threads);
    }
}

void OSLogTest::noJournalFailsSilently()
{
    // What sd_journal_sendv answers without a journal (containers): -errno. The sink tries every
    // record, reports nothing and leaves the other sinks working.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    int attempts = 0;
    // Counts the calls and refuses each one. An empty field array gets a different error code from
    // a normal one.
    auto failing = std::make_shared<OSLogSink>(subsystem, [&attempts](const struct iovec *, int count) {
        ++attempts;
        return count > 0 ? -ENOENT : -EINVAL;
    });
    struct Collecting : LogSink {
        QList<LogEntry> entries;
        void write(const LogEntry &entry) override { entries.append(entry); }
    };
    auto memory = std::make_shared<Collecting>();
    // The failing sink comes first, so the entries that reach memory show that its failure does
    // not stop the next one.
    Log::shared().setSinks({failing, memory});
    // Lets every level through; the counts below expect one record for each.
    Log::shared().setMinimumLevel(LogLevel::Debug);
    const QList<LogLevel> levels = LogLevels::all();
    for (LogLevel level : levels)
        QVERIFY_THROWS_NO_EXCEPTION(Log::shared().log(level, QStringLiteral("app"), QStringLiteral("100% %s")));
    // The shared log outlives this function, and the failing sink's sender refers to the local
    // attempts, so both sinks are taken out here.
    Log::shared().setSinks({});
    QCOMPARE(attempts, levels.size());
    QCOMPARE(memory->entries.size(), levels.size());
    for (qsizetype i = 0; i < levels.size(); ++i) {
        QCOMPARE(memory->entries.at(i).level, levels.at(i));
        QCOMPARE(memory->entries.at(i).message, QStringLiteral("100% %s"));
    }

    // The real journal call, wherever it goes, never fails its caller.
    OSLogSink real(subsystem);
    for (LogLevel level : levels)
        QVERIFY_THROWS_NO_EXCEPTION(real.write(LogEntry{QDateTime::currentDateTimeUtc(), level, QStringLiteral("app"),
                                                        QStringLiteral("100% %s"), QStringLiteral("x.cpp"), 1}));
}

// Covers what the recorder cannot: that the fields are accepted by the journal and stored under
// the expected names. A machine without a readable journal leads to a skip, not a failure.
void OSLogTest::readBackFromJournal()
{
    const QString journalctl = QStandardPaths::findExecutable(QStringLiteral("journalctl"));
    if (!QFileInfo::exists(QStringLiteral("/run/systemd/journal/socket")) || journalctl.isEmpty())
        QSKIP("no systemd journal on this machine");

    // A fresh UUID makes the category unique, so the query cannot find a record from an earlier
    // run.
    const QString category = QStringLiteral("test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString message = QStringLiteral("100% %s %d literal");
    OSLogSink sink(QStringLiteral("com.halvane.Ferrolink.tests"));
    sink.write(LogEntry{QDateTime::currentDateTimeUtc(), LogLevel::Error, category, message,
                        QStringLiteral("tst_oslog.cpp"), 7});

    QJsonObject record;
    // The journal writes asynchronously; ask until the record shows up or a generous bound passes.
    for (int attempt = 0; attempt < 50 && record.isEmpty(); ++attempt) {
        QProcess query;
        query.start(journalctl, {QStringLiteral("--no-pager"), QStringLiteral("-o"), QStringLiteral("json"),
                                 QStringLiteral("ORVO_CATEGORY=") + category});
        if (!query.waitForFinished(10000) || query.exitCode() != 0)
            QSKIP("journalctl cannot read the journal here");
        // The json output has one object per line. With no match yet, value(0) gives empty bytes,
        // parsing them gives an empty object, and the loop tries again.
        const QByteArray firstLine = query.readAllStandardOutput().split('\n').value(0);
        record = QJsonDocument::fromJson(firstLine).object();
        if (record.isEmpty())
            QThread::msleep(100);
    }
    if (record.isEmpty())
        QSKIP("the record did not become readable (journal not readable by this user?)");
    QCOMPARE(record.value(QStringLiteral("MESSAGE")).toString(), message);
    // Journal fields are text, so the priority and the line number come back as JSON strings and
    // are compared as such.
    QCOMPARE(record.value(QStringLiteral("PRIORITY")).toString(), QStringLiteral("3"));
    QCOMPARE(record.value(QStringLiteral("SYSLOG_IDENTIFIER")).toString(), QStringLiteral("com.halvane.Ferrolink.tests"));
    QCOMPARE(record.value(QStringLiteral("CODE_FILE")).toString(), QStringLiteral("tst_oslog.cpp"));
    QCOMPARE(record.value(QStringLiteral("CODE_LINE")).toString(), QStringLiteral("7"));
}

// Supplies a main with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(OSLogTest)
#include "tst_oslog.moc"
