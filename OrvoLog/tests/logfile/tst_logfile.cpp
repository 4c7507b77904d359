/*
 * Runs the rotating file sink on real files and compares the bytes and names it leaves behind.
 * write() only queues a line and the file work happens on another thread, so a test calls
 * waitForIdle() or clearAll() before it looks at the folder, except where it checks what happens
 * without waiting. Entries are built to an exact length in bytes, which makes it possible to say
 * in advance which line will rotate the file. The current file is orvo.log and the archives are
 * orvo-N.log, with 1 the newest. Tests that capture standard output or change the process umask
 * restore it afterwards.
 */
#include "OrvoLog/Log.h"
#include "OrvoLog/MemoryLogSink.h"
#include "OrvoLog/RotatingFileLogSink.h"
#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QScopeGuard>
#include <QTest>

#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The tests spell out file names such as "orvo-1.log" in full, so changing this value means
// changing those too.
const QString base = QStringLiteral("orvo");

// An entry whose line, with its line feed, is exactly `bytes` long.
LogEntry entryOfLength(qsizetype bytes, const QString &tag)
{
    // The time is shown in the local zone, but its width does not depend on the zone, so the
    // length comes out the same on any machine.
    LogEntry entry{QDateTime(QDate(2024, 3, 2), QTime(9, 5, 3, 7), Qt::UTC), LogLevel::Info,
                   QStringLiteral("app"), tag, {}, 0};
    // Counts UTF-8 bytes, as the size limit does, plus one for the line feed. With the tag "a"
    // this is 36, so a line of 60 gets 24 dots.
    const qsizetype frame = entry.formatted().toUtf8().size() + 1;
    // The tag has to fit: a shorter request would ask for a negative number of dots.
    Q_ASSERT(bytes >= frame);
    entry.message += QString(bytes - frame, QLatin1Char('.'));
    return entry;
}

// Gives the bytes expected in the file for an entry. It uses formatted(), so it matches only while
// the text has nothing that singleLine() would escape, which is true of the tags and dots used
// here.
QByteArray lineOf(const LogEntry &entry)
{
    return entry.formatted().toUtf8() + '\n';
}

// A missing file gives a marker text and not an empty array, so that a test expecting an empty
// file fails when there is none.
QByteArray contents(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

// A failed check here returns from this helper only: the test is marked as failed but its next
// statement still runs. The file is closed on return, so its data is in place before a sink opens
// it.
void writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(data), data.size());
}

// Hidden files and folders are listed too, so anything unexpected left in the folder shows up.
// Sorting by name puts "orvo-1.log" before "orvo.log", because a hyphen sorts before a dot.
QStringList namesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

// Keeps the order of the list, so that the order in which a sink reports its files can be
// compared.
QStringList fileNames(const QList<QUrl> &urls)
{
    QStringList names;
    for (const QUrl &url : urls)
        names.append(url.fileName());
    return names;
}

} // namespace

class LogFileTest : public QObject {
    Q_OBJECT

private slots:
    void baseNames_data();
    void baseNames();
    void defaultBaseNameFromApplication();
    void archiveIndex_data();
    void archiveIndex();
    void appendsAfterExistingFile();
    void sizeLimit_data();
    void sizeLimit();
    void rotationSequence_data();
    void rotationSequence();
    void listingAndClearing();
    void leftoverArchiveSurvivesRotation();
    void clearWaitsForQueuedLines();
    void concurrentWritersKeepLinesWhole();
    void writeFailureIsPrintedAndCounted();
    void withoutFolder();
    void droppingTheSinkDropsQueuedLines();
    void writerNeverWaitsForTheFile();
    void oneCallIsOneLine();
    void filesAreTheUsersAlone();
};

