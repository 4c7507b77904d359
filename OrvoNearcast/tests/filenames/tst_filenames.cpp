/*
 * Checks the path from a name sent by a peer to a file in its final folder. sanitize and
 * sanitizePercentEncoded reduce the input to one path component of at most 255 UTF-8 bytes or
 * throw FS::Failure; truncate does the shortening. uniqueName then looks for a free name, using
 * numberedName for candidates, and FileMove::moveNoReplace puts the file there without
 * overwriting, reporting trouble as std::system_error. Tests that touch the disk make their own
 * temporary folder, so they share no state and need no order.
 */
#include "OrvoNearcast/FileMove.h"
#include "OrvoNearcast/FilenameSanitizer.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBoundaryFinder>

#include <system_error>
#include <unistd.h>

using namespace Qt::StringLiterals;
namespace FS = FilenameSanitizer;

namespace {

// Name limits count UTF-8 bytes, not QString units: "é" is one unit but two bytes, and an emoji is
// two units but four bytes.
qsizetype bytes(const QString &s)
{
    return s.toUtf8().size();
}

// NewOnly refuses an existing path, so a setup step can't overwrite a file by accident. A failed
// open is recorded and ends only this helper, not the calling test. The file is closed, and so
// flushed, on return.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::NewOnly), qPrintable(path));
    file.write(content);
}

// A file that can't be opened reads as empty, so the tests compare against non-empty content to
// tell a missing file from the right one.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The invariants every sanitized name keeps, whatever came in.
bool isSafeName(const QString &name)
{
    if (name.isEmpty() || name == u"."_s || name == u".."_s || bytes(name) > 255)
        return false;
    // Looking at single UTF-16 units is enough, because halves of a surrogate pair never fall in
    // the ranges tested. Controls from 0x80 to 0x9F pass, in line with the "C1 controls stay" row.
    for (QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c == u'/' || c == u'\\')
            return false;
    }
    return true;
}

} // namespace

class TestFilenames : public QObject
{
    Q_OBJECT

private slots:
    void sanitize_data();
    void sanitize();
    void percentEncoded_data();
    void percentEncoded();
    void hostileInputsStaySafe();
    void truncate_data();
    void truncate();
    void truncateKeepsClusters();

    void uniqueNameInFolder();
    void uniqueNameAtLengthLimit_data();
    void uniqueNameAtLengthLimit();
    void uniqueNameFallbackIsChecked();
    void uniqueNameSeesDanglingLinks();

    void moveIntoFreeName();
    void moveSkipsTakenNames();
    void moveRaceTargetAppears();
    void moveAtLengthLimit();
    void moveFailureLeavesSource();
};

