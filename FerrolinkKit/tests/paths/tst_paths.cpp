/*
 * Checks the values a remote file listing is built from: names that carry arbitrary bytes, paths,
 * error texts, and the entry type with its display strings. Most tests are pairs, where the _data
 * slot fills a table and the slot of the same name runs once per row. Names are checked first as
 * bytes turned into text and back, then inside joined paths and error messages. The entry tests
 * build their objects through one helper, so a row states just the fields it is about. The rows
 * are independent of each other; what they share is the default locale set before the first test.
 */
#include "FerrolinkKit/ByteCountFormatter.h"
#include "FerrolinkKit/RemoteFile.h"
#include "FerrolinkKit/RemoteName.h"
#include "FerrolinkKit/RemotePath.h"
#include "FerrolinkKit/TransferError.h"

#include <QSet>
#include <QTest>
#include <QTimeZone>

namespace {

// The path is always "/d/" plus the name and the modification time is absent, which the tests of
// id() and displayModified() rely on.
RemoteFile entry(const QString &name, RemoteFile::Kind kind = RemoteFile::Kind::File,
                 std::optional<quint32> permissions = std::nullopt, qint64 size = 0)
{
    return RemoteFile(name, QStringLiteral("/d/") + name, kind, size, std::nullopt, permissions);
}

} // namespace

// Qt Test stores column values in its tables by metatype, so both types are declared before
// addColumn and QFETCH use them.
Q_DECLARE_METATYPE(RemoteFile::Kind)
Q_DECLARE_METATYPE(std::optional<quint32>)

class TestPaths : public QObject {
    Q_OBJECT
private slots:
    void remoteNameKeepsEveryByte_data();
    void remoteNameKeepsEveryByte();
    void remoteNameRoundTripsAllShortByteStrings();
    void longNamesAreShortenedInErrorTexts_data();
    void longNamesAreShortenedInErrorTexts();
    // Qt Test calls this slot by its name before all the others, wherever it is declared.
    void initTestCase();

    void normalise_data();
    void normalise();
    void join_data();
    void join();
    void parentAndLastComponent_data();
    void parentAndLastComponent();
    void breadcrumb_data();
    void breadcrumb();

    void permissionString_data();
    void permissionString();
    void systemImage_data();
    void systemImage();
    void hidden();
    void displaySize_data();
    void displaySize();
    void displayModified();
    void kindConvertsOnlyExactText();
    void equalityAndHashSeeEveryField();
};

void TestPaths::remoteNameKeepsEveryByte_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("readable");

    QTest::newRow("ASCII") << QByteArray("notes.txt") << QStringLiteral("notes.txt");
    // The literal is split before the "e", because a hex escape takes in all hex digits that
    // follow and "\x9Fe" would be one escape.
    QTest::newRow("UTF-8") << QByteArray("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x93\x81") << QStringLiteral("Grüße 📁");
    QTest::newRow("Latin-1") << QByteArray("caf\xE9 d\xE9j\xE0.txt") << QStringLiteral("café déjà.txt");
    // C1 bytes have no letter; a line feed or a tab shows as one replacement each.
    QTest::newRow("C1 byte") << QByteArray("a\x85z") << QStringLiteral("a\uFFFDz");
    QTest::newRow("line feed and tab") << QByteArray("a\nb\tc") << QStringLiteral("a\uFFFDb\uFFFDc");
    // The length is given because the constructor would otherwise stop at the NUL and the row
    // would test just "a".
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << QStringLiteral("a\uFFFDb");
    // Forms that are not UTF-8 however alike they look: every byte is kept on its own.
    QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << QStringLiteral("\u00C0\u00AF");
    // The three bytes are judged one by one: ED and A0 have Latin-1 characters, whereas 80 lies in
    // the C1 range and shows as a replacement.
    QTest::newRow("encoded surrogate") << QByteArray("\xED\xA0\x80") << QStringLiteral("\u00ED\u00A0\uFFFD");
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << QStringLiteral("\u00F4\uFFFD\uFFFD\uFFFD");
    QTest::newRow("cut short at the end") << QByteArray("ab\xE2\x82") << QStringLiteral("ab\u00E2\uFFFD");
    QTest::newRow("lone continuation") << QByteArray("\x80x\xFF") << QStringLiteral("\uFFFDx\u00FF");
    // Both letters look the same when shown, yet the first is one raw byte and the second two
    // bytes of UTF-8. So the readable form can't be turned back into bytes; the name itself can.
    QTest::newRow("valid after invalid") << QByteArray("\xE9\xC3\xA9") << QStringLiteral("éé");
}