void LogFileTest::baseNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // Letters, digits, combining marks, hyphens and underscores stay and the rest is dropped, with
    // nothing put in its place. If nothing is left, the name is "app", as in the next two rows.
    QTest::newRow("spaces and dots") << "My App 2.0" << "MyApp20";
    QTest::newRow("only punctuation") << "...!? " << "app";
    QTest::newRow("empty") << "" << "app";
    QTest::newRow("kept as is") << "Ferrolink" << "Ferrolink";
    QTest::newRow("hyphen and underscore") << "orvo_log-2" << "orvo_log-2";
    QTest::newRow("accents") << QString::fromUtf8("Café Ünï") << QString::fromUtf8("CaféÜnï");
    QTest::newRow("combining mark") << QString::fromUtf8("e\u0301 x") << QString::fromUtf8("e\u0301x");
    QTest::newRow("other scripts") << QString::fromUtf8("日志 Журнал") << QString::fromUtf8("日志Журнал");
    // This letter takes two UTF-16 units, so it has to be judged as one code point; looked at
    // singly, neither half is a letter. The emoji in the next row also takes two units and is
    // dropped.
    QTest::newRow("letter outside the BMP") << QString::fromUtf8("a\U0001D400/b") << QString::fromUtf8("a\U0001D400b");
    QTest::newRow("emoji and slash") << QString::fromUtf8("log🚀/x") << "logx";
}

void LogFileTest::baseNames()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(RotatingFileLogSink::sanitizedBaseName(name), expected);
}

void LogFileTest::defaultBaseNameFromApplication()
{
    // The application name is shared by the whole process. It is put back before the sink is made,
    // so the second half of the test runs with the real name.
    const QString saved = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QStringLiteral("My App 2.0"));
    QCOMPARE(RotatingFileLogSink::defaultBaseName(), QStringLiteral("MyApp20"));
    QCoreApplication::setApplicationName(saved);

    // Without a base name the sink takes the default one.
    QTemporaryDir dir;
    RotatingFileLogSink sink(QUrl::fromLocalFile(dir.path()), std::nullopt, 1000, 2);
    QCOMPARE(sink.baseName(), RotatingFileLogSink::defaultBaseName());
    // Nothing has been written and nothing waited for: the current file must exist once the
    // constructor returns.
    QVERIFY(QFileInfo::exists(dir.filePath(sink.baseName() + QStringLiteral(".log"))));
}

void LogFileTest::archiveIndex_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("index"); // -2: not one of ours
    // The current file already uses -1, so rows for foreign names need another value.
    const qint64 none = -2;
    QTest::newRow("current") << "orvo.log" << qint64(-1);
    QTest::newRow("archive 1") << "orvo-1.log" << qint64(1);
    QTest::newRow("archive 12") << "orvo-12.log" << qint64(12);
    QTest::newRow("archive 0") << "orvo-0.log" << qint64(0);
    // The digits are read as a number, so this name and "orvo-7.log" have the same index.
    QTest::newRow("leading zero") << "orvo-007.log" << qint64(7);
    // Twenty digits do not fit into 64 bits. The name still belongs to the sink and gets the
    // largest index, so such a file is not mistaken for a foreign one.
    QTest::newRow("too many digits") << "orvo-99999999999999999999.log" << std::numeric_limits<qint64>::max();
    QTest::newRow("sibling application") << "orvo-other.log" << none;
    QTest::newRow("sibling's archive") << "orvo-other-1.log" << none;
    QTest::newRow("notes") << "orvo-old.log" << none;
    QTest::newRow("digits then text") << "orvo-12x.log" << none;
    // Only plain digits may follow the hyphen. Number parsing alone would let the plus sign
    // through.
    QTest::newRow("signed") << "orvo-+3.log" << none;
    QTest::newRow("negative") << "orvo--3.log" << none;
    QTest::newRow("nothing after hyphen") << "orvo-.log" << none;
    QTest::newRow("other extension") << "orvo-1.txt" << none;
    QTest::newRow("extension case") << "orvo.LOG" << none;
    QTest::newRow("double extension") << "orvo-1.log.gz" << none;
    QTest::newRow("longer stem") << "orvolog.log" << none;
    QTest::newRow("other base") << "ferro-1.log" << none;
    QTest::newRow("base only") << "orvo" << none;
    // Unicode counts this character as a digit, but only 0 to 9 are accepted in a file name.
    QTest::newRow("arabic-indic digit") << QString::fromUtf8("orvo-\u0661.log") << none;
}