void TestFilenames::sanitize_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected"); // null: unusable

    // A default-built QString is null, and sanitize() uses that to pick the branch that expects a
    // throw.
    const QString unusable;
    QTest::newRow("traversal") << u"../../etc/passwd"_s << u"passwd"_s;
    // Backslash separates components on every platform, so a Windows-style path also shrinks to
    // its last part.
    QTest::newRow("backslashes") << u"a\\b\\c.txt"_s << u"c.txt"_s;
    QTest::newRow("mixed separators") << u"a\\b/c\\d.txt"_s << u"d.txt"_s;
    // Nothing follows the last separator, and the code must not fall back to "dir".
    QTest::newRow("ends in slash") << u"dir/"_s << unusable;
    QTest::newRow("ends in backslash") << u"dir\\"_s << unusable;
    QTest::newRow("empty") << u""_s << unusable;
    QTest::newRow("dot") << u"."_s << unusable;
    QTest::newRow("dotdot") << u".."_s << unusable;
    QTest::newRow("dotdot component") << u"a/.."_s << unusable;
    QTest::newRow("spaces only") << u"   "_s << unusable;
    QTest::newRow("controls only") << u"\x01\x02\x7f"_s << unusable;
    // Controls are removed, while the forbidden characters in the next row are each replaced by an
    // underscore, which keeps the parts apart.
    QTest::newRow("tab inside") << u"a\tb.txt"_s << u"ab.txt"_s;
    QTest::newRow("forbidden") << u"a:b*c?d\"e<f>g|h.txt"_s << u"a_b_c_d_e_f_g_h.txt"_s;
    QTest::newRow("inner spaces stay") << u"  my file .txt  "_s << u"my file .txt"_s;
    QTest::newRow("unicode spaces trimmed") << u"\u00A0\u2003name\u3000"_s << u"name"_s;
    // Trimming takes space characters only; U+2028 is a line separator and stays, even at the end.
    QTest::newRow("line separator kept") << u"a\u2028"_s << u"a\u2028"_s;
    QTest::newRow("C1 controls stay") << u"a\u0085b"_s << u"a\u0085b"_s;
    // The test for "." and ".." has to come after the control is removed, since only then does
    // this input become "..". The next row asks the same of trimming.
    QTest::newRow("dot after control removal") << u".\x01."_s << unusable;
    QTest::newRow("dots with spaces") << u" .. "_s << unusable;
    // The _s literal knows its length, so the NUL really reaches sanitize instead of ending the
    // string early.
    QTest::newRow("nul inside") << QString(u"a\0b"_s) << u"ab"_s;
    QTest::newRow("hidden file") << u".bashrc"_s << u".bashrc"_s;
    QTest::newRow("three dots") << u"..."_s << u"..."_s;
    const QString letters300 = QString(300, u'x');
    // The extension survives and the stem pays: 251 letters plus the 4 bytes of ".abc" make 255.
    QTest::newRow("long with ext") << letters300 + u".abc"_s << QString(251, u'x') + u".abc"_s;
    QTest::newRow("long no ext") << letters300 << QString(255, u'x');
    // A leading dot marks a hidden file, not an extension, so the name is simply cut at the end: 1
    // + 254 bytes.
    QTest::newRow("long leading dot") << u"."_s + letters300 << u"."_s + QString(254, u'x');
    // Here the extension alone takes 301 bytes and can't be kept whole, so the cut falls inside
    // it: 2 + 253 bytes.
    QTest::newRow("long extension") << u"a."_s + letters300 << u"a."_s + QString(253, u'x');
}

void TestFilenames::sanitize()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    if (expected.isNull()) {
        try {
            const QString result = FS::sanitize(input);
            // QFAIL returns from the test and does not throw, so the handler below can't swallow
            // it.
            QFAIL(qPrintable(u"expected unusable, got "_s + result));
        } catch (const FS::Failure &failure) {
            QVERIFY(failure == FS::Failure(FS::Failure::Case::unusable));
            QCOMPARE(failure.description(), u"Unusable filename."_s);
        }
        return;
    }
    QCOMPARE(FS::sanitize(input), expected);
}

void TestFilenames::percentEncoded_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("failure"); // -1: none

    const int none = -1;
    const int unusable = int(FS::Failure::Case::unusable);
    const int undecodable = int(FS::Failure::Case::undecodable);
    QTest::newRow("plain") << u"report.pdf"_s << u"report.pdf"_s << none;
    QTest::newRow("space and umlaut") << u"Gr%C3%BC%C3%9Fe%20Team.orvosites"_s << u"Grüße Team.orvosites"_s << none;
    // Decoding must come before splitting. The input becomes "../../etc/passwd" and then "passwd";
    // split first, it would hold no separator at all.
    QTest::newRow("encoded slash") << u"..%2F..%2Fetc%2Fpasswd"_s << u"passwd"_s << none;
    QTest::newRow("encoded backslash") << u"a%5Cb.txt"_s << u"b.txt"_s << none;
    QTest::newRow("encoded nul") << u"evil%00.txt"_s << u"evil.txt"_s << none;
    // The escape itself is valid, but nothing is left once the NUL is removed, so the failure is
    // unusable and not undecodable.
    QTest::newRow("encoded nul only") << u"%00"_s << QString() << unusable;
    QTest::newRow("encoded newline") << u"a%0A%0Db.txt"_s << u"ab.txt"_s << none;
    QTest::newRow("encoded dotdot") << u"%2E%2E"_s << QString() << unusable;
    QTest::newRow("encoded dotdot slash") << u"x%2F%2E%2E"_s << QString() << unusable;
    QTest::newRow("dots around nul") << u".%00."_s << QString() << unusable;
    QTest::newRow("lower hex") << u"a%2fb"_s << u"b"_s << none;
    // A malformed escape rejects the whole name; it is not passed on as literal text.
    QTest::newRow("bad hex") << u"a%zz"_s << QString() << undecodable;
    QTest::newRow("truncated escape") << u"abc%4"_s << QString() << undecodable;
    QTest::newRow("bare percent") << u"100%"_s << QString() << undecodable;
    // Decoding is strict: bad UTF-8 fails and is not patched with replacement characters. The rows
    // below cover a sequence cut short, an encoded surrogate and an overlong form of "/".
    QTest::newRow("invalid utf8") << u"%FF%FE.txt"_s << QString() << undecodable;
    QTest::newRow("cut utf8") << u"a%C3"_s << QString() << undecodable;
    QTest::newRow("encoded surrogate") << u"%ED%A0%80"_s << QString() << undecodable;
    QTest::newRow("overlong slash") << u"%C0%AF"_s << QString() << undecodable;
    QTest::newRow("bom kept") << u"%EF%BB%BFa"_s << u"\uFEFFa"_s << none;
}