void TestPaths::remoteNameKeepsEveryByte()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, readable);
    const QString name = RemoteName::fromBytes(bytes);
    QCOMPARE(RemoteName::toBytes(name), bytes);
    QCOMPARE(RemoteName::readable(name), readable);
    // The encoded surrogate is listed separately, so the expectation for it does not hang on what
    // isValidUtf8 says about that sequence.
    QCOMPARE(RemoteName::hasRawBytes(name), !bytes.isValidUtf8() || bytes.contains("\xED\xA0\x80"));
    // Paths built from such names keep them too.
    const QString path = RemotePath::join(QStringLiteral("/srv"), name);
    QCOMPARE(RemoteName::toBytes(path), "/srv/" + bytes);
    // For the overlong slash this shows that C0 AF is not taken for a separator: both bytes come
    // back as one component.
    QCOMPARE(RemoteName::toBytes(RemotePath::lastComponent(path)), bytes.contains('/') ? QByteArray() : bytes);
}

void TestPaths::remoteNameRoundTripsAllShortByteStrings()
{
    // Every string of one and two bytes, and three-byte strings around the lead bytes' edges.
    QList<QByteArray> samples;
    for (int a = 0; a < 256; ++a) {
        samples << QByteArray(1, char(a));
        for (int b = 0; b < 256; ++b)
            samples << (QByteArray(1, char(a)) + char(b));
    }
    // The second byte runs from 70 to CF, past both ends of the continuation range 80 to BF.
    // Within it lie the narrower limits of some leads: E0 needs at least A0, ED at most 9F, F0 at
    // least 90 and F4 at most 8F. The third byte goes in steps of 7, which gives 5 × 96 × 14 =
    // 6720 samples.
    for (int lead : {0xE0, 0xED, 0xEF, 0xF0, 0xF4})
        for (int b = 0x70; b < 0xD0; ++b)
            for (int c = 0x70; c < 0xD0; c += 7)
                samples << (QByteArray(1, char(lead)) + char(b) + char(c));
    for (const QByteArray &bytes : std::as_const(samples)) {
        const QString name = RemoteName::fromBytes(bytes);
        // The failing bytes are reported in hex, since many of them can't be printed as text.
        if (RemoteName::toBytes(name) != bytes)
            QFAIL(qPrintable(QStringLiteral("lost: %1").arg(QString::fromLatin1(bytes.toHex()))));
        // Valid UTF-8 reads as Qt reads it.
        if (bytes.isValidUtf8() && !name.contains(QChar(0xFFFD)) && QString::fromUtf8(bytes) != name)
            QFAIL(qPrintable(QStringLiteral("misread: %1").arg(QString::fromLatin1(bytes.toHex()))));
    }
}

void TestPaths::longNamesAreShortenedInErrorTexts_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("shortened");

    QTest::newRow("short") << QStringLiteral("/srv/notes.txt") << false;
    QTest::newRow("thousands of characters")
        << QStringLiteral("/srv/") + QString(5000, u'x') + QStringLiteral("-end.txt") << true;
    QTest::newRow("thousands of bytes, not UTF-8")
        << QStringLiteral("/srv/") + RemoteName::fromBytes(QByteArray(3000, '\xE9')) + QStringLiteral(".txt") << true;
    // An emoji takes two UTF-16 units, so a cut that counts units could fall between its halves.
    // Ten in a row between the letters give such a cut room to land there.
    QTest::newRow("emoji at the cut")
        << QStringLiteral("/") + QString(300, u'a') + QStringLiteral("😀😀😀😀😀😀😀😀😀😀") + QString(300, u'b') << true;
}