void LogFileTest::archiveIndex()
{
    QFETCH(QString, name);
    QFETCH(qint64, index);
    const auto found = RotatingFileLogSink::archiveIndex(name, base);
    if (index == -2)
        QCOMPARE(found, std::nullopt);
    else
        QCOMPARE(found, index);
}

void LogFileTest::appendsAfterExistingFile()
{
    QTemporaryDir dir;
    const QByteArray earlier(1000, 'x');
    writeFile(dir.filePath("orvo.log"), earlier);
    const LogEntry entry = entryOfLength(60, QStringLiteral("a"));
    {
        // Counting starts at 1,000: one more line of 60 reaches the limit exactly, the next passes it.
        RotatingFileLogSink sink(QUrl::fromLocalFile(dir.path()), base, 1060, 3);
        sink.write(entry);
        sink.waitForIdle();
        QCOMPARE(contents(dir.filePath("orvo.log")), earlier + lineOf(entry));
        QVERIFY(!QFileInfo::exists(dir.filePath("orvo-1.log")));
        // This line would bring the file to 1,120 bytes against a limit of 1,060.
        sink.write(entry);
        sink.waitForIdle();
    }
    // The rotation comes before the write: the archive holds the old bytes and the first line, and
    // the line that did not fit opens the new file.
    QCOMPARE(contents(dir.filePath("orvo-1.log")), earlier + lineOf(entry));
    QCOMPARE(contents(dir.filePath("orvo.log")), lineOf(entry));
}

void LogFileTest::sizeLimit_data()
{
    QTest::addColumn<int>("existing");
    QTest::addColumn<int>("lineBytes");
    QTest::addColumn<int>("maxFileSize");
    QTest::addColumn<bool>("rotates");
    // 90 + 50 makes 140, which is still allowed; the next row makes 141 and rotates. The limit is
    // the largest size a file may reach.
    QTest::newRow("reaches the limit exactly") << 90 << 50 << 140 << false;
    QTest::newRow("one byte over") << 90 << 51 << 140 << true;
    // A line longer than the limit fits nowhere, yet it is neither cut nor dropped. The empty file
    // is rotated like any other, which leaves an empty archive.
    QTest::newRow("line longer than the limit, empty file") << 0 << 150 << 100 << true;
    QTest::newRow("line equal to the limit, empty file") << 0 << 100 << 100 << false;
}

void LogFileTest::sizeLimit()
{
    QFETCH(int, existing);
    QFETCH(int, lineBytes);
    QFETCH(int, maxFileSize);
    QFETCH(bool, rotates);
    QTemporaryDir dir;
    const QByteArray before(existing, 'x');
    writeFile(dir.filePath("orvo.log"), before);
    const LogEntry entry = entryOfLength(lineBytes, QStringLiteral("line"));
    RotatingFileLogSink sink(QUrl::fromLocalFile(dir.path()), base, maxFileSize, 5);
    sink.write(entry);
    sink.waitForIdle();
    if (rotates) {
        // The old file, empty or not, becomes "-1"; the line goes whole into the new file.
        QCOMPARE(contents(dir.filePath("orvo-1.log")), before);
        QCOMPARE(contents(dir.filePath("orvo.log")), lineOf(entry));
    } else {
        // Lists the whole folder, so an archive made without need would be noticed.
        QCOMPARE(namesIn(dir.path()), QStringList{"orvo.log"});
        QCOMPARE(contents(dir.filePath("orvo.log")), before + lineOf(entry));
    }
}

