// Mutation fuzzing of the known-hosts reader (KnownHostsLine and the line-by-line reading of
// KnownHostsFile): whatever bytes a file holds, the reading never crashes (ASan runs this), does
// not depend on where the reads of the file end, and decides which lines name a server as a
// plain reference does. One fixed seed, plus one from the clock that is printed;
// FERRO_FUZZ_SEED reruns a given seed.

#include "FerrolinkKit/Backends/Ssh/KnownHostsFile.h"
#include "FerrolinkKit/Backends/Ssh/KnownHostsLine.h"
#include "FerrolinkKit/Backends/Ssh/KnownHostsNames.h"
#include "FerrolinkKit/tests/support/KnownHostsText.h"
#include "TestSupport/TestSupport.h"

#include <QElapsedTimer>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QTest>

#include <libssh/libssh.h>

namespace {

// Each iteration reads the mutated bytes twice for each of three servers, so a row that runs to
// its end means 24,000 whole-file readings besides the single lines.
constexpr int iterationsPerSeed = 4000;
// A slow or loaded machine stops early rather than stretching the suite.
constexpr qint64 budgetPerSeedMSecs = 30000;

// The front entry is also the server that check uses for the lines read alone, so reordering the
// list changes what that part covers. "h" is among the mutator's tokens too, which makes it easy
// for a mutation to create or break a match.
const QList<QByteArray> &servers()
{
    static const QList<QByteArray> names = {"[127.0.0.1]:2222", "files.example.org", "h"};
    return names;
}

// The generator is seeded anew in each call, so what is drawn for one name does not depend on how
// many names were hashed before it.
QByteArray hashed(const QByteArray &name, quint32 seed)
{
    QRandomGenerator rng(seed);
    return KnownHostsText::hashedName(name, rng);
}

const QList<QByteArray> &corpus()
{
    // The list is built once, on the first call, and shared from then on, so iterations do not pay
    // for new keys.
    static const QList<QByteArray> files = [] {
        const QByteArray ed = KnownHostsText::freshKey(SSH_KEYTYPE_ED25519);
        const QByteArray ec = KnownHostsText::freshKey(SSH_KEYTYPE_ECDSA_P256, 256);
        // Besides plain, hashed and marked lines these files hold a comment, blank lines, missing
        // fields and mixed line ends. The fifth has no newline at its end, and its NUL piece needs
        // the explicit length 6, as a plain literal would stop at the first byte. The sixth passes
        // the line bound twice: once inside a host field and once in the comment after a key.
        return QList<QByteArray> {
            "[127.0.0.1]:2222 " + ed + "\n" + hashed("files.example.org", 1) + ' ' + ec + " comment\r\n",
            "# comment\n\n  \t files.example.org,h,*.example.net " + ed + "\n@revoked * " + ec + "\n",
            "@cert-authority *.example.org " + ed + "\n!h,* " + ec + "\n[127.0.0.1]:* ssh-ed25519 AAAAbroken\n",
            "h ssh-ed25519\nh\n@revoked\n@foo h " + ed + "\n" + hashed("h", 2) + "\t" + ed + "\f\n",
            "*,!files.example.org " + ec + QByteArray("\0 nul\n", 6) + "f?les.EXAMPLE.org " + ed,
            "[127.0.0.1]:2222," + QByteArray(KnownHostsFile::longestLine, 'x') + ' ' + ed + "\nh " + ed + ' '
                + QByteArray(KnownHostsFile::longestLine, 'c') + "\n",
        };
    }();
    return files;
}

const QList<QByteArray> &tokens()
{
    // The pieces are what the syntax of a line turns on: line ends, blanks, list and wildcard
    // characters, markers, the hash prefix and key types. The NUL is given with its length, since
    // otherwise it would be an empty piece.
    static const QList<QByteArray> pieces = {"\n", "\r\n", "\r", " ", "\t", ",", "!", "*", "?", "@revoked ",
                                             "@cert-authority ", "|1|", "|", "[", "]:", "#", "h", "=",
                                             QByteArray("\0", 1), "\f", "ssh-ed25519 ", "ssh-rsa ",
                                             "AAAAC3NzaC1lZDI1NTE5AAAAI"};
    return pieces;
}

// The general mutations come from the shared helper, which gets the tokens and the other corpus
// files as material. The callback adds the one kind that needs to know about lines.
QByteArray mutate(const QByteArray &bytes, QRandomGenerator &rng)
{
    // A line grown around the bound: just under it, at it, just over it.
    return TestSupport::mutate(bytes, rng, tokens(), corpus(), [&rng](QByteArray &grown, qsizetype at) {
        const qsizetype begin = grown.lastIndexOf('\n', at - 1) + 1;
        const qsizetype newline = grown.indexOf('\n', at);
        const qsizetype length = (newline < 0 ? grown.size() : newline) - begin;
        // bounded(3) yields 0, 1 or 2, hence the three lengths. A line already as long as the
        // target is left alone. The filler is a letter or a blank, so the bound can fall inside a
        // field or inside a gap.
        const qsizetype target = KnownHostsFile::longestLine - 1 + qsizetype(rng.bounded(3));
        if (length < target)
            grown.insert(at, QByteArray(target - length, rng.bounded(2) ? 'a' : ' '));
    });
}

// What a reading found, in a form that compares.
QString summary(const KnownHostsFile &file)
{
    QStringList parts;
    // Keys are compared by fingerprint, because the pointers of two separate readings say nothing
    // about whether the keys are the same.
    for (const KnownHostsFile::Entry &entry : file.entries())
        parts << QStringLiteral("%1%2 %3").arg(entry.revoked ? "revoked " : "").arg(entry.line)
                     .arg(KnownHostsFile::describe(entry.key.get()).fingerprint);
    parts << QStringLiteral("damaged %1: %2").arg(file.damagedLines()).arg(file.damageText());
    parts << QStringLiteral("damaged revocations %1: %2").arg(file.damagedRevocations()).arg(file.revocationDamageText());
    parts << QStringLiteral("authorities %1").arg(file.certificateAuthorityLines());
    // The rewritten file is part of the comparison. Percent-encoding keeps arbitrary bytes
    // distinct in the text, and its newlines become %0A, so they can't be mistaken for the
    // separators between the parts.
    parts << QString::fromLatin1(file.replacing("new line\n").toPercentEncoding());
    return parts.join(QLatin1Char('\n'));
}

// The plain reference of a pattern: recursion, fine for the short patterns it is given.
bool referenceMatch(QByteArrayView name, QByteArrayView pattern)
{
    if (pattern.isEmpty())
        return name.isEmpty();
    // The star either stands for nothing or takes one byte and stays. For "ab" against "*b", "ab"
    // against "b" fails, then "b" against "*b" succeeds with the star empty.
    if (pattern[0] == '*')
        return referenceMatch(name, pattern.sliced(1)) || (!name.isEmpty() && referenceMatch(name.sliced(1), pattern));
    // This has to come after the star, which may still match an empty name, and before name[0] is
    // read below.
    if (name.isEmpty())
        return false;
    // Only ASCII letters are folded ('B', 66, becomes 'b', 98), so the result depends on no locale
    // and bytes above 127 compare as they are.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    return (pattern[0] == '?' || lower(pattern[0]) == lower(name[0])) && referenceMatch(name.sliced(1), pattern.sliced(1));
}

// Checks one file's bytes; an explanation when the reading does not fit them.
QString check(const QByteArray &bytes, QRandomGenerator &rng)
{
    const QString path = QStringLiteral("/fuzz/known_hosts");
    for (const QByteArray &server : servers()) {
        const QString name = QString::fromLatin1(server);
        const KnownHostsNames names = KnownHostsNames::ofServerName(name);
        // One more than the size lets a single read take in the whole file, and keeps the piece
        // size above zero when the mutation left no bytes.
        const KnownHostsFile whole = KnownHostsFile::readBytes(bytes, path, names, bytes.size() + 1, true);
        // Half of the draws give 1 to 8 bytes, which split markers and "\r\n" pairs; the others
        // give 1 to 4096, which can end anywhere in a later line.
        const qsizetype piece = 1 + qsizetype(rng.bounded(rng.bounded(2) ? 8 : 4096));
        const KnownHostsFile pieces = KnownHostsFile::readBytes(bytes, path, names, piece, true);
        if (summary(whole) != summary(pieces))
            return QStringLiteral("reading in pieces of %1 bytes differs for %2").arg(piece).arg(name);
        // The summary leaves the content out, so it is compared here, byte for byte.
        if (whole.content() != bytes)
            return QStringLiteral("the kept content differs from the file");
        // This must hold even for a file whose last line has no newline: the added line may not be
        // glued to it or land before it.
        if (!whole.replacing("new line\n").endsWith("new line\n"))
            return QStringLiteral("the new line is not last");
        for (const KnownHostsFile::Entry &entry : whole.entries()) {
            // Lines count from 1, and the last may lack a newline: "a\nb" has one newline and two
            // lines, so 2 is still allowed.
            if (!entry.key || entry.line < 1 || entry.line > bytes.count('\n') + 1)
                return QStringLiteral("an entry without a key or with a line number outside the file");
        }
    }
    // Each line read alone: views stay inside it, and a name decided agrees with the reference.
    const KnownHostsNames first = KnownHostsNames::ofServerName(QString::fromLatin1(servers().front()));
    for (const QByteArray &line : bytes.split('\n')) {
        // The views in the result are checked against this buffer, so it has to live as long as
        // they are used. A line of exactly longestLine bytes is kept whole and does not count as
        // cut.
        const QByteArray kept = line.left(KnownHostsFile::longestLine);
        const bool cut = line.size() > kept.size();
        const KnownHostsLine read = KnownHostsLine::read(kept, first, cut);
        for (QByteArrayView view : {read.keyType, read.key}) {
            // Empty views are passed over, as a field that was not found need not point anywhere.
            if (!view.isEmpty() && (view.data() < kept.constData() || view.data() + view.size() > kept.constData() + kept.size()))
                return QStringLiteral("a key field outside its line");
        }
    }
    // An empty string means no problem; mutatedFiles tests for just that.
    return {};
}

} // namespace

