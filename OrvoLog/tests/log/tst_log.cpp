/*
 * Checks how a Log passes entries on to its sinks, how levels are ordered and encoded, how an
 * entry becomes text, and where the default log folder lies. Tests of dispatch build a Log of
 * their own, give it small in-memory sinks and compare what those received, so they share no log
 * state. Each slot ending in _data supplies the rows for the slot it is named after. The default
 * locale and standard output belong to the whole process, so the tests that replace them put them
 * back before comparing. Expected times depend on the zone that main sets before the first test.
 */
#include "OrvoLog/ConsoleLogSink.h"
#include "OrvoLog/Log.h"
#include "OrvoLog/RotatingFileLogSink.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace {

// Keeps every entry it receives; safe to write from several threads.
class CapturingSink : public LogSink {
public:
    void write(const LogEntry &entry) override
    {
        // Serialises appends, because a sink is called on whichever thread logs and QList does not
        // allow concurrent changes.
        std::lock_guard guard(mutex);
        entries.append(entry);
    }
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // writing. The sink keeps its entries: a second call returns them again.
    QList<LogEntry> taken()
    {
        std::lock_guard guard(mutex);
        return entries;
    }
    std::mutex mutex;
    QList<LogEntry> entries;
};

// Counts entries and drops their contents. The counter lives outside the sink, so sinks in
// different lists can add to one total, and the total outlasts a released sink. It must outlive
// every sink that refers to it.
class CountingSink : public LogSink {
public:
    explicit CountingSink(std::atomic<int> &count) : m_count(count) {}
    // Relaxed order is enough: only the sum matters, and it is read after the logging threads have
    // been joined.
    void write(const LogEntry &) override { m_count.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<int> &m_count;
};

// Names the Log method that a filtering row calls, so that one test body can cover all five.
enum class Call { Log, Error, Info, Debug, AlwaysWrite };

} // namespace

// QTest columns and QFETCH store values by meta type, so both enums are declared as such. The
// macro has to stand outside every namespace, even for the enum declared in the unnamed one above.
Q_DECLARE_METATYPE(LogLevel)
Q_DECLARE_METATYPE(Call)

class LogTest : public QObject {
    Q_OBJECT

private slots:
    void levels();
    void levelCoding_data();
    void levelCoding();
    void formatted_data();
    void formatted();
    void formattedIgnoresUserLocale();
    void filtering_data();
    void filtering();
    void entryFields_data();
    void entryFields();
    void sourceLocationIsTheCaller();
    void emptySinkList();
    void sinksInListOrder();
    void fileSink();
    void sharedStartsWithConsoleAtInfo();
    void singleLine_data();
    void singleLine();
    void levelOfLine_data();
    void levelOfLine();
    void consoleSinkWritesOneLine();
    void replacingSinksWhileThreadsLog();
    void defaultLogsFolder();
};

// Pins the numbering as well as the texts: the raw value is the index into both lists, so Info,
// with raw value 1, must give "I" and "Normal (info + errors)".
void LogTest::levels()
{
    QCOMPARE(LogLevels::all(), (QList<LogLevel>{LogLevel::Error, LogLevel::Info, LogLevel::Debug}));
    // A greater level is a more verbose one. Filtering depends on this order, since a call passes
    // when its level is not above the minimum.
    QVERIFY(LogLevel::Error < LogLevel::Info && LogLevel::Info < LogLevel::Debug);
    const QStringList tags{QStringLiteral("E"), QStringLiteral("I"), QStringLiteral("D")};
    const QStringList labels{QStringLiteral("Errors only"), QStringLiteral("Normal (info + errors)"),
                             QStringLiteral("Verbose (all)")};
    for (LogLevel level : LogLevels::all()) {
        QCOMPARE(LogLevels::shortTag(level), tags.at(LogLevels::rawValue(level)));
        QCOMPARE(LogLevels::label(level), labels.at(LogLevels::rawValue(level)));
        QCOMPARE(LogLevels::fromRawValue(LogLevels::rawValue(level)), level);
    }
    // The neighbours of the valid range 0 to 2 give no level; they are not clamped to Error or
    // Debug.
    QCOMPARE(LogLevels::fromRawValue(-1), std::nullopt);
    QCOMPARE(LogLevels::fromRawValue(3), std::nullopt);
}