void TestFilenames::percentEncoded()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QFETCH(int, failure);
    try {
        const QString result = FS::sanitizePercentEncoded(input);
        // Catches a row that expects a failure but got a name. A row expecting success that throws
        // fails in the handler, where the case is compared with -1.
        QCOMPARE(failure, -1);
        QCOMPARE(result, expected);
    } catch (const FS::Failure &f) {
        QCOMPARE(int(f.failureCase()), failure);
    }
}

void TestFilenames::hostileInputsStaySafe()
{
    // Every byte value percent-encoded in every position of a short name, and long runs of
    // clusters: the result is one safe component or the failure, never anything else.
    QList<QString> inputs;
    for (int b = 0; b < 256; ++b) {
        // Pads to two digits, so 10 becomes "%0a"; a single digit would be a broken escape and
        // test something else.
        const QString esc = u"%"_s + QString::number(b, 16).rightJustified(2, u'0');
        inputs << esc << u"."_s + esc << esc + u"."_s << u"."_s + esc + u"."_s << u"a"_s + esc + u"b"_s << esc + esc;
    }
    // One grapheme cluster longer than the whole limit: a letter with 200 combining marks.
    const QString giantCluster = u"a"_s + QString(200, QChar(0x0301));
    inputs << QString::fromUtf8(QUrl::toPercentEncoding(giantCluster));
    // ".." followed by a dot carrying marks: a cut from the end would leave "..".
    const QString dottedCluster = u".."_s + u"."_s + QString(200, QChar(0x0301));
    inputs << QString::fromUtf8(QUrl::toPercentEncoding(dottedCluster));
    // All slashes: nothing follows the last one, so this input has to end in the failure.
    inputs << QString::fromUtf8(QUrl::toPercentEncoding(QString(400, u'/')));
    inputs << QString::fromUtf8(QUrl::toPercentEncoding(u"x/"_s + QString(100, QChar(0x1F600))));

    int safe = 0;
    for (const QString &input : inputs) {
        try {
            const QString name = FS::sanitizePercentEncoded(input);
            QVERIFY2(isSafeName(name), qPrintable(input));
            ++safe;
        } catch (const FS::Failure &) {
        }
    }
    // The loop accepts failures, so without this check it would also pass if every input were
    // rejected.
    QVERIFY(safe > 0);

    // The loop lets these two inputs either pass or fail; here the failure is required. Cutting
    // between clusters leaves nothing of the first and ".." of the second.
    QVERIFY_THROWS_EXCEPTION(FS::Failure, FS::sanitize(giantCluster));
    QVERIFY_THROWS_EXCEPTION(FS::Failure, FS::sanitize(dottedCluster));
}