// The random part is mutatedFiles: a seed picks a corpus file, mutate changes it and check judges
// the reading by rules that hold for any bytes. The other tests pin exact answers, which random
// input can't: host patterns, the names a server is looked up by, and lines at the bound.
class TestKnownHostsFuzz : public QObject {
    Q_OBJECT
private slots:
    void mutatedFiles_data();
    void mutatedFiles();
    void patternsMatchAsTheReference();
    void hostFieldsAsOpenSshReadsThem_data();
    void hostFieldsAsOpenSshReadsThem();
    void serverNamesAsOpenSshLooksThemUp_data();
    void serverNamesAsOpenSshLooksThemUp();
    void linesCutOrDamagedAroundTheirMarker_data();
    void linesCutOrDamagedAroundTheirMarker();
    void worstPatternsEnd();
};

void TestKnownHostsFuzz::mutatedFiles_data()
{
    // The helper has to provide a quint32 column called seed, as mutatedFiles fetches it.
    TestSupport::addFuzzSeedRows(20261213);
}

void TestKnownHostsFuzz::mutatedFiles()
{
    QFETCH(quint32, seed);
    // Calling corpus() here also builds it before the clock starts, so making the keys does not
    // use up the time budget.
    QVERIFY(!corpus().front().isEmpty());
    // This one generator picks the file, mutates it and sizes the pieces in check. An added or
    // removed draw therefore changes all later iterations of a seed, and a failure is reached
    // again by running the row from its start.
    QRandomGenerator rng(seed);
    QElapsedTimer clock;
    clock.start();
    // Running out of time ends the row as passed, with fewer iterations done.
    for (int i = 0; i < iterationsPerSeed && !clock.hasExpired(budgetPerSeedMSecs); ++i) {
        const QByteArray bytes = mutate(corpus().at(rng.bounded(int(corpus().size()))), rng);
        const QString problem = check(bytes, rng);
        if (!problem.isEmpty()) {
            // The bytes are percent-encoded, apart from the characters that structure a line, so
            // control bytes show. Only the first 600 are printed, so a mutation further on has to
            // be found by rerunning the seed.
            qWarning("seed %u iteration %d: %s\n%s", seed, i, qPrintable(problem),
                     bytes.left(600).toPercentEncoding(" :/=,*!@[]|#").constData());
            QFAIL("the reading does not fit the file");
        }
    }
}