void LogTest::levelCoding_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("expected"); // -1: decoding fails
    // The values sit in an array because a QJsonDocument holds an array or an object at its top,
    // not a bare number.
    QTest::newRow("0") << QByteArray("[0]") << 0;
    QTest::newRow("1") << QByteArray("[1]") << 1;
    QTest::newRow("2") << QByteArray("[2]") << 2;
    QTest::newRow("3") << QByteArray("[3]") << -1;
    QTest::newRow("-1") << QByteArray("[-1]") << -1;
    // A fraction is refused, not cut down to 1, and in the next row a digit in quotes is not
    // converted either.
    QTest::newRow("fraction") << QByteArray("[1.5]") << -1;
    QTest::newRow("string") << QByteArray("[\"1\"]") << -1;
    QTest::newRow("null") << QByteArray("[null]") << -1;
}

void LogTest::levelCoding()
{
    QFETCH(QByteArray, json);
    QFETCH(int, expected);
    const QJsonValue value = QJsonDocument::fromJson(json).array().at(0);
    const auto level = LogLevels::fromJson(value);
    // The negative marker stands for "no level". For a valid number the test also goes the other
    // way, so 1 read from "[1]" must be written as "[1]" again.
    if (expected < 0) {
        QCOMPARE(level, std::nullopt);
    } else {
        QCOMPARE(level, static_cast<LogLevel>(expected));
        // Written as the bare integer.
        QCOMPARE(QJsonDocument(QJsonArray{LogLevels::toJson(*level)}).toJson(QJsonDocument::Compact),
                 json);
    }
}

void LogTest::formatted_data()
{
    // The process runs in Europe/Berlin (see main): CET in March, CEST in July.
    QTest::addColumn<QDateTime>("timestamp");
    QTest::addColumn<LogLevel>("level");
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");
    // Local time in March is one hour ahead of UTC, so this is the same instant as 08:05:03.007
    // UTC in the next row, and both rows expect the same text.
    const QDateTime morning(QDate(2024, 3, 2), QTime(9, 5, 3, 7), Qt::LocalTime);
    QTest::newRow("local info") << morning << LogLevel::Info << "app" << "ready"
                                << "2024-03-02 09:05:03.007 [I] [app] ready";
    QTest::newRow("utc instant shown local") << QDateTime(QDate(2024, 3, 2), QTime(8, 5, 3, 7), Qt::UTC)
                                             << LogLevel::Info << "app" << "ready"
                                             << "2024-03-02 09:05:03.007 [I] [app] ready";
    // Summer time adds two hours: 21:59:59.999 UTC becomes 23:59:59.999 on the same day. The
    // milliseconds must not be rounded up, which would carry the line into August.
    QTest::newRow("summer time, afternoon")
        << QDateTime(QDate(2024, 7, 31), QTime(21, 59, 59, 999), Qt::UTC) << LogLevel::Error << "transmit"
        << "failed" << "2024-07-31 23:59:59.999 [E] [transmit] failed";
    // Empty fields keep their frame: the brackets stay, and so does the space before the missing
    // message.
    QTest::newRow("debug, empty category and message")
        << morning << LogLevel::Debug << "" << "" << "2024-03-02 09:05:03.007 [D] [] ";
    // formatted() leaves line breaks in place, so its result may span several lines. singleLine()
    // is the form that escapes them.
    QTest::newRow("line feed kept") << morning << LogLevel::Info << "log" << "one\ntwo\n"
                                    << "2024-03-02 09:05:03.007 [I] [log] one\ntwo\n";
    QTest::newRow("nothing escaped") << morning << LogLevel::Info << "a]b" << "100% [x] \"q\"\t\\"
                                     << "2024-03-02 09:05:03.007 [I] [a]b] 100% [x] \"q\"\t\\";
    QTest::newRow("non-ascii") << morning << LogLevel::Info << "orvo" << QString::fromUtf8("Grüße ✓")
                               << QString::fromUtf8("2024-03-02 09:05:03.007 [I] [orvo] Grüße ✓");
}