void TestPaths::longNamesAreShortenedInErrorTexts()
{
    QFETCH(QString, path);
    QFETCH(bool, shortened);
    const TransferError remote = TransferError::remote(QStringLiteral("SSH_FX_FAILURE"), path, QStringLiteral("Failure"));
    const TransferError local = TransferError::localWriteFailed(QUrl::fromLocalFile(path), QStringLiteral("No space"));
    // The payload keeps the path as given.
    QCOMPARE(remote.path(), path);
    for (const QString &text : {remote.description(), local.description()}) {
        // The limit applies to the shortened rows alone; on failure the actual length is printed.
        QVERIFY2(text.size() < 200 || !shortened, qPrintable(QString::number(text.size())));
        // The ellipsis must be there when something was left out and must be missing when the path
        // is shown in full.
        QCOMPARE(text.contains(QChar(0x2026)), shortened);
        QVERIFY(!RemoteName::hasRawBytes(text));
        // Never half a surrogate pair.
        for (qsizetype i = 0; i < text.size(); ++i) {
            // The index moves on inside the check, so the low half is consumed with its high half
            // and not judged as a stray one in the next round. The bound is tested first, which
            // keeps a high half at the very end from reading past the text.
            if (text[i].isHighSurrogate())
                QVERIFY(i + 1 < text.size() && text[++i].isLowSurrogate());
            else
                QVERIFY(!text[i].isLowSurrogate());
        }
    }
    // Its start and its end stay.
    QVERIFY(remote.description().contains(RemoteName::readable(path).left(20)));
    // The end matters because it holds the extension: for the row of 5000 letters these ten
    // characters are "xx-end.txt". They have to stand directly before the server's message.
    QVERIFY(remote.description().contains(RemoteName::readable(path).right(10) + QStringLiteral(" (Failure)")));
}

void TestPaths::initTestCase()
{
    // displayModified compares with QLocale(), and the sizes are expected with a decimal point, as
    // in "1.5 MB". A fixed default keeps both independent of the settings of the machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TestPaths::normalise_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty") << "" << "/";
    QTest::newRow("spaces only") << "   " << "/";
    QTest::newRow("root") << "/" << "/";
    QTest::newRow("double root") << "//" << "/";
    QTest::newRow("relative with trailing slash") << "a/b/" << "/a/b";
    // The ends are trimmed first, then runs of slashes shrink to one and the trailing slash goes.
    QTest::newRow("padded, doubled slashes") << " /a//b///c/ " << "/a/b/c";
    QTest::newRow("dots are not resolved") << "/a/./b/../c" << "/a/./b/../c";
    QTest::newRow("inner spaces and case stay") << "/My Files/Sub Dir" << "/My Files/Sub Dir";
    QTest::newRow("tabs and unicode spaces trimmed") << "\t\u00A0/a/\u2003" << "/a";
    // A line break is not trimmed, unlike the tab and the Unicode spaces above, because it can be
    // part of a file name. Here it becomes a component of its own below the root.
    QTest::newRow("line break is a name") << "\n/a" << "/\n/a";
    QTest::newRow("trailing line break kept") << "/a\n" << "/a\n";
}

void TestPaths::normalise()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(RemotePath::normalise(path), expected);
    QCOMPARE(RemotePath::normalise(expected), expected); // idempotent
}

void TestPaths::join_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    QTest::newRow("root") << "/" << "a" << "/a";
    QTest::newRow("one slash each dropped") << "/a/" << "/b" << "/a/b";
    // At most one slash is dropped on either side and one is put between: "/a//" becomes "/a/",
    // and with "/" and "b" that makes "/a//b". Collapsing the rest is left to normalise.
    QTest::newRow("only one trailing slash dropped") << "/a//" << "b" << "/a//b";
    QTest::newRow("only one leading slash dropped") << "/a" << "//b" << "/a//b";
    QTest::newRow("empty directory") << "" << "b" << "/b";
    QTest::newRow("relative stays relative") << "a" << "b" << "a/b";
    // Nothing is dropped for an empty name, so the result ends in the separator and is not the
    // directory's own path.
    QTest::newRow("empty name leaves a slash") << "/a" << "" << "/a/";
    QTest::newRow("relative path keeps its slash") << "/home/u" << "sites/" << "/home/u/sites/";
    QTest::newRow("not trimmed") << " /a" << "b " << " /a/b ";
}

void TestPaths::join()
{
    QFETCH(QString, directory);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(RemotePath::join(directory, name), expected);
}