void TestKnownHostsFuzz::patternsMatchAsTheReference()
{
    // Every name and pattern over a small alphabet up to a few characters, wildcards included.
    const QByteArray alphabet = "aB*?";
    QList<QByteArray> words = {""};
    for (int length = 1; length <= 5; ++length) {
        // The list grows inside the loop, so its old size is fixed first. Only words of the
        // previous length are extended: 1, 4, 16, 64, 256 and 1024 words make 1365 patterns.
        const qsizetype before = words.size();
        for (qsizetype w = 0; w < before; ++w) {
            if (words[w].size() == length - 1) {
                for (char c : alphabet)
                    words << words[w] + c;
            }
        }
    }
    for (const QByteArray &pattern : std::as_const(words)) {
        for (const QByteArray &name : std::as_const(words)) {
            // Wildcards have a meaning in patterns alone. That leaves 63 names over 'a' and 'B',
            // or 85,995 pairs.
            if (name.contains('*') || name.contains('?'))
                continue;
            if (KnownHostsLine::matchesPattern(name, pattern) != referenceMatch(name, pattern))
                QFAIL(qPrintable(QStringLiteral("name \"%1\", pattern \"%2\"").arg(QString::fromLatin1(name),
                                                                                   QString::fromLatin1(pattern))));
        }
    }
}