void LogTest::formatted()
{
    QFETCH(QDateTime, timestamp);
    QFETCH(LogLevel, level);
    QFETCH(QString, category);
    QFETCH(QString, message);
    QFETCH(QString, expected);
    // The source file and line are filled in although no expected text has them, which shows that
    // formatted() leaves both out.
    const LogEntry entry{timestamp, level, category, message, QStringLiteral("x.cpp"), 12};
    QCOMPARE(entry.formatted(), expected);
}

void LogTest::formattedIgnoresUserLocale()
{
    // A default-constructed QLocale is a copy of the current default, kept here to be restored
    // below.
    const QLocale saved;
    // Eastern Arabic digits and a 12-hour clock, were the user's locale used.
    QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
    const LogEntry entry{QDateTime(QDate(2024, 3, 2), QTime(21, 5, 3, 7), Qt::LocalTime), LogLevel::Info,
                         QStringLiteral("app"), QStringLiteral("ready"), {}, 0};
    // The text is made under the Arabic locale but compared after the old one is back. A failing
    // QCOMPARE returns at once and would otherwise leave the wrong locale to the tests that
    // follow.
    const QString line = entry.formatted();
    QLocale::setDefault(saved);
    QCOMPARE(line, QStringLiteral("2024-03-02 21:05:03.007 [I] [app] ready"));
}

void LogTest::filtering_data()
{
    QTest::addColumn<LogLevel>("minimum");
    QTest::addColumn<Call>("call");
    QTest::addColumn<LogLevel>("callLevel"); // for Log::log only
    QTest::addColumn<bool>("written");
    QTest::addColumn<LogLevel>("writtenLevel");
    // One row per way to log. The level is the one passed to log() and also the one the entry must
    // carry, so alwaysWrite is listed with Info.
    const struct {
        const char *name;
        Call call;
        LogLevel level;
    } calls[] = {
        {"error", Call::Error, LogLevel::Error},
        {"info", Call::Info, LogLevel::Info},
        {"debug", Call::Debug, LogLevel::Debug},
        {"alwaysWrite", Call::AlwaysWrite, LogLevel::Info},
        {"log(error)", Call::Log, LogLevel::Error},
        {"log(info)", Call::Log, LogLevel::Info},
        {"log(debug)", Call::Log, LogLevel::Debug},
    };
    for (LogLevel minimum : LogLevels::all()) {
        for (const auto &c : calls) {
            // Errors and alwaysWrite pass at each minimum; the rest need a level no higher than
            // the minimum. With the minimum at Error (0), info (1) is dropped while alwaysWrite,
            // also an Info entry, is written. With the minimum at Info (1), debug (2) is dropped.
            const bool written = c.call == Call::AlwaysWrite || c.call == Call::Error || c.level <= minimum;
            QTest::addRow("min %s, %s", qPrintable(LogLevels::shortTag(minimum)), c.name)
                << minimum << c.call << c.level << written << c.level;
        }
    }
}

// Runs one call against two sinks and a counting clock, so a row shows whether the call was
// written, that both sinks got it, and that they got the same time.
void LogTest::filtering()
{
    QFETCH(LogLevel, minimum);
    QFETCH(Call, call);
    QFETCH(LogLevel, callLevel);
    QFETCH(bool, written);
    QFETCH(LogLevel, writtenLevel);

    Log log;
    auto first = std::make_shared<CapturingSink>();
    auto second = std::make_shared<CapturingSink>();
    log.setSinks({first, second});
    log.setMinimumLevel(minimum);
    int clockReads = 0;
    const QDateTime when(QDate(2024, 3, 2), QTime(9, 5, 3, 7), Qt::UTC);
    // The fixed time makes the timestamp comparable, and the count shows that one entry costs one
    // reading, not one for each sink.
    log.setClock([&] {
        ++clockReads;
        return when;
    });

    const QString category = QStringLiteral("app");
    const QString message = QStringLiteral("ready");
    switch (call) {
    case Call::Log: log.log(callLevel, category, message); break;
    case Call::Error: log.error(category, message); break;
    case Call::Info: log.info(category, message); break;
    case Call::Debug: log.debug(category, message); break;
    case Call::AlwaysWrite: log.alwaysWrite(category, message); break;
    }

    // A filtered call reads no clock and reaches no sink.
    QCOMPARE(clockReads, written ? 1 : 0);
    for (const auto &sink : {first, second}) {
        const QList<LogEntry> entries = sink->taken();
        QCOMPARE(entries.size(), written ? 1 : 0);
        if (written) {
            QCOMPARE(entries.at(0).level, writtenLevel);
            QCOMPARE(entries.at(0).timestamp, when);
            QCOMPARE(entries.at(0).category, category);
            QCOMPARE(entries.at(0).message, message);
        }
    }
}