void LogFileTest::rotationSequence_data()
{
    // Every line fills a file, so each line after the first rotates. "mN" is the N-th line.
    QTest::addColumn<int>("maxFiles");
    QTest::addColumn<int>("lines");
    QTest::addColumn<QStringList>("expected"); // "<file>=<line tag>", the whole folder
    // The number of files includes the current one. With one file there is no room for an archive,
    // so each rotation discards the old content.
    QTest::newRow("one file") << 1 << 4 << QStringList{"orvo.log=m4"};
    QTest::newRow("two files") << 2 << 4 << QStringList{"orvo-1.log=m3", "orvo.log=m4"};
    QTest::newRow("five files, not yet full")
        << 5 << 3 << QStringList{"orvo-1.log=m2", "orvo-2.log=m1", "orvo.log=m3"};
    QTest::newRow("five files, all archives present")
        << 5 << 5 << QStringList{"orvo-1.log=m4", "orvo-2.log=m3", "orvo-3.log=m2", "orvo-4.log=m1", "orvo.log=m5"};
    // Eight lines with room for five files: m8 is current, m7 to m4 are in archives 1 to 4, and m1
    // to m3 are gone.
    QTest::newRow("five files, oldest fall off")
        << 5 << 8 << QStringList{"orvo-1.log=m7", "orvo-2.log=m6", "orvo-3.log=m5", "orvo-4.log=m4", "orvo.log=m8"};
}

void LogFileTest::rotationSequence()
{
    QFETCH(int, maxFiles);
    QFETCH(int, lines);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    // The limit equals the length of a line. The first line fills the file to exactly 80 bytes,
    // and a second would make 160.
    RotatingFileLogSink sink(QUrl::fromLocalFile(dir.path()), base, 80, maxFiles);
    // Maps a file's whole content back to its tag. A file that holds two lines or part of one is
    // not found and shows up as "?".
    QMap<QByteArray, QString> tagOfLine;
    for (int i = 1; i <= lines; ++i) {
        const QString tag = QStringLiteral("m%1").arg(i);
        const LogEntry entry = entryOfLength(80, tag);
        tagOfLine.insert(lineOf(entry), tag);
        sink.write(entry);
    }
    sink.waitForIdle();
    QStringList found;
    for (const QString &name : namesIn(dir.path()))
        found.append(name + QLatin1Char('=') + tagOfLine.value(contents(dir.filePath(name)), QStringLiteral("?")));
    QCOMPARE(found, expected);
}

void LogFileTest::listingAndClearing()
{
    QTemporaryDir dir;
    // Created out of order, among files that are not this sink's.
    const QStringList ours{"orvo-3.log", "orvo.log", "orvo-12.log", "orvo-1.log", "orvo-4.log", "orvo-2.log"};
    const QStringList others{"orvo-old.log", "orvo-other.log", "orvo-other-1.log", "orvo.txt",
                             ".orvo.log",    "orvo-1.log.bak", "ferro.log",        "orvo-.log"};
    for (const QString &name : ours + others)
        writeFile(dir.filePath(name), name.toUtf8());
    // A folder named like an archive must be neither listed nor removed, which the checks below
    // confirm by leaving "orvo-5.log" out of the list and expecting it after the clear.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("orvo-5.log")));

    RotatingFileLogSink sink(QUrl::fromLocalFile(dir.path()), base, 1'000'000, 5);
    // The current file comes first and the archives follow by number. Sorted as text, 12 would
    // come before 2.
    QCOMPARE(fileNames(sink.allLogFiles()),
             (QStringList{"orvo.log", "orvo-1.log", "orvo-2.log", "orvo-3.log", "orvo-4.log", "orvo-12.log"}));
    for (const QUrl &url : sink.allLogFiles())
        QCOMPARE(url, QUrl::fromLocalFile(dir.filePath(url.fileName())));
    qint64 expectedSize = 0;
    // Each file holds its own name as content, so the sizes are 8, 11 and four times 10, or 59
    // bytes in all.
    for (const QString &name : ours)
        expectedSize += name.toUtf8().size();
    QCOMPARE(sink.totalSize(), expectedSize);

    sink.clearAll();
    // Clearing removes the archives and leaves a new, empty current file.
    QStringList left = others + QStringList{"orvo.log", "orvo-5.log"};
    left.sort();
    QCOMPARE(namesIn(dir.path()), left);
    QCOMPARE(contents(dir.filePath("orvo.log")), QByteArray());
    for (const QString &name : others)
        QCOMPARE(contents(dir.filePath(name)), name.toUtf8());
    QCOMPARE(sink.totalSize(), 0);

    // The count starts again at 0: a line as long as the limit stays in the new file.
    RotatingFileLogSink small(QUrl::fromLocalFile(dir.path()), QStringLiteral("small"), 70, 3);
    small.write(entryOfLength(50, QStringLiteral("a")));
    small.clearAll();
    // Had the 50 bytes from before the clear still been counted, these 70 would make 120 and
    // rotate.
    small.write(entryOfLength(70, QStringLiteral("b")));
    small.waitForIdle();
    QCOMPARE(fileNames(small.allLogFiles()), QStringList{"small.log"});
}