void TestPaths::parentAndLastComponent_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QString>("last");

    // The root is its own parent and its own last component, so code that climbs upwards has to
    // stop at "/" and can't wait for an empty path.
    QTest::newRow("root") << "/" << "/" << "/";
    QTest::newRow("empty") << "" << "/" << "/";
    QTest::newRow("top level") << "/a" << "/" << "a";
    QTest::newRow("trailing slash") << "/a/b/" << "/a" << "b";
    QTest::newRow("relative") << "a/b" << "/a" << "b";
    // Both functions accept a path as typed: this one gives the same answers as "/x/y.txt".
    QTest::newRow("padded") << "  //x//y.txt  " << "/x" << "y.txt";
    QTest::newRow("dot-dot is a name") << "/a/.." << "/a" << "..";
}

void TestPaths::parentAndLastComponent()
{
    QFETCH(QString, path);
    QFETCH(QString, parent);
    QFETCH(QString, last);
    QCOMPARE(RemotePath::parent(path), parent);
    QCOMPARE(RemotePath::lastComponent(path), last);
}

void TestPaths::breadcrumb_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("pairs"); // name, path, name, path…

    QTest::newRow("root") << "/" << QStringList {"/", "/"};
    QTest::newRow("blank") << " " << QStringList {"/", "/"};
    // A crumb holds the whole path from the root, not just its own part, and the root itself comes
    // first.
    QTest::newRow("relative, doubled and trailing slashes")
        << "a//b/" << QStringList {"/", "/", "a", "/a", "b", "/a/b"};
    QTest::newRow("deep") << "/srv/www/site one"
                          << QStringList {"/", "/", "srv", "/srv", "www", "/srv/www",
                                          "site one", "/srv/www/site one"};
}

void TestPaths::breadcrumb()
{
    QFETCH(QString, path);
    QFETCH(QStringList, pairs);
    // The crumbs are flattened in order, so one list comparison covers their number, names and
    // paths.
    const QList<RemotePath::Crumb> crumbs = RemotePath::breadcrumb(path);
    QStringList flat;
    for (const RemotePath::Crumb &crumb : crumbs)
        flat << crumb.name << crumb.path;
    QCOMPARE(flat, pairs);
}

void TestPaths::permissionString_data()
{
    QTest::addColumn<RemoteFile::Kind>("kind");
    QTest::addColumn<std::optional<quint32>>("mode");
    QTest::addColumn<QString>("expected"); // empty: none

    // The modes are octal with the file type in the bits above 07777: 040000 is a directory, and
    // 755 gives "rwxr-xr-x".
    QTest::newRow("directory 40755") << RemoteFile::Kind::Directory << std::optional<quint32>(040755)
                                     << "drwxr-xr-x";
    QTest::newRow("regular 100644") << RemoteFile::Kind::File << std::optional<quint32>(0100644)
                                    << "-rw-r--r--";
    QTest::newRow("link 120777") << RemoteFile::Kind::Symlink << std::optional<quint32>(0120777)
                                 << "lrwxrwxrwx";
    // Without type bits the first character is "?", though the kind says it is a file. The device
    // below gets the same sign, as its type has no letter here.
    QTest::newRow("no type bits") << RemoteFile::Kind::File << std::optional<quint32>(0644)
                                  << "?rw-r--r--";
    QTest::newRow("character device") << RemoteFile::Kind::Other << std::optional<quint32>(020666)
                                      << "?rw-rw-rw-";
    QTest::newRow("type from the mode, not the kind")
        << RemoteFile::Kind::Symlink << std::optional<quint32>(0100600) << "-rw-------";
    // The bits 07000 are dropped, where ls would put "s" or "t" in place of an "x".
    QTest::newRow("setuid, setgid, sticky not shown")
        << RemoteFile::Kind::File << std::optional<quint32>(0107777) << "-rwxrwxrwx";
    // Only the low 16 bits count: 0x41ED is octal 040755, the same mode as in the first row.
    QTest::newRow("high bits ignored")
        << RemoteFile::Kind::Directory << std::optional<quint32>(0xFFFF41EDu) << "drwxr-xr-x";
    QTest::newRow("absent") << RemoteFile::Kind::File << std::optional<quint32>() << "";
}