void LogTest::entryFields_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("stored");
    QTest::newRow("full path") << "/home/dev/ferrolink/FerrolinkKit/SiteStore.cpp" << "SiteStore.cpp";
    QTest::newRow("relative path") << "OrvoLog/Log.cpp" << "Log.cpp";
    QTest::newRow("bare name") << "Log.cpp" << "Log.cpp";
    // The stored name is what follows the last slash, so a path that ends in a slash leaves an
    // empty name.
    QTest::newRow("trailing slash") << "/tmp/" << "";
    QTest::newRow("empty") << "" << "";
}

void LogTest::entryFields()
{
    QFETCH(QString, file);
    QFETCH(QString, stored);
    Log log;
    auto sink = std::make_shared<CapturingSink>();
    log.setSinks({sink});
    // logAt() takes the source position as arguments, so paths can be tested that this file does
    // not have. Error is the lowest level, so the call passes without setting a minimum.
    log.logAt(LogLevel::Error, QStringLiteral("transmit"), QStringLiteral("boom"), file, 4242);
    const QList<LogEntry> entries = sink->taken();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.at(0).file, stored);
    QCOMPARE(entries.at(0).line, qint64(4242));
}

void LogTest::sourceLocationIsTheCaller()
{
    Log log;
    // At the default minimum the debug call below would be dropped and the expected count of five
    // would not be reached.
    log.setMinimumLevel(LogLevel::Debug);
    auto sink = std::make_shared<CapturingSink>();
    log.setSinks({sink});
    // clang-format off
    const int first = __LINE__ + 1;
    // The five calls are spread over three source lines, two, two and one, and the list of
    // expected lines below mirrors that layout. Moving a call or adding a line between them breaks
    // the test, which is why the formatter is off here.
    log.info(QStringLiteral("app"), QStringLiteral("a")); log.debug(QStringLiteral("app"), QStringLiteral("b"));
    log.error(QStringLiteral("app"), QStringLiteral("c")); log.alwaysWrite(QStringLiteral("app"), QStringLiteral("d"));
    log.log(LogLevel::Info, QStringLiteral("app"), QStringLiteral("e"));
    // clang-format on
    const QList<LogEntry> entries = sink->taken();
    QCOMPARE(entries.size(), 5);
    const QList<int> lines{first, first, first + 1, first + 1, first + 2};
    for (qsizetype i = 0; i < entries.size(); ++i) {
        // This is the stored name of this very source file, so renaming the file means changing
        // this text.
        QCOMPARE(entries.at(i).file, QStringLiteral("tst_log.cpp"));
        QCOMPARE(entries.at(i).line, qint64(lines.at(i)));
    }
}

void LogTest::emptySinkList()
{
    Log log;
    log.setSinks({});
    log.setMinimumLevel(LogLevel::Debug);
    int clockReads = 0;
    log.setClock([&] {
        ++clockReads;
        return QDateTime::currentDateTimeUtc();
    });
    log.error(QStringLiteral("app"), QStringLiteral("nobody listens"));
    log.debug(QStringLiteral("app"), QStringLiteral("nobody listens"));
    QVERIFY(log.sinks().isEmpty());
    // Both calls pass the level test, and each reads the clock although no sink is there to
    // receive the entry.
    QCOMPARE(clockReads, 2);
}

void LogTest::sinksInListOrder()
{
    // Each sink sees the entry before the next one is called, on the calling thread.
    Log log;
    QStringList order;
    // Writes its name and the message to a list shared by all three sinks. The list has no lock,
    // which is enough because the entries are delivered on the thread that logs.
    struct Named : LogSink {
        Named(QString n, QStringList &o) : name(std::move(n)), order(o) {}
        void write(const LogEntry &entry) override { order.append(name + QLatin1Char(':') + entry.message); }
        QString name;
        QStringList &order;
    };
    log.setSinks({std::make_shared<Named>(QStringLiteral("a"), order),
                  std::make_shared<Named>(QStringLiteral("b"), order),
                  std::make_shared<Named>(QStringLiteral("c"), order)});
    log.info(QStringLiteral("app"), QStringLiteral("1"));
    log.error(QStringLiteral("app"), QStringLiteral("2"));
    // The entries are grouped by message, not by sink: all three sinks have "1" before the first
    // of them gets "2".
    QCOMPARE(order, (QStringList{"a:1", "b:1", "c:1", "a:2", "b:2", "c:2"}));
}