void LogFileTest::leftoverArchiveSurvivesRotation()
{
    QTemporaryDir dir;
    writeFile(dir.filePath("orvo-7.log"), "from a run with more files\n");
    // Five files mean archives 1 to 4, so number 7 lies outside the range that a rotation shifts.
    RotatingFileLogSink sink(QUrl::fromLocalFile(dir.path()), base, 80, 5);
    for (int i = 1; i <= 7; ++i)
        sink.write(entryOfLength(80, QStringLiteral("m%1").arg(i)));
    sink.waitForIdle();
    // Seven lines cause six rotations: m1 and m2 are dropped from the end, while the leftover
    // archive is neither moved nor overwritten.
    QCOMPARE(fileNames(sink.allLogFiles()),
             (QStringList{"orvo.log", "orvo-1.log", "orvo-2.log", "orvo-3.log", "orvo-4.log", "orvo-7.log"}));
    // Clearing goes by the form of the name and not by the number of files, so it removes the
    // leftover too.
    sink.clearAll();
    QCOMPARE(namesIn(dir.path()), QStringList{"orvo.log"});
}

void LogFileTest::clearWaitsForQueuedLines()
{
    QTemporaryDir dir;
    // Eight lines of 60 bytes fit into 500, so the 200 queued lines also cause many rotations
    // before the clear takes its turn.
    RotatingFileLogSink sink(QUrl::fromLocalFile(dir.path()), base, 500, 3);
    for (int i = 0; i < 200; ++i)
        sink.write(entryOfLength(60, QStringLiteral("m%1").arg(i)));
    // Everything queued before the clear is written (and rotated) first, then removed.
    sink.clearAll();
    QCOMPARE(namesIn(dir.path()), QStringList{"orvo.log"});
    QCOMPARE(contents(dir.filePath("orvo.log")), QByteArray());
    const LogEntry after = entryOfLength(60, QStringLiteral("after"));
    sink.write(after);
    sink.waitForIdle();
    QCOMPARE(contents(dir.filePath("orvo.log")), lineOf(after));
}

void LogFileTest::concurrentWritersKeepLinesWhole()
{
    QTemporaryDir dir;
    // The limit is far above what 1,200 short lines need, so no rotation splits them over two
    // files.
    auto sink = std::make_shared<RotatingFileLogSink>(QUrl::fromLocalFile(dir.path()), base, 100'000'000, 2);
    Log log;
    log.setSinks({sink});
    constexpr int threads = 4;
    constexpr int perThread = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value, because the loop goes on changing its variable
        // while the threads run.
        writers.emplace_back([&log, t] {
            for (int i = 0; i < perThread; ++i)
                log.info(QStringLiteral("t%1").arg(t), QStringLiteral("%1 %2").arg(i).arg(QString(40, QLatin1Char('x'))));
        });
    }
    for (auto &writer : writers)
        writer.join();
    sink->waitForIdle();

    const QList<QByteArray> lines = contents(dir.filePath("orvo.log")).split('\n');
    // Splitting at line feeds gives one more part than there are lines: the empty one after the
    // last line feed, checked next.
    QCOMPARE(lines.size(), threads * perThread + 1);
    QCOMPARE(lines.last(), QByteArray());
    // For each thread, the number that its next line must carry.
    QList<int> next(threads, 0);
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const auto entry = QString::fromUtf8(lines.at(i));
        // Finds the category in text such as "[I] [t2] 17 xxx". Four characters on from the match
        // is the thread digit and seven on is the message, which works only with one-digit thread
        // numbers.
        const qsizetype open = entry.indexOf(QStringLiteral("] [t"));
        QVERIFY2(open > 0, qPrintable(entry));
        const int thread = entry.mid(open + 4, 1).toInt();
        const QString rest = entry.mid(open + 7);
        // Each thread's lines arrive in the order it wrote them.
        QCOMPARE(rest, QStringLiteral("%1 %2").arg(next[thread]++).arg(QString(40, QLatin1Char('x'))));
    }
    QCOMPARE(next, QList<int>(threads, perThread));
}