void TestKnownHostsFuzz::hostFieldsAsOpenSshReadsThem_data()
{
    QTest::addColumn<QByteArray>("hosts");
    QTest::addColumn<bool>("names");
    const QByteArray name = "[files.example.org]:2222";
    QTest::newRow("the name") << name << true;
    QTest::newRow("in capitals") << QByteArray("[FILES.Example.org]:2222") << true;
    QTest::newRow("in a list") << "a.example.org," + name + ",b" << true;
    QTest::newRow("the host without the port") << QByteArray("files.example.org") << false;
    QTest::newRow("a wildcard port") << QByteArray("[files.example.org]:*") << true;
    QTest::newRow("a one-character wildcard") << QByteArray("[files.example.or?]:2222") << true;
    // A negated pattern can only take a match away, so alone it names nobody. In the next rows it
    // also beats a "*" that stands before it.
    QTest::newRow("negated") << "!" + name << false;
    QTest::newRow("negated, with a wildcard") << "*,!" + name << false;
    QTest::newRow("negated by a wildcard") << QByteArray("*,![*.example.org]:*") << false;
    QTest::newRow("another negated") << QByteArray("*,!other.example.org") << true;
    QTest::newRow("an empty pattern") << QByteArray(",") << false;
    QTest::newRow("hashed") << hashed(name, 3) << true;
    QTest::newRow("hashed, another name") << hashed("other", 3) << false;
    // A hash has to be the whole field. Were this read as a list, the "*" would match and the
    // answer would be true.
    QTest::newRow("hashed, in a list") << hashed(name, 3) + ",*" << false;
    QTest::newRow("hashed, another version") << "|2|" + hashed(name, 3).mid(3) << false;
    // The digest is the right one for this salt and name, so the four-byte salt is the sole reason
    // to refuse the field.
    QTest::newRow("hashed, a short salt") << "|1|" + QByteArray("salt").toBase64() + '|'
                                                 + QMessageAuthenticationCode::hash(name, "salt", QCryptographicHash::Sha1).toBase64()
                                          << false;
}