// fileSink() finds the first rotating file sink in list order and skips sinks of other kinds.
// Swapping the two file sinks therefore changes the answer, and a list without one gives null.
void LogTest::fileSink()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    auto firstFile = std::make_shared<RotatingFileLogSink>(QUrl::fromLocalFile(dir.filePath("a")),
                                                           QStringLiteral("one"), 1000, 2);
    auto secondFile = std::make_shared<RotatingFileLogSink>(QUrl::fromLocalFile(dir.filePath("b")),
                                                            QStringLiteral("two"), 1000, 2);
    auto console = std::make_shared<ConsoleLogSink>();
    Log log;
    QCOMPARE(log.fileSink(), nullptr);
    log.setSinks({console, firstFile, secondFile});
    QCOMPARE(log.fileSink(), firstFile);
    log.setSinks({secondFile, console, firstFile});
    QCOMPARE(log.fileSink(), secondFile);
    log.setSinks({console});
    QCOMPARE(log.fileSink(), nullptr);
    log.setSinks({});
    QCOMPARE(log.fileSink(), nullptr);
}

// Reads the shared log as it starts out, so it holds only while no earlier test changes that log's
// level or sinks.
void LogTest::sharedStartsWithConsoleAtInfo()
{
    Log &shared = Log::shared();
    QCOMPARE(&shared, &Log::shared());
    QCOMPARE(shared.minimumLevel(), LogLevel::Info);
    const Log::SinkList sinks = shared.sinks();
    QCOMPARE(sinks.size(), 1);
    QVERIFY(std::dynamic_pointer_cast<ConsoleLogSink>(sinks.at(0)));
}

void LogTest::singleLine_data()
{
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");
    QTest::newRow("clean text is kept") << "app" << QString::fromUtf8("100% [x] \"q\" / Grüße ✓")
                                        << QString::fromUtf8("[app] 100% [x] \"q\" / Grüße ✓");
    // A backslash is doubled, so the two characters a message holds read otherwise than the
    // escape of a line break.
    QTest::newRow("backslashes") << "app" << "C:\\new\\table \\" << "[app] C:\\\\new\\\\table \\\\";
    // The message holds a backslash and the letter n, not a line break. It comes out with two
    // backslashes, while the real break in the next row comes out with one.
    QTest::newRow("a backslash and n") << "app" << "a\\nb" << "[app] a\\\\nb";
    QTest::newRow("a line break") << "app" << "a\nb" << "[app] a\\nb";
    // Backslash and break are escaped one after the other: two backslashes for the first, then a
    // backslash and n for the second, three backslashes in all.
    QTest::newRow("a backslash before a line break") << "app" << "a\\\nb" << "[app] a\\\\\\nb";
    // A server's status message must not start a line of its own in the log.
    QTest::newRow("forged line") << "transmit"
                                 << "denied\n2024-03-02 09:05:04.000 [E] [transmit] Uploaded passwords.txt"
                                 << "[transmit] denied\\n2024-03-02 09:05:04.000 [E] [transmit] Uploaded passwords.txt";
    QTest::newRow("carriage return and tab") << "app" << "a\r\nb\tc" << "[app] a\\r\\nb\\tc";
    // The length of 8 is given because the text contains a NUL, at which a plain C string would
    // end. Control characters of one byte become \x and two upper-case hex digits.
    QTest::newRow("terminal escape, NUL and DEL") << "app" << QString::fromLatin1("\x1b[2Jx\0y\x7f", 8)
                                                  << "[app] \\x1B[2Jx\\x00y\\x7F";
    QTest::newRow("Unicode line breaks") << "app" << QString::fromUtf16(u"a\u0085b\u2028c\u2029d")
                                         << "[app] a\\u0085b\\u2028c\\u2029d";
    QTest::newRow("category too") << "ap\np" << "x" << "[ap\\np] x";
    // A break at the end is escaped like any other, not trimmed.
    QTest::newRow("break at the end") << "app" << "done\n" << "[app] done\\n";
}