void TestFilenames::truncate_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<QString>("expected");
    QTest::newRow("fits") << u"abc.txt"_s << 7 << u"abc.txt"_s;
    QTest::newRow("keeps ext") << u"abcdef.txt"_s << 7 << u"abc.txt"_s;
    QTest::newRow("ext too long") << u"a.txtxt"_s << 6 << u"a.txtx"_s;
    // ".bcdef" takes all 6 bytes and leaves none for a stem, so the extension loses its protection
    // and the name is cut from the end.
    QTest::newRow("ext exactly limit") << u"a.bcdef"_s << 6 << u"a.bcde"_s;
    QTest::newRow("no stem room") << u"ab.cde"_s << 4 << u"ab.c"_s;
    QTest::newRow("leading dot") << u".abcdef"_s << 4 << u".abc"_s;
    QTest::newRow("zero") << u"abc"_s << 0 << QString();
    // The extension takes 4 bytes and leaves 251. 125 letters fill 250 of them, and the odd byte
    // stays unused because half a letter would be invalid UTF-8.
    QTest::newRow("two-byte") << QString(200, u'é') + u".txt"_s << 255 << QString(125, u'é') + u".txt"_s;
    // 63 emoji take 252 bytes; one more would make 256.
    QTest::newRow("four-byte") << QString(u"😀"_s).repeated(100) << 255 << QString(u"😀"_s).repeated(63);
}

void TestFilenames::truncate()
{
    QFETCH(QString, name);
    QFETCH(int, maxBytes);
    QFETCH(QString, expected);
    const QString result = FS::truncate(name, maxBytes);
    QCOMPARE(result, expected);
    QVERIFY(bytes(result) <= std::max(maxBytes, 0));
}

void TestFilenames::truncateKeepsClusters()
{
    // The base letter takes one byte and each mark two. The full name has 60 × 5 + 4 = 304 bytes,
    // and of the 251 left for the stem 50 clusters use 250. Cutting by code point could strip
    // marks from the last letter.
    const QString cluster = u"e\u0301\u0323"_s; // 5 bytes
    const QString name = cluster.repeated(60) + u".txt"_s;
    const QString result = FS::truncate(name, 255);
    QVERIFY(result.endsWith(u".txt"_s));
    QCOMPARE(result, cluster.repeated(50) + u".txt"_s);
}

void TestFilenames::uniqueNameInFolder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A free name comes back unchanged; numbering starts at 2 and only when the name is taken.
    QCOMPARE(FS::uniqueName(u"report.pdf"_s, dir.path()), u"report.pdf"_s);
    writeFile(dir.filePath(u"report.pdf"_s), "1");
    writeFile(dir.filePath(u"report-2.pdf"_s), "2");
    QCOMPARE(FS::uniqueName(u"report.pdf"_s, dir.path()), u"report-3.pdf"_s);
    writeFile(dir.filePath(u"README"_s), "");
    QCOMPARE(FS::uniqueName(u"README"_s, dir.path()), u"README-2"_s);
    writeFile(dir.filePath(u".orvosites"_s), "");
    // The number goes after a hidden file's whole name, since its leading dot starts no extension.
    QCOMPARE(FS::uniqueName(u".orvosites"_s, dir.path()), u".orvosites-2"_s);
    writeFile(dir.filePath(u"a.tar.gz"_s), "");
    // Only the last extension counts, so the number lands between ".tar" and ".gz".
    QCOMPARE(FS::uniqueName(u"a.tar.gz"_s, dir.path()), u"a.tar-2.gz"_s);
    // A folder of the same name is taken too.
    QVERIFY(QDir(dir.path()).mkdir(u"Inbox"_s));
    QCOMPARE(FS::uniqueName(u"Inbox"_s, dir.path()), u"Inbox-2"_s);
}

// The stem shrinks to make room for the number. For 255 bytes with ".pdf", "-10000" and the
// extension take 10 bytes and leave 245. In the emoji row the same 245 bytes hold only 61 emoji,
// or 244 bytes, as the next would be split.
void TestFilenames::uniqueNameAtLengthLimit_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected2");
    QTest::addColumn<QString>("expected10000");
    const QString x = u"x"_s;
    QTest::newRow("250 bytes no ext") << x.repeated(250) << x.repeated(250) + u"-2"_s << x.repeated(249) + u"-10000"_s;
    QTest::newRow("255 bytes no ext") << x.repeated(255) << x.repeated(253) + u"-2"_s << x.repeated(249) + u"-10000"_s;
    QTest::newRow("255 bytes with ext") << x.repeated(251) + u".pdf"_s << x.repeated(249) + u"-2.pdf"_s
                                        << x.repeated(245) + u"-10000.pdf"_s;
    QTest::newRow("255 bytes leading dot") << u"."_s + x.repeated(254) << u"."_s + x.repeated(252) + u"-2"_s
                                           << u"."_s + x.repeated(248) + u"-10000"_s;
    // An extension that leaves no room for stem and counter: the counter goes at the end.
    QTest::newRow("huge ext") << u"a."_s + x.repeated(253) << u"a."_s + x.repeated(251) + u"-2"_s
                              << u"a."_s + x.repeated(247) + u"-10000"_s;
    // 254 bytes: the two-byte letter gives way to "-2", and never half an emoji.
    QTest::newRow("emoji stem") << QString(u"😀"_s).repeated(62) + u"é.txt"_s
                                << QString(u"😀"_s).repeated(62) + u"-2.txt"_s
                                << QString(u"😀"_s).repeated(61) + u"-10000.txt"_s;
}