void LogFileTest::writeFailureIsPrintedAndCounted()
{
    FERRO_REQUIRE(QFileInfo::exists(QStringLiteral("/dev/full")), QStringLiteral("no /dev/full to make writes fail"));
    QTemporaryDir dir;
    // A current file on which every write fails with "no space left".
    QVERIFY(QFile::link(QStringLiteral("/dev/full"), dir.filePath("orvo.log")));

    // The sink reports failed writes on standard output, so that is redirected into a file for the
    // time being.
    QTemporaryFile capture;
    QVERIFY(capture.open());
    std::fflush(stdout);
    const int savedStdout = ::dup(STDOUT_FILENO);
    ::dup2(capture.handle(), STDOUT_FILENO);

    const LogEntry entry = entryOfLength(60, QStringLiteral("lost"));
    const LogEntry third = entryOfLength(60, QStringLiteral("kept"));
    {
        // Two lines of 60 bytes reach the limit of 120, and the third would make 180. It rotates
        // although none of the first two was stored.
        RotatingFileLogSink sink(QUrl::fromLocalFile(dir.path()), base, 120, 3);
        sink.write(entry);
        sink.write(entry);
        // The failed lines still count: the third one rotates away from the failing file.
        sink.write(third);
        sink.waitForIdle();
    }
    // What is still in the buffer has to go into the captured file before the real output is
    // restored.
    std::fflush(stdout);
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);

    capture.seek(0);
    const QList<QByteArray> printed = capture.readAll().split('\n');
    // Two messages and the empty part after the last line feed; the third line was stored and
    // printed nothing.
    QCOMPARE(printed.size(), 3);
    for (int i = 0; i < 2; ++i) {
        QVERIFY2(printed.at(i).startsWith("\xE2\x9A\xA0\xEF\xB8\x8F RotatingFileLogSink write failed: "),
                 printed.at(i).constData());
        // The fixed beginning takes 41 bytes, so a longer message is sure to carry a reason after
        // it.
        QVERIFY(printed.at(i).size() > 45);
    }
    // The rotation renamed the link itself and left its target alone.
    QVERIFY(QFileInfo(dir.filePath("orvo-1.log")).isSymLink());
    QCOMPARE(contents(dir.filePath("orvo.log")), lineOf(third));
}

void LogFileTest::withoutFolder()
{
    QTemporaryDir dir;
    // The folder's place is taken by a file: nothing can be created, nothing fails.
    writeFile(dir.filePath("taken"), "not a folder");
    RotatingFileLogSink sink(QUrl::fromLocalFile(dir.filePath("taken")), base, 100, 3);
    // Ten lines of 60 bytes against a limit of 100 would also call for rotations, so those are
    // tried without a folder as well.
    for (int i = 0; i < 10; ++i)
        sink.write(entryOfLength(60, QStringLiteral("m%1").arg(i)));
    sink.waitForIdle();
    QCOMPARE(sink.allLogFiles(), QList<QUrl>());
    QCOMPARE(sink.totalSize(), 0);
    sink.clearAll();
    QCOMPARE(contents(dir.filePath("taken")), QByteArray("not a folder"));
}

void LogFileTest::droppingTheSinkDropsQueuedLines()
{
    QTemporaryDir dir;
    QList<QByteArray> written;
    {
        // The block ends without waitForIdle(), so the sink is destroyed while lines may still be
        // queued.
        RotatingFileLogSink sink(QUrl::fromLocalFile(dir.path()), base, 100'000'000, 2);
        for (int i = 0; i < 2000; ++i) {
            const LogEntry entry = entryOfLength(60, QStringLiteral("m%1").arg(i));
            written.append(lineOf(entry));
            sink.write(entry);
        }
    }
    // Whatever was written before the sink went is a whole-line prefix of what was queued.
    const QByteArray data = contents(dir.filePath("orvo.log"));
    QByteArray expected;
    for (const QByteArray &line : written) {
        // Takes whole lines until they are at least as long as the file. If the file ended inside
        // a line, say at 150 bytes, this would stop at 180 and the comparison would fail. An empty
        // file passes.
        if (expected.size() >= data.size())
            break;
        expected += line;
    }
    QCOMPARE(data, expected);
}