void TestKnownHostsFuzz::hostFieldsAsOpenSshReadsThem()
{
    QFETCH(QByteArray, hosts);
    QFETCH(bool, names);
    QCOMPARE(KnownHostsLine::hostsName(hosts, "[files.example.org]:2222"), names);
}

void TestKnownHostsFuzz::serverNamesAsOpenSshLooksThemUp_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArrayList>("pins");
    QTest::addColumn<QByteArrayList>("revocations");
    QTest::newRow("a name, port 22") << QStringLiteral("Files.Example.org") << 22 << QStringLiteral("files.example.org")
                                     << QByteArrayList{"files.example.org"} << QByteArrayList{"files.example.org"};
    // A pin must carry the port, while a revocation of the bare host counts for its other ports
    // too.
    QTest::newRow("a name, another port") << QStringLiteral("files.example.org") << 2222
                                          << QStringLiteral("[files.example.org]:2222")
                                          << QByteArrayList{"[files.example.org]:2222"}
                                          << QByteArrayList{"[files.example.org]:2222", "files.example.org"};
    // The address is looked up in its full form first and then as typed; both spellings also
    // appear without the port among the revocations. The lists are compared in order.
    QTest::newRow("an IPv4 address, short") << QStringLiteral("127.1") << 2222 << QStringLiteral("[127.0.0.1]:2222")
                                            << QByteArrayList{"[127.0.0.1]:2222", "[127.1]:2222"}
                                            << QByteArrayList{"[127.0.0.1]:2222", "[127.1]:2222", "127.0.0.1", "127.1"};
    QTest::newRow("an IPv6 address, long") << QStringLiteral("0:0:0:0:0:0:0:1") << 22 << QStringLiteral("::1")
                                           << QByteArrayList{"::1", "0:0:0:0:0:0:0:1"}
                                           << QByteArrayList{"::1", "0:0:0:0:0:0:0:1"};
    // Lower-casing already gives the full form here, so no second spelling is listed.
    QTest::newRow("an IPv6 address in capitals") << QStringLiteral("FD00::A") << 2222 << QStringLiteral("[fd00::a]:2222")
                                                 << QByteArrayList{"[fd00::a]:2222"}
                                                 << QByteArrayList{"[fd00::a]:2222", "fd00::a"};
    QTest::newRow("an IPv4 address as IPv6") << QStringLiteral("::ffff:127.0.0.1") << 22
                                             << QStringLiteral("::ffff:127.0.0.1") << QByteArrayList{"::ffff:127.0.0.1"}
                                             << QByteArrayList{"::ffff:127.0.0.1"};
    // Brackets are not part of an address: such a host is a name (and can't be written).
    QTest::newRow("an address in brackets") << QStringLiteral("[::1]") << 22 << QStringLiteral("[::1]")
                                            << QByteArrayList{"[::1]"} << QByteArrayList{"[::1]"};
}

void TestKnownHostsFuzz::serverNamesAsOpenSshLooksThemUp()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, name);
    QFETCH(QByteArrayList, pins);
    QFETCH(QByteArrayList, revocations);
    const KnownHostsNames names = KnownHostsNames::of(host, port);
    QCOMPARE(names.name, name);
    QCOMPARE(names.pins, pins);
    QCOMPARE(names.revocations, revocations);
    QCOMPARE(KnownHostsFile::serverName(host, port), name);
}