void TestFilenames::uniqueNameAtLengthLimit()
{
    QFETCH(QString, name);
    QFETCH(QString, expected2);
    QFETCH(QString, expected10000);
    QCOMPARE(FS::numberedName(name, 2), expected2);
    QCOMPARE(FS::numberedName(name, 10000), expected10000);
    QVERIFY(bytes(expected2) <= 255);
    QVERIFY(bytes(expected10000) <= 255);

    // With the name and its first candidates taken on disk, a distinct free name comes back.
    QTemporaryDir dir;
    writeFile(dir.filePath(name), "original");
    for (int n = 2; n <= 4; ++n)
        writeFile(dir.filePath(FS::numberedName(name, n)), "taken");
    const QString free = FS::uniqueName(name, dir.path());
    // Numbers 2 to 4 are on disk, so 5 is the first free one.
    QCOMPARE(free, FS::numberedName(name, 5));
    QVERIFY(!QFileInfo::exists(dir.filePath(free)));
    QVERIFY(bytes(free) <= 255);

    // All candidates distinct from each other and from the name.
    QSet<QString> seen{name};
    for (int n = 2; n <= 10000; ++n) {
        const QString candidate = FS::numberedName(name, n);
        QVERIFY(!seen.contains(candidate));
        seen.insert(candidate);
    }
}

void TestFilenames::uniqueNameFallbackIsChecked()
{
    // Every numbered name taken: the random fallback is used, and a taken random name is
    // drawn again instead of being returned.
    const QString name = QString(255, u'y');
    int randomChecks = 0;
    // The callback decides whether a path is taken, so the test can block the numbered names
    // without creating thousands of files.
    const QString result = FS::uniqueName(name, u"/nowhere"_s, [&](const QString &path) {
        const QString file = QFileInfo(path).fileName();
        if (file == name)
            return true;
        static const QRegularExpression numbered(u"-\\d+$"_s);
        // A random suffix made up of decimal digits alone matches as well and counts as taken,
        // without raising randomChecks.
        if (numbered.match(file).hasMatch())
            return true;
        ++randomChecks;
        // The first two calls give 1 and 2 and report the name as taken; the third gives 3 and
        // reports it as free.
        return randomChecks < 3; // the first two random names are "taken"
    });
    QCOMPARE(randomChecks, 3);
    QVERIFY(bytes(result) <= 255);
    QVERIFY(result != name);
    QVERIFY(QRegularExpression(u"^y+-[0-9A-F]{8}$"_s).match(result).hasMatch());
    // 246 letters, the dash and eight hex digits fill the limit exactly; with plain ASCII, size()
    // equals the byte count.
    QCOMPARE(result.size(), 255);
}

// QFileInfo::exists follows links and reports false when the target is missing, so a check built
// on it alone would call this name free although the link occupies it.
void TestFilenames::uniqueNameSeesDanglingLinks()
{
    QTemporaryDir dir;
    QVERIFY(QFile::link(dir.filePath(u"missing-target"_s), dir.filePath(u"link.txt"_s)));
    QCOMPARE(FS::uniqueName(u"link.txt"_s, dir.path()), u"link-2.txt"_s);
}

void TestFilenames::moveIntoFreeName()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(u".incoming"_s));
    const QString staged = dir.filePath(u".incoming/upload.part"_s);
    writeFile(staged, "payload");
    const QString finalPath = FileMove::moveNoReplace(staged, dir.path(), u"Team.orvosites"_s);
    QCOMPARE(finalPath, dir.filePath(u"Team.orvosites"_s));
    QCOMPARE(readFile(finalPath), QByteArray("payload"));
    // The staged file must be gone, which shows a move and not a copy.
    QVERIFY(!QFileInfo::exists(staged));
}