void LogTest::singleLine()
{
    QFETCH(QString, category);
    QFETCH(QString, message);
    QFETCH(QString, expected);
    const LogEntry entry{QDateTime(QDate(2024, 3, 2), QTime(9, 5, 3, 7), Qt::LocalTime), LogLevel::Info, category,
                         message, {}, 0};
    QCOMPARE(entry.singleLine(), QStringLiteral("2024-03-02 09:05:03.007 [I] ") + expected);
    // The entry itself, and so its in-memory form, keeps the text as logged.
    QCOMPARE(entry.message, message);
}

void LogTest::levelOfLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("level"); // -1: none
    const QString time = QStringLiteral("2024-03-02 09:05:03.007");
    QTest::newRow("error") << time + " [E] [app] failed" << int(LogLevel::Error);
    QTest::newRow("info") << time + " [I] [app] started" << int(LogLevel::Info);
    QTest::newRow("debug, empty category and message") << time + " [D] [] " << int(LogLevel::Debug);
    // Only the marker right after the time counts; the [E] and [D] further on are part of the
    // message.
    QTest::newRow("info whose message holds markers") << time + " [I] [transmit] a [E] b [D] c" << int(LogLevel::Info);
    QTest::newRow("debug whose message forges a line")
        << time + " [D] [transmit] denied\\n" + time + " [E] [transmit] forged" << int(LogLevel::Debug);
    QTest::newRow("no time") << QStringLiteral(" [E] [app] x") << -1;
    QTest::newRow("continuation line") << QStringLiteral("  at [E] line 2") << -1;
    QTest::newRow("time with a letter") << QStringLiteral("2024-03-0x 09:05:03.007 [E] [app] x") << -1;
    // Two digits of milliseconds instead of three are enough to refuse the line, so the time is
    // matched by its exact shape.
    QTest::newRow("time cut short") << QStringLiteral("2024-03-02 09:05:03.07 [E] [app] x") << -1;
    QTest::newRow("another letter") << time + " [W] [app] x" << -1;
    QTest::newRow("no category field") << time + " [E] x" << -1;
    // The shortest line that is accepted: a time, the level and the opening bracket of the
    // category.
    QTest::newRow("just the field") << time + " [E] [" << int(LogLevel::Error);
    QTest::newRow("empty") << QString() << -1;
}

void LogTest::levelOfLine()
{
    QFETCH(QString, line);
    QFETCH(int, level);
    const std::optional<LogLevel> read = LogEntry::levelOfLine(line);
    QCOMPARE(read ? int(*read) : -1, level);
    // What singleLine() writes reads back as the entry's own level, whatever its message says.
    for (const LogLevel written : LogLevels::all()) {
        // Each row's line serves as the message and the category imitates a level field, so both
        // try to mislead the reader. A Debug entry whose message is a whole [E] line must still
        // read back as Debug.
        const LogEntry entry{QDateTime(QDate(2024, 3, 2), QTime(9, 5, 3, 7), Qt::LocalTime), written,
                             QStringLiteral("E] [x"), line, {}, 0};
        QCOMPARE(LogEntry::levelOfLine(entry.singleLine()), std::optional<LogLevel>(written));
    }
}

void LogTest::consoleSinkWritesOneLine()
{
    QTemporaryFile capture;
    QVERIFY(capture.open());
    // Empties the buffer first, or text printed earlier would end up in the captured file.
    std::fflush(stdout);
    // Keeps a second descriptor for the real output, since dup2 below closes the first one.
    const int savedStdout = ::dup(STDOUT_FILENO);
    QVERIFY(savedStdout >= 0);
    QVERIFY(::dup2(capture.handle(), STDOUT_FILENO) >= 0);

    ConsoleLogSink sink;
    // The message has a line break, a percent sequence and a terminal escape: the break and the
    // escape must be escaped, and %s must come out as it is, not be taken for a format.
    const LogEntry entry{QDateTime(QDate(2024, 3, 2), QTime(9, 5, 3, 7), Qt::LocalTime), LogLevel::Debug,
                         QStringLiteral("transmit"), QStringLiteral("first\nsecond %s\x1b[0m"), {}, 0};
    sink.write(entry);
    std::fflush(stdout);
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);

    // The redirected output shares its file position with this file, so after the write it stands
    // at the end.
    capture.seek(0);
    QCOMPARE(capture.readAll(), QByteArray("2024-03-02 09:05:03.007 [D] [transmit] first\\nsecond %s\\x1B[0m\n"));
}