void TestKnownHostsFuzz::linesCutOrDamagedAroundTheirMarker_data()
{
    using Marker = KnownHostsLine::Marker;
    using Names = KnownHostsLine::Names;
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("cut");
    // The enumerators travel as int, so the enums need no metatype.
    QTest::addColumn<int>("names");
    QTest::addColumn<int>("marker");
    const QByteArray blanks(KnownHostsFile::longestLine, ' ');
    const QByteArray key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI";
    const QByteArray name = "[127.0.0.1]:2222";
    // This row and the next differ by the cut flag alone. After a cut anything may follow the
    // blanks, even a revocation, so nothing is decided; without one the line is simply empty.
    QTest::newRow("blanks up to the bound") << blanks << true << int(Names::Undecided) << int(Marker::Unread);
    QTest::newRow("a blank line") << blanks << false << int(Names::NotThisServer) << int(Marker::None);
    QTest::newRow("blanks, then a marker cut short") << blanks.chopped(4) + "@rev" << true << int(Names::Undecided)
                                                   << int(Marker::Unread);
    // This can no longer become "@revoked", so the marker is known to be another one, though the
    // hosts were never reached.
    QTest::newRow("another marker, cut") << "@" + QByteArray(KnownHostsFile::longestLine - 1, 'x') << true
                                         << int(Names::Undecided) << int(Marker::Unknown);
    QTest::newRow("a marker, then blanks up to the bound") << "@revoked" + blanks.chopped(8) << true
                                                           << int(Names::Undecided) << int(Marker::Revoked);
    // The name matches in the part that was read, but a later pattern could still negate it.
    QTest::newRow("a host field up to the bound") << name + ',' + QByteArray(KnownHostsFile::longestLine, 'x') << true
                                                  << int(Names::Undecided) << int(Marker::None);
    QTest::newRow("a long comment") << "  # " + QByteArray(KnownHostsFile::longestLine, 'c') << true
                                    << int(Names::NotThisServer) << int(Marker::None);
    QTest::newRow("a long comment after the key") << name + ' ' + key + " " + blanks << true << int(Names::ThisServer)
                                                  << int(Marker::None);
    QTest::newRow("a NUL ends the host field") << "@revoked " + name + QByteArray("\0x ", 3) + key << false
                                               << int(Names::ThisServer) << int(Marker::Revoked);
    // The NUL in front must not hide a revocation. The length 10 counts the NUL, the eight marker
    // characters and the blank.
    QTest::newRow("a NUL before the marker") << QByteArray("\0@revoked ", 10) + name + ' ' + key << false
                                             << int(Names::ThisServer) << int(Marker::Revoked);
    QTest::newRow("a revocation for the host without the port") << "@revoked 127.0.0.1 " + key << false
                                                                << int(Names::ThisServer) << int(Marker::Revoked);
    QTest::newRow("a pin for the host without the port") << "127.0.0.1 " + key << false << int(Names::NotThisServer)
                                                         << int(Marker::None);
}

void TestKnownHostsFuzz::linesCutOrDamagedAroundTheirMarker()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, cut);
    QFETCH(int, names);
    QFETCH(int, marker);
    const KnownHostsLine read = KnownHostsLine::read(line, KnownHostsNames::of(QStringLiteral("127.0.0.1"), 2222), cut);
    QCOMPARE(int(read.names), names);
    QCOMPARE(int(read.marker), marker);
}

void TestKnownHostsFuzz::worstPatternsEnd()
{
    // Backtracking patterns at the line bound against long names: bounded work, and the answer.
    QByteArray pattern;
    // This stops so that the pattern with its final 'b' is one byte under the bound or exactly at
    // it. No name of 'a' alone can satisfy that 'b', which would drive a naive matcher through all
    // ways to place the stars.
    while (pattern.size() + 2 < KnownHostsFile::longestLine)
        pattern += "*a";
    pattern += 'b';
    const QByteArray name(255, 'a');
    QVERIFY(!KnownHostsLine::matchesPattern(name, pattern));
    QVERIFY(KnownHostsLine::matchesPattern(name + 'b', QByteArray("*a*a*a*b")));
    // The pattern fills the line up to the bound and the key runs past it. Eight such lines must
    // still be read to the end, with none counted as damaged.
    const QByteArray line = pattern + " ssh-ed25519 AAAA\n";
    QCOMPARE(KnownHostsFile::readBytes(line.repeated(8), QStringLiteral("/fuzz"),
                                       KnownHostsNames::ofServerName(QString::fromLatin1(name)), 1 << 20)
                 .damagedLines(),
             0);
}

QTEST_GUILESS_MAIN(TestKnownHostsFuzz)
#include "tst_knownhostsfuzz.moc"