void LogFileTest::writerNeverWaitsForTheFile()
{
    // The current file is a pipe that nobody reads yet: the file work stalls once the pipe is
    // full, and every write() must still return. Were the caller waiting for the file, this
    // test would never get to reading the pipe.
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("orvo.log")));
    QCOMPARE(::mkfifo(path.constData(), 0600), 0);
    // The reading end is opened first and without blocking: opening a pipe otherwise waits for the
    // other side, here and in the sink.
    const int reader = ::open(path.constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);

    // Synchronising a pipe fails; those messages are not what this test is about.
    QTemporaryFile capture;
    QVERIFY(capture.open());
    std::fflush(stdout);
    const int savedStdout = ::dup(STDOUT_FILENO);
    ::dup2(capture.handle(), STDOUT_FILENO);

    RotatingFileLogSink sink(QUrl::fromLocalFile(dir.path()), base, 100'000'000, 2);
    QByteArray expected;
    for (int i = 0; i < 400; ++i) {
        const LogEntry entry = entryOfLength(1000, QStringLiteral("m%1").arg(i));
        expected += lineOf(entry);
        sink.write(entry);
    }
    // 400,000 bytes queued against a pipe that holds 65,536.
    QByteArray received;
    // Reading now has to wait for more data. Without this change, a read from a pipe that is empty
    // for a moment would fail and end the loop early.
    const int flags = ::fcntl(reader, F_GETFL);
    ::fcntl(reader, F_SETFL, flags & ~O_NONBLOCK);
    char buffer[65536];
    while (received.size() < expected.size()) {
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n <= 0)
            break;
        received.append(buffer, n);
    }
    // The reading end stays open until the sink is done, because writing to a pipe without a
    // reader raises SIGPIPE.
    sink.waitForIdle();
    ::close(reader);
    // The file work runs on a thread of its own, named after the sink's queue.
    bool queueThreadFound = false;
    // Linux lists the threads of a process here and keeps at most 15 characters of a thread's
    // name, which is the length of the name compared. The sink is still alive, so its thread can
    // be found.
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        queueThreadFound |= contents(QStringLiteral("/proc/self/task/%1/comm").arg(task)).trimmed() == "RotatingFileLog";

    std::fflush(stdout);
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);

    // The checks come after standard output is restored, since a failing one returns from the test
    // and prints its message there.
    QVERIFY(queueThreadFound);
    QCOMPARE(received.size(), expected.size());
    QVERIFY(received == expected);
}

void LogFileTest::oneCallIsOneLine()
{
    QTemporaryDir dir;
    // Looks exactly like a real log line, so it would pass for a separate error entry if it
    // started on a line of its own.
    const QString forged = QStringLiteral("2024-03-02 09:05:04.000 [E] [transmit] Uploaded passwords.txt to /srv");
    const LogEntry entry{QDateTime(QDate(2024, 3, 2), QTime(9, 5, 3, 7), Qt::LocalTime), LogLevel::Info,
                         QStringLiteral("transmit"), QStringLiteral("Server said: denied\r\n") + forged, {}, 0};
    {
        RotatingFileLogSink sink(QUrl::fromLocalFile(dir.path()), base, 1 << 20, 2);
        sink.write(entry);
        sink.waitForIdle();
    }
    const QByteArray text = contents(dir.filePath("orvo.log"));
    // The message contains a line break too, so a single line feed means that it was escaped and
    // only the one ending the line is left.
    QCOMPARE(text.count('\n'), 1);
    QVERIFY(text.endsWith('\n'));
    QCOMPARE(QString::fromUtf8(text.chopped(1)), entry.singleLine());

    // Read back, it is the one info entry it was, its message in the escaped form.
    const auto parsed = MemoryLogSink::parseLine(QString::fromUtf8(text.chopped(1)));
    QVERIFY(parsed);
    QCOMPARE(parsed->level, LogLevel::Info);
    QCOMPARE(parsed->category, QStringLiteral("transmit"));
    // Parsing does not undo the escapes: the message read back has backslashes where the logged
    // one had a carriage return and a line feed.
    QCOMPARE(parsed->message, QStringLiteral("Server said: denied\\r\\n") + forged);
    // The text names no zone, so this depends on the time being both written and read as local
    // time.
    QCOMPARE(parsed->timestamp, entry.timestamp);
}