void TestPaths::permissionString()
{
    QFETCH(RemoteFile::Kind, kind);
    QFETCH(std::optional<quint32>, mode);
    QFETCH(QString, expected);
    const auto text = entry(QStringLiteral("x"), kind, mode).permissionString();
    // A missing mode has to give no value at all, not an empty string. Below, value_or turns an
    // unexpected missing value into a failed comparison and not into an access to an empty
    // optional.
    if (expected.isEmpty())
        QCOMPARE(text, std::nullopt);
    else
        QCOMPARE(text.value_or(QString()), expected);
}

void TestPaths::systemImage_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<RemoteFile::Kind>("kind");
    QTest::addColumn<QString>("expected");

    const auto file = RemoteFile::Kind::File;
    // For directories and links the kind decides and the extension is ignored. The other kinds go
    // by extension, as the last row shows for Other.
    QTest::newRow("directory whatever its name") << "photo.jpg" << RemoteFile::Kind::Directory << "folder.fill";
    QTest::newRow("symlink") << "a.jpg" << RemoteFile::Kind::Symlink << "arrowshape.turn.up.right";
    QTest::newRow("upper-case JPG") << "IMG_1.JPG" << file << "photo";
    QTest::newRow("webp") << "a.webp" << file << "photo";
    QTest::newRow("tiff") << "a.TiFF" << file << "photo";
    QTest::newRow("film") << "clip.m4v" << file << "film";
    // The text after the last dot counts, so this is looked up as "gz" and not as "tar".
    QTest::newRow("last extension only") << "backup.tar.gz" << file << "archivebox";
    QTest::newRow("dmg") << "x.dmg" << file << "archivebox";
    QTest::newRow("pdf") << "doc.pdf" << file << "doc.richtext";
    QTest::newRow("markdown") << "README.md" << file << "doc.text";
    QTest::newRow("plist") << "Info.plist" << file << "chevron.left.forwardslash.chevron.right";
    QTest::newRow("no extension") << "Makefile" << file << "doc";
    // A dot at the start begins a hidden name and not an extension, so this is no photo.
    QTest::newRow("dot and extension only") << ".jpg" << file << "doc";
    QTest::newRow("trailing dot") << "photo." << file << "doc";
    QTest::newRow("unknown") << "a.xyz" << file << "doc";
    QTest::newRow("other kind by extension") << "pipe.log" << RemoteFile::Kind::Other << "doc.text";
}

void TestPaths::systemImage()
{
    QFETCH(QString, name);
    QFETCH(RemoteFile::Kind, kind);
    QFETCH(QString, expected);
    QCOMPARE(entry(name, kind).systemImage(), expected);
}

void TestPaths::hidden()
{
    QVERIFY(entry(QStringLiteral(".profile")).isHidden());
    QVERIFY(entry(QStringLiteral(".")).isHidden());
    QVERIFY(!entry(QStringLiteral("a.b")).isHidden());
    QVERIFY(entry(QStringLiteral("d"), RemoteFile::Kind::Directory).isDirectory());
    // A link is not reported as a directory here; the entry does not say what it points to.
    QVERIFY(!entry(QStringLiteral("l"), RemoteFile::Kind::Symlink).isDirectory());
    // The id is the path, so entries of the same name in different directories stay apart.
    QCOMPARE(entry(QStringLiteral("a")).id(), QStringLiteral("/d/a"));
}

void TestPaths::displaySize_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("expected");

    QTest::newRow("zero") << qint64(0) << "Zero KB";
    QTest::newRow("one byte") << qint64(1) << "1 byte";
    QTest::newRow("bytes") << qint64(999) << "999 bytes";
    // Units go in steps of 1000, not 1024.
    QTest::newRow("one KB") << qint64(1000) << "1 KB";
    QTest::newRow("whole KB") << qint64(12345) << "12 KB";
    // Rounding can change the unit: 999.6 KB would round to 1000 KB, so it is shown as 1 MB.
    QTest::newRow("rounds up to MB") << qint64(999600) << "1 MB";
    QTest::newRow("MB one decimal") << qint64(1500000) << "1.5 MB";
    QTest::newRow("GB two decimals") << qint64(2050000000) << "2.05 GB";
    QTest::newRow("trailing zeros dropped") << qint64(3000000000) << "3 GB";
    QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "9.22 EB";
    QTest::newRow("negative") << qint64(-12) << "-12 bytes";
    // The magnitude of this value does not fit in qint64, so simply negating it would overflow.
    QTest::newRow("smallest") << std::numeric_limits<qint64>::min() << "-9.22 EB";
}