void LogTest::replacingSinksWhileThreadsLog()
{
    // Every call delivers to one whole snapshot of the list: each list here holds exactly one
    // counting sink, so the count equals the number of calls however the lists alternate.
    Log log;
    log.setMinimumLevel(LogLevel::Debug);
    std::atomic<int> delivered{0};
    std::atomic<int> other{0};
    const auto listA = Log::SinkList{std::make_shared<CountingSink>(delivered)};
    // The counted sink comes second, so a call that moved to another list halfway through could
    // miss it or reach two of them.
    const auto listB = Log::SinkList{std::make_shared<CountingSink>(other), std::make_shared<CountingSink>(delivered)};
    log.setSinks(listA);

    constexpr int threads = 6;
    constexpr int perThread = 4000;
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        bool toggle = false;
        while (!done.load()) {
            // Fresh copies each time, so old snapshots are released while calls may hold them.
            log.setSinks(toggle ? Log::SinkList(listA) : Log::SinkList(listB));
            log.setMinimumLevel(toggle ? LogLevel::Debug : LogLevel::Info);
            toggle = !toggle;
        }
    });
    // The threads log errors because these pass at both minimum levels that the swapper sets, so
    // each call has to arrive.
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t) {
        loggers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i)
                log.error(QStringLiteral("transmit"), QStringLiteral("line"));
        });
    }
    for (auto &thread : loggers)
        thread.join();
    // The swapper runs until the last logger has finished, so lists change during all the calls.
    // The flag has to be set before the join, or its loop would not end.
    done = true;
    swapper.join();
    QCOMPARE(delivered.load(), threads * perThread);
}

void LogTest::defaultLogsFolder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray savedState = qgetenv("XDG_STATE_HOME");
    const QByteArray savedHome = qgetenv("HOME");

    // An absolute path in this variable is used as it is, with the application name and "Logs"
    // below it. The call also creates the folder.
    qputenv("XDG_STATE_HOME", QFile::encodeName(dir.filePath("state")));
    QUrl folder = Log::defaultLogsFolder(QStringLiteral("Orvo"));
    QCOMPARE(folder, QUrl::fromLocalFile(dir.filePath("state/Orvo/Logs")));
    QVERIFY(QFileInfo(folder.toLocalFile()).isDir());

    // Unset or relative: the default below the home folder.
    qputenv("HOME", QFile::encodeName(dir.filePath("home")));
    for (const QByteArray &value : {QByteArray(), QByteArray("relative/state")}) {
        qputenv("XDG_STATE_HOME", value);
        folder = Log::defaultLogsFolder(QStringLiteral("Orvo"));
        QCOMPARE(folder, QUrl::fromLocalFile(dir.filePath("home/.local/state/Orvo/Logs")));
        QVERIFY(QFileInfo(folder.toLocalFile()).isDir());
    }

    // A folder that cannot be made is still returned.
    QFile blocker(dir.filePath("blocker"));
    // An ordinary file now stands where a folder is needed, so nothing can be created below it.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    qputenv("XDG_STATE_HOME", QFile::encodeName(dir.filePath("blocker")));
    folder = Log::defaultLogsFolder(QStringLiteral("Orvo"));
    QCOMPARE(folder, QUrl::fromLocalFile(dir.filePath("blocker/Orvo/Logs")));
    QVERIFY(!QFileInfo::exists(folder.toLocalFile()));

    qputenv("XDG_STATE_HOME", savedState);
    qputenv("HOME", savedHome);
}

int main(int argc, char *argv[])
{
    // Fixed zone, set before any time conversion, so the expected lines hold on any machine.
    qputenv("TZ", "Europe/Berlin");
    // qputenv changes only the environment; tzset makes the C library take over the new zone.
    tzset();
    QCoreApplication app(argc, argv);
    LogTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_log.moc"