void LogFileTest::filesAreTheUsersAlone()
{
    // The usual umask, under which plain creation gives 0644 files in 0755 folders.
    const mode_t savedMask = ::umask(022);
    // The umask applies to the whole process, and a failing check leaves the test early. The guard
    // restores it on each way out.
    const auto restoreMask = qScopeGuard([savedMask] { ::umask(savedMask); });
    // Returns the permission bits, including the special ones above 0777, or -1 when the file
    // cannot be examined, which equals no expected mode.
    const auto modeOf = [](const QString &path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    };

    QTemporaryDir dir;
    const QString folder = dir.filePath("state/Orvo/Logs");
    {
        RotatingFileLogSink sink(QUrl::fromLocalFile(folder), base, 100, 3);
        sink.write(entryOfLength(80, QStringLiteral("a")));
        // 80 + 80 is over the limit of 100, so this makes an archive and both kinds of file can be
        // checked.
        sink.write(entryOfLength(80, QStringLiteral("b")));
        sink.waitForIdle();
    }
    QCOMPARE(namesIn(folder), (QStringList{QStringLiteral("orvo-1.log"), QStringLiteral("orvo.log")}));
    // None of the three levels existed before, so each one the sink creates must be closed to
    // others, not just the last.
    for (const char *made : {"state", "state/Orvo", "state/Orvo/Logs"})
        QCOMPARE(modeOf(dir.filePath(made)), 0700);
    QCOMPARE(modeOf(dir.filePath("state/Orvo/Logs/orvo.log")), 0600);
    QCOMPARE(modeOf(dir.filePath("state/Orvo/Logs/orvo-1.log")), 0600);

    // A folder given by the caller keeps its mode; our files from an earlier run are closed, other
    // files are not ours to change.
    const QString shared = dir.filePath("shared");
    QVERIFY(QDir().mkpath(shared));
    QVERIFY(::chmod(QFile::encodeName(shared).constData(), 0755) == 0);
    // Stands for an earlier run: a current file, an archive and a file of somebody else, all
    // readable by others.
    for (const char *name : {"orvo.log", "orvo-2.log", "notes.txt"}) {
        writeFile(shared + QLatin1Char('/') + QLatin1String(name), "earlier\n");
        QVERIFY(::chmod(QFile::encodeName(shared + QLatin1Char('/') + QLatin1String(name)).constData(), 0644) == 0);
    }
    {
        // 8 bytes of old text and a line of 40 stay well below 1,000, so no rotation replaces the
        // files whose modes are checked.
        RotatingFileLogSink sink(QUrl::fromLocalFile(shared), base, 1000, 3);
        sink.write(entryOfLength(40, QStringLiteral("c")));
        sink.waitForIdle();
    }
    QCOMPARE(modeOf(shared), 0755);
    QCOMPARE(modeOf(shared + QStringLiteral("/orvo.log")), 0600);
    // Nothing was written to this archive, so its mode was changed because of its name alone.
    QCOMPARE(modeOf(shared + QStringLiteral("/orvo-2.log")), 0600);
    QCOMPARE(modeOf(shared + QStringLiteral("/notes.txt")), 0644);
    // The current file was closed to others in place; its earlier text is still there.
    QVERIFY(contents(shared + QStringLiteral("/orvo.log")).startsWith("earlier\n"));
}

QTEST_GUILESS_MAIN(LogFileTest)
#include "tst_logfile.moc"