void TestPaths::displaySize()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, expected);
    QCOMPARE(ByteCountFormatter::fileSize(bytes), expected);
    QCOMPARE(entry(QStringLiteral("f"), RemoteFile::Kind::File, std::nullopt, bytes).displaySize(), expected);
    QCOMPARE(entry(QStringLiteral("l"), RemoteFile::Kind::Symlink, std::nullopt, bytes).displaySize(), expected);
    // A directory shows a dash whatever size it carries; the bytes are U+2014 in UTF-8.
    QCOMPARE(entry(QStringLiteral("d"), RemoteFile::Kind::Directory, std::nullopt, bytes).displaySize().toUtf8(),
             QByteArray("\xE2\x80\x94"));
}

void TestPaths::displayModified()
{
    RemoteFile file = entry(QStringLiteral("f"));
    QCOMPARE(file.displayModified().toUtf8(), QByteArray("\xE2\x80\x94"));
    file.modified = QDateTime(QDate(2024, 3, 9), QTime(14, 5), QTimeZone::utc());
    // The entry is set in UTC but shown in local time, so the expected text is converted in the
    // same way and the test passes in any time zone.
    const QString expected = QLocale().toString(file.modified->toLocalTime(), QLocale::ShortFormat);
    QCOMPARE(file.displayModified(), expected);
    // This guards the comparison above against two equally empty texts. No time zone moves 9 March
    // out of 2024, so the "24" holds everywhere.
    QVERIFY(expected.contains(QStringLiteral("24")));
}

void TestPaths::kindConvertsOnlyExactText()
{
    for (auto kind : {RemoteFile::Kind::File, RemoteFile::Kind::Directory, RemoteFile::Kind::Symlink,
                      RemoteFile::Kind::Other})
        QCOMPARE(RemoteFile::kindFromString(RemoteFile::toString(kind)), kind);
    QCOMPARE(RemoteFile::toString(RemoteFile::Kind::Symlink), QStringLiteral("symlink"));
    // The match is case-sensitive and takes no short forms; anything else yields an empty
    // optional, not a default kind.
    QVERIFY(!RemoteFile::kindFromString(QStringLiteral("File")));
    QVERIFY(!RemoteFile::kindFromString(QStringLiteral("dir")));
}

void TestPaths::equalityAndHashSeeEveryField()
{
    // Each variant starts again from this base and differs from it in one field, so an equality
    // that skips a field fails on exactly that variant. A new field needs a variant of its own
    // here.
    const RemoteFile base(QStringLiteral("a"), QStringLiteral("/a"), RemoteFile::Kind::File, 5,
                          QDateTime::fromSecsSinceEpoch(1000, QTimeZone::utc()), 0100644);
    QList<RemoteFile> variants;
    RemoteFile v = base;
    v.name = QStringLiteral("b");
    variants << v;
    v = base;
    v.path = QStringLiteral("/b");
    variants << v;
    v = base;
    v.kind = RemoteFile::Kind::Other;
    variants << v;
    v = base;
    v.size = 6;
    variants << v;
    v = base;
    v.modified.reset();
    variants << v;
    v = base;
    v.permissions.reset();
    variants << v;
    v = base;
    // Permissions of 0 are a known mode and must stay distinct from the absent ones in the variant
    // before.
    v.permissions = 0;
    variants << v;

    QSet<RemoteFile> set {base};
    for (const RemoteFile &variant : variants) {
        QVERIFY(variant != base);
        set.insert(variant);
    }
    // The seven variants must also differ from each other, which gives eight elements with the
    // base. Equal hashes alone would not lower the count, since the set still compares the
    // elements.
    QCOMPARE(set.size(), variants.size() + 1);
    RemoteFile same = base;
    // The time is 1000 seconds after the epoch, 00:16:40 in UTC and 01:16:40 at this offset. The
    // two compare as equal, so their hashes must be equal too, or a set could hold the same file
    // twice.
    same.modified = base.modified->toTimeZone(QTimeZone(3600)); // the same instant
    QVERIFY(same == base);
    QCOMPARE(qHash(same), qHash(base));
}

QTEST_GUILESS_MAIN(TestPaths)
#include "tst_paths.moc"