void TestFilenames::moveSkipsTakenNames()
{
    QTemporaryDir dir;
    writeFile(dir.filePath(u"report.pdf"_s), "first");
    writeFile(dir.filePath(u"report-2.pdf"_s), "second");
    const QString staged = dir.filePath(u"staged"_s);
    writeFile(staged, "third");
    const QString finalPath = FileMove::moveNoReplace(staged, dir.path(), u"report.pdf"_s);
    QCOMPARE(finalPath, dir.filePath(u"report-3.pdf"_s));
    // The older files are read back because a right final path alone would not prove that they
    // were left untouched.
    QCOMPARE(readFile(dir.filePath(u"report.pdf"_s)), QByteArray("first"));
    QCOMPARE(readFile(dir.filePath(u"report-2.pdf"_s)), QByteArray("second"));
    QCOMPARE(readFile(finalPath), QByteArray("third"));
}

void TestFilenames::moveRaceTargetAppears()
{
    // Another writer creates each target between the choice of a name and the rename; the
    // move must neither overwrite those files nor fail, and end on the first name left free.
    QTemporaryDir dir;
    const QString staged = dir.filePath(u"staged"_s);
    writeFile(staged, "ours");
    QStringList attempted;
    // The callback runs with the chosen target just before the rename, which is where a competing
    // writer would slip in.
    const QString finalPath = FileMove::moveNoReplace(staged, dir.path(), u"photo.jpg"_s, [&](const QString &target) {
        attempted << QFileInfo(target).fileName();
        if (attempted.size() <= 2)
            writeFile(target, "theirs");
    });
    // The order shows that a lost race goes on to the next number and does not retry the same
    // name.
    QCOMPARE(attempted, (QStringList{u"photo.jpg"_s, u"photo-2.jpg"_s, u"photo-3.jpg"_s}));
    QCOMPARE(finalPath, dir.filePath(u"photo-3.jpg"_s));
    QCOMPARE(readFile(dir.filePath(u"photo.jpg"_s)), QByteArray("theirs"));
    QCOMPARE(readFile(dir.filePath(u"photo-2.jpg"_s)), QByteArray("theirs"));
    QCOMPARE(readFile(finalPath), QByteArray("ours"));
}

void TestFilenames::moveAtLengthLimit()
{
    // A 255-byte name that is taken: the move lands on a distinct name, not on the taken one.
    QTemporaryDir dir;
    const QString name = QString(251, u'z') + u".txt"_s;
    writeFile(dir.filePath(name), "old");
    const QString staged = dir.filePath(u"staged"_s);
    writeFile(staged, "new");
    const QString finalPath = FileMove::moveNoReplace(staged, dir.path(), name);
    // "-2" costs the stem two letters: 249 + 2 + 4 = 255 bytes.
    QCOMPARE(QFileInfo(finalPath).fileName(), QString(249, u'z') + u"-2.txt"_s);
    QCOMPARE(readFile(dir.filePath(name)), QByteArray("old"));
    QCOMPARE(readFile(finalPath), QByteArray("new"));
}

void TestFilenames::moveFailureLeavesSource()
{
    QTemporaryDir dir;
    const QString staged = dir.filePath(u"staged"_s);
    writeFile(staged, "data");
    try {
        FileMove::moveNoReplace(staged, dir.filePath(u"no-such-folder"_s), u"a.txt"_s);
        QFAIL("moved into a folder that does not exist");
    } catch (const std::system_error &error) {
        // The cause survives for the caller's report.
        QCOMPARE(error.code(), std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // A failed move must leave the staged data whole, so the caller can still try another folder.
    QCOMPARE(readFile(staged), QByteArray("data"));
    // A missing source is reported the same way, even though the target folder exists and the name
    // is free.
    QVERIFY_THROWS_EXCEPTION(std::system_error,
                             FileMove::moveNoReplace(dir.filePath(u"missing"_s), dir.path(), u"a.txt"_s));
}

QTEST_APPLESS_MAIN(TestFilenames)
#include "tst_filenames.moc"
