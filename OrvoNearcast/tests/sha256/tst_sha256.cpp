#include "OrvoNearcast/Sha256.h"

#include <QCryptographicHash>
#include <QList>
#include <QTest>

// The body hasher that runs beside a receiving thread: its digest must be that of the bytes in
// the order they were handed over, however they were cut, and it must end cleanly when the
// body is abandoned half-way.
class TestSha256 : public QObject {
    Q_OBJECT
private slots:
    void digestOfPiecesInOrder_data();
    void digestOfPiecesInOrder();
    void piecesChangedAfterHandOverCountAsHandedOver();
    void abandonedBodyEndsTheThread_data();
    void abandonedBodyEndsTheThread();
};

namespace {

QList<QByteArray> pieces(int count, int largest)
{
    QList<QByteArray> list;
    for (int i = 0; i < count; ++i) {
        QByteArray piece(1 + (i * 7919) % largest, Qt::Uninitialized);
        for (qsizetype j = 0; j < piece.size(); ++j)
            piece[j] = char((i * 31 + j) & 0xff);
        list << piece;
    }
    return list;
}

} // namespace

void TestSha256::digestOfPiecesInOrder_data()
{
    QTest::addColumn<QList<QByteArray>>("body");
    QTest::addColumn<int>("maximumPending");

    QTest::newRow("nothing") << QList<QByteArray>{} << 16;
    QTest::newRow("empty pieces only") << QList<QByteArray>{QByteArray(), QByteArray()} << 16;
    QTest::newRow("one byte") << QList<QByteArray>{QByteArray("x")} << 16;
    QTest::newRow("one large piece") << QList<QByteArray>{QByteArray(3 * 1024 * 1024 + 5, 'a')} << 16;
    QTest::newRow("far more pieces than may wait") << pieces(2000, 700) << 16;
    QTest::newRow("one piece waiting at a time") << pieces(500, 70'000) << 1;
}

void TestSha256::digestOfPiecesInOrder()
{
    QFETCH(QList<QByteArray>, body);
    QFETCH(int, maximumPending);

    QCryptographicHash expected(QCryptographicHash::Sha256);
    ConcurrentSha256 hasher(maximumPending);
    for (const QByteArray &piece : std::as_const(body)) {
        expected.addData(piece);
        hasher.addData(piece);
    }
    QCOMPARE(hasher.result().toHex(), expected.result().toHex());
}

void TestSha256::piecesChangedAfterHandOverCountAsHandedOver()
{
    // The caller's buffer is shared, not copied: writing to it afterwards detaches it.
    QByteArray buffer(64 * 1024, 'a');
    ConcurrentSha256 hasher;
    for (int i = 0; i < 50; ++i) {
        hasher.addData(buffer);
        buffer.fill(char('b' + i % 20));
    }
    QCryptographicHash expected(QCryptographicHash::Sha256);
    expected.addData(QByteArray(64 * 1024, 'a'));
    for (int i = 0; i < 49; ++i)
        expected.addData(QByteArray(64 * 1024, char('b' + i % 20)));
    QCOMPARE(hasher.result().toHex(), expected.result().toHex());
}

void TestSha256::abandonedBodyEndsTheThread_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("maximumPending");
    QTest::newRow("before any piece") << 0 << 16;
    QTest::newRow("with pieces still waiting") << 64 << 64;
    QTest::newRow("while the queue is full") << 200 << 2;
}

void TestSha256::abandonedBodyEndsTheThread()
{
    QFETCH(int, count);
    QFETCH(int, maximumPending);
    // Ending without asking for the digest, as a cut connection does, must neither hang nor
    // leave the thread behind (the sanitizers see a leak or a join on a dead object).
    auto hasher = std::make_unique<ConcurrentSha256>(maximumPending);
    for (const QByteArray &piece : pieces(count, 256 * 1024))
        hasher->addData(piece);
    hasher.reset();
}

QTEST_GUILESS_MAIN(TestSha256)
#include "tst_sha256.moc"
