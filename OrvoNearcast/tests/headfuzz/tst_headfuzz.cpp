// Mutation fuzzing of the request head reader: whatever bytes arrive, it must answer "need more",
// a head, or one of its errors, consistently with the buffer, and never crash (ASan runs this).
// One fixed seed, plus one from the clock that is printed; FERRO_FUZZ_SEED reruns a given seed.

#include "OrvoNearcast/HTTPMessage.h"
#include "TestSupport/TestSupport.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <string_view>

namespace {

constexpr int iterationsPerSeed = 40000;
// A slow or loaded machine stops early rather than stretching the suite.
constexpr qint64 budgetPerSeedMSecs = 60000;

const QList<QByteArray> &corpus()
{
    static const QList<QByteArray> heads = {
        "GET /info HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nX-Nearcast-Auth: mura-quixotic-bramble\r\n\r\n",
        "POST /upload?x=1&y=%zz&&z HTTP/1.1\r\nContent-Length: 12\r\nContent-Type: application/json; "
        "charset=utf-8\r\nX-Nearcast-Filename: caf%C3%A9.orvosites\r\nTransfer-Encoding: gzip, chunked"
        "\r\n\r\nbody-bytes!!",
        "post /pair HTTP/1.1\r\nX-Nearcast-Auth: enrol abc\r\n\tX: \xc2\xa0v\xc2\xa0\r\n\r\n",
        "GET /a%20b HTTP/1.1\r\nx-a: 1\r\nX-A: 2\r\n: bad\r\n\r\n",
        "\r\n\r\n",
        "GET\t/\tHTTP/1.1\r\n\r\n",
    };
    return heads;
}

const QList<QByteArray> &tokens()
{
    static const QList<QByteArray> pieces = {"\r\n", "\r\n\r\n", "\r", "\n", "%", "%2", "%zz", "%C3",
                                             "%A9", ":", " ", "\t", "?", "&", "=", "\xc2\xa0",
                                             "\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                             "Content-Length: ", "-9223372036854775808",
                                             "99999999999999999999", QByteArray("\0", 1)};
    return pieces;
}

QByteArray mutate(const QByteArray &bytes, QRandomGenerator &rng)
{
    // Growth around the size bound of a head.
    return TestSupport::mutate(bytes, rng, tokens(), corpus(), [&rng](QByteArray &grown, qsizetype at) {
        grown.insert(at, QByteArray(qsizetype(rng.bounded(HTTPMessage::maxHeadBytes + 64)), 'h'));
    });
}

bool isHorizontalSpace(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// What the reader made of a buffer, in a form that compares: "more", "head <consumed>" or
// "error <kind>".
QString verdict(QByteArrayView bytes)
{
    try {
        const auto parsed = HTTPMessage::parseRequestHead(bytes);
        return parsed ? QStringLiteral("head %1").arg(parsed->consumed) : QStringLiteral("more");
    } catch (const HTTPParseError &error) {
        return QStringLiteral("error %1").arg(int(error.kind()));
    }
}

// The verdict when the bytes arrive in reads of random sizes, as a receive session offers
// them: the first answer that is not "more" decides.
QString verdictInPieces(const QByteArray &bytes, QRandomGenerator &rng)
{
    qsizetype offered = 0;
    for (;;) {
        offered = qMin(bytes.size(), offered + 1 + qsizetype(rng.bounded(4096)));
        const QString answer = verdict(QByteArrayView(bytes).first(offered));
        if (answer != QLatin1StringView("more") || offered == bytes.size())
            return answer;
    }
}

// Checks one buffer; returns an explanation when the reader's answer does not fit the bytes.
QString check(const QByteArray &bytes, QRandomGenerator &rng)
{
    const std::string_view view(bytes.constData(), size_t(bytes.size()));
    const size_t terminator = view.find("\r\n\r\n");
    const bool complete = terminator != std::string_view::npos;
    // A complete head is refused exactly when some prefix without its blank line would have been.
    const bool tooLarge = complete ? qsizetype(terminator) + 3 > HTTPMessage::maxHeadBytes
                                   : bytes.size() > HTTPMessage::maxHeadBytes;
    if (verdictInPieces(bytes, rng) != verdict(bytes))
        return QStringLiteral("answer depends on how the bytes were split into reads");
    std::optional<HTTPMessage::ParsedHead> parsed;
    try {
        parsed = HTTPMessage::parseRequestHead(bytes);
    } catch (const HTTPParseError &error) {
        if (error.kind() == HTTPParseError::Kind::headTooLarge) {
            if (!tooLarge)
                return QStringLiteral("headTooLarge for a buffer it should not refuse");
        } else if (!complete) {
            return QStringLiteral("parse error before the terminator arrived");
        } else if (tooLarge) {
            return QStringLiteral("a head over the limit refused for another reason");
        }
        return {};
    }
    if (tooLarge)
        return QStringLiteral("a head over the limit was not refused");
    if (!parsed) {
        if (complete)
            return QStringLiteral("asked for more although it could decide");
        return {};
    }
    if (!complete || parsed->consumed != qsizetype(terminator + 4))
        return QStringLiteral("consumed count does not end at the first terminator");
    const HTTPRequestHead &head = parsed->head;
    if (head.method.isEmpty() || head.method != head.method.toUpper())
        return QStringLiteral("method not upper-case");
    for (auto it = head.headers.cbegin(); it != head.headers.cend(); ++it) {
        const QString &name = it.key();
        if (name.isEmpty() || name != name.toLower())
            return QStringLiteral("header name not lower-case");
        if (isHorizontalSpace(name.front()) || isHorizontalSpace(name.back()))
            return QStringLiteral("header name not trimmed");
        const QString &value = it.value();
        if (!value.isEmpty() && (isHorizontalSpace(value.front()) || isHorizontalSpace(value.back())))
            return QStringLiteral("header value not trimmed");
    }
    if (const auto length = head.contentLength()) {
        static const QRegularExpression strict(QStringLiteral("^[+-]?[0-9]+$"));
        if (!strict.match(*head.header(QStringLiteral("content-length"))).hasMatch())
            return QStringLiteral("content length read from a loose value");
    }
    // The head alone parses to the same result: nothing after the terminator was looked at.
    const auto again = HTTPMessage::parseRequestHead(QByteArrayView(bytes).first(parsed->consumed));
    if (!again || again->head != head)
        return QStringLiteral("head depends on the bytes after it");
    return {};
}

} // namespace

class TestHeadFuzz : public QObject {
    Q_OBJECT
private slots:
    void mutatedHeads_data();
    void mutatedHeads();
};

void TestHeadFuzz::mutatedHeads_data()
{
    TestSupport::addFuzzSeedRows(20261212);
}

void TestHeadFuzz::mutatedHeads()
{
    QFETCH(quint32, seed);
    QRandomGenerator rng(seed);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < iterationsPerSeed && !clock.hasExpired(budgetPerSeedMSecs); ++i) {
        const QByteArray base = corpus().at(rng.bounded(int(corpus().size())));
        const QByteArray bytes = mutate(base, rng);
        const QString problem = check(bytes, rng);
        if (!problem.isEmpty()) {
            qWarning("seed %u iteration %d: %s\n%s", seed, i, qPrintable(problem),
                     bytes.left(400).toPercentEncoding(" :/=&?").constData());
            QFAIL("reader answer does not fit the buffer");
        }
        // Also the target splitter alone, on the raw bytes read as text.
        HTTPMessage::parseTarget(QString::fromUtf8(bytes.left(512)));
    }
}

QTEST_GUILESS_MAIN(TestHeadFuzz)
#include "tst_headfuzz.moc"
