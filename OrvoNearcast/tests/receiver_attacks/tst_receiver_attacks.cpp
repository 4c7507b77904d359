// The receiver while peers of the local network try to hold all of its places, each attack with
// honest peers beside it: this project's sender sending a file, and curl asking for "/info", each
// from a network of its own. The attackers' connections are opened again as soon as they end,
// whoever ends them.
//
// The process runs in a network namespace of its own with documentation addresses on its
// loopback, so that one test host plays the attacker's hosts and networks and the honest ones.

#include "../receiver_support/LocalPeers.h"
#include "../receiver_support/ReceiverHarness.h"
#include "../receiver_support/SendingDevice.h"
#include "../sender_support/Tasks.h"

#include <QElapsedTimer>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace ReceiverHarness;
using namespace std::chrono_literals;

namespace {

bool isolated = false;

// Where the honest peers come from: this project's sender, and curl.
const QString senderAt = QStringLiteral("192.0.2.1");
const QString curlAt = QStringLiteral("192.0.2.2");

QStringList repeated(const QStringList &addresses, int times)
{
    QStringList all;
    for (const QString &address : addresses) {
        for (int i = 0; i < times; ++i)
            all.append(address);
    }
    return all;
}

// One host of the attacker with both of its loopback addresses, four places each.
const QStringList dualStack = repeated({QStringLiteral("127.0.0.1"), QStringLiteral("::1")}, 4);
// Two hosts (/64s) of one IPv6 network (/56), four places each.
const QStringList oneSite = repeated({QStringLiteral("2001:db8:1:1::1"), QStringLiteral("2001:db8:1:2::1")}, 4);
// Eight IPv4 addresses: eight hosts, eight networks.
QStringList eightNetworks()
{
    QStringList all;
    for (int i = 1; i <= 8; ++i)
        all.append(QStringLiteral("198.51.100.%1").arg(i));
    return all;
}
// Sixteen IPv6 networks (/56s).
QStringList sixteenSites()
{
    QStringList all;
    for (int i = 1; i <= 16; ++i)
        all.append(QStringLiteral("2001:db8:0:%1::1").arg(i * 0x100, 0, 16));
    return all;
}

// What each of an attacker's connections does.
struct Plan {
    enum class Kind {
        body,     // a valid upload head at once, then its body at bytesPerSecond
        head,     // a request head at bytesPerSecond that never ends
        answered, // a whole "/info" request, then a byte every tenth of a second after its answer
        silent,   // nothing at all
    };
    Kind kind = Kind::body;
    int bytesPerSecond = 0;
    qint64 declared = 1000000; // the upload's Content-Length
    // Hangs up after this and connects again.
    std::optional<std::chrono::milliseconds> hangUpAfter;
};

// An attacker's connections, one per address given (an address may come several times). Each
// connection follows the plan; as soon as it ends, by the receiver or by the plan, the next one
// is opened.
class Attack {
public:
    Attack(quint16 port, const QStringList &addresses, const Plan &plan) : m_slots(addresses.size())
    {
        for (qsizetype i = 0; i < addresses.size(); ++i)
            m_threads.emplace_back([this, port, address = addresses.at(i), plan, i] { run(port, address, plan, m_slots[i]); });
    }
    ~Attack() { stop(); }
    void stop()
    {
        m_stop = true;
        for (std::thread &thread : m_threads) {
            if (thread.joinable())
                thread.join();
        }
    }
    // Each address has held a place for a while, and lost it or let it go, so many times.
    bool everyOneHeldAndLeft(int times = 1) const
    {
        return std::all_of(m_slots.cbegin(), m_slots.cend(), [times](const Slot &slot) { return slot.heldAndLeft.load() >= times; });
    }
    // As many connections as there are places (or all, if fewer) have each sent at least this
    // much since they were opened.
    bool placesHeldWith(qint64 bytes) const
    {
        const auto holding = std::count_if(m_slots.cbegin(), m_slots.cend(), [bytes](const Slot &slot) { return slot.sent.load() >= bytes; });
        return holding >= std::min<qsizetype>(qsizetype(m_slots.size()), NearcastProtocol::maxConcurrentConnections);
    }

private:
    struct Slot {
        std::atomic<int> heldAndLeft{0}; // connections that ended after 400 ms or more
        std::atomic<qint64> sent{-1};    // by the connection now open; -1 while none is
    };

    void run(quint16 port, const QString &address, const Plan &plan, Slot &slot)
    {
        const QByteArray head = plan.kind == Plan::Kind::body ? uploadHead(plan.declared, "attack.bin")
            : plan.kind == Plan::Kind::head                  ? "GET /info HTTP/1.1\r\nX-Pad: "
            : plan.kind == Plan::Kind::answered              ? infoRequest()
                                                             : QByteArray();
        while (!m_stop) {
            slot.sent = -1;
            const int fd = connectFrom(port, address);
            if (fd < 0) {
                ::poll(nullptr, 0, 5);
                continue;
            }
            const auto start = std::chrono::steady_clock::now();
            if (!head.isEmpty() && ::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL | MSG_DONTWAIT) != head.size()) {
                ::close(fd);
                continue;
            }
            qint64 sent = 0;
            slot.sent = 0;
            bool answered = false;
            while (!m_stop) {
                pollfd p{fd, POLLIN, 0};
                if (!answered && ::poll(&p, 1, 20) > 0) {
                    // An answer, or the end. One that keeps its answer lingering reads it and
                    // stays, until the receiver closes.
                    if (plan.kind != Plan::Kind::answered)
                        break;
                    readToEnd(fd, 100ms);
                    answered = true;
                }
                const auto elapsed = std::chrono::steady_clock::now() - start;
                if (plan.hangUpAfter && elapsed >= *plan.hangUpAfter)
                    break;
                if (answered) {
                    ::poll(nullptr, 0, 100);
                    if (::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1)
                        break;
                    continue;
                }
                if (plan.kind != Plan::Kind::body && plan.kind != Plan::Kind::head)
                    continue;
                const qint64 due = qint64(std::chrono::duration<double>(elapsed).count() * plan.bytesPerSecond);
                if (due > sent) {
                    const QByteArray bytes(due - sent, 'a');
                    const ssize_t out = ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (out < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                        break;
                    sent += std::max<ssize_t>(out, 0);
                    slot.sent = sent;
                }
            }
            ::close(fd);
            if (std::chrono::steady_clock::now() - start >= 400ms)
                ++slot.heldAndLeft;
        }
    }

    std::vector<Slot> m_slots;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
};

} // namespace

Q_DECLARE_METATYPE(Plan)

class TestReceiverAttacks : public QObject {
    Q_OBJECT
private slots:
    void honestPeersGetThrough_data();
    void honestPeersGetThrough();
};

void TestReceiverAttacks::honestPeersGetThrough_data()
{
    QTest::addColumn<QStringList>("attackers");
    QTest::addColumn<Plan>("plan");
    // Before the honest peers come, the attacker's connections holding the places have each sent
    // this much; or (when negative) each of its addresses has held a place and lost it or hung
    // up, as many times: the attack is at its height, and whatever grace its addresses had is
    // spent (twice: the receiver also holds every network holding a place to have left its bodies
    // unfinished again and again).
    QTest::addColumn<qint64>("settled");
    using Kind = Plan::Kind;

    // Bodies of a megabyte a little above 1 KiB a second: each would take a quarter of an hour.
    const Plan slowBodies{Kind::body, 1200};
    QTest::newRow("slow bodies, one dual-stack host") << dualStack << slowBodies << qint64(2400);
    QTest::newRow("slow bodies, one IPv6 network") << oneSite << slowBodies << qint64(2400);
    QTest::newRow("slow bodies, eight networks") << eightNetworks() << slowBodies << qint64(2400);

    // Young bodies at 200 bytes a second, hung up before they are three seconds old and started
    // again.
    const Plan youngBodies{Kind::body, 200, 1000000, 2900ms};
    QTest::newRow("young bodies, eight networks") << eightNetworks() << youngBodies << qint64(-1);
    QTest::newRow("young bodies, one dual-stack host") << dualStack << youngBodies << qint64(-1);

    // The same one step aside: bodies coming at half the least useful rate; bodies hung up
    // younger still; answers kept lingering; connections that say nothing, hung up young.
    QTest::newRow("bodies at half the useful rate, eight networks")
        << eightNetworks() << Plan{Kind::body, 64 * 1024, qint64(1) << 30} << qint64(3 * 64 * 1024);
    QTest::newRow("young bodies hung up at half a second, eight networks")
        << eightNetworks() << Plan{Kind::body, 200, 1000000, 500ms} << qint64(-1);
    QTest::newRow("answers kept lingering, eight networks") << eightNetworks() << Plan{Kind::answered} << qint64(-1);
    QTest::newRow("silence hung up young, eight networks")
        << eightNetworks() << Plan{Kind::silent, 0, 0, 900ms} << qint64(-1);

    // Bodies of a megabyte a little above the least useful rate, each hung up at 7 s, before it
    // could end, and started again: every body is on course while it lives. One network beyond
    // its share gives up places however well they come; many networks, each of whose bodies end
    // unfinished again and again, lose their grace.
    const Plan onCourse{Kind::body, 140000, 1000000, 7000ms};
    QTest::newRow("bodies on course hung up at 7 s, one dual-stack host") << dualStack << onCourse << qint64(2 * 140000);
    QTest::newRow("bodies on course hung up at 7 s, one IPv6 network") << oneSite << onCourse << qint64(2 * 140000);
    QTest::newRow("bodies on course hung up at 7 s, eight networks") << eightNetworks() << onCourse << qint64(-2);

    // Many networks, each trickling one request head at a time.
    const Plan heads{Kind::head, 10};
    QTest::newRow("heads, eight networks") << eightNetworks() << heads << qint64(35);
    QTest::newRow("heads, sixteen networks") << sixteenSites() << heads << qint64(35);
    QTest::newRow("heads hung up young, sixteen networks")
        << sixteenSites() << Plan{Kind::head, 10, 0, 2900ms} << qint64(-1);
}

void TestReceiverAttacks::honestPeersGetThrough()
{
    QFETCH(QStringList, attackers);
    QFETCH(Plan, plan);
    QFETCH(qint64, settled);
    if (!isolated)
        QSKIP("needs a network namespace of its own with extra addresses (run as root)");
    LogLines log;
    Fixture fixture;
    QList<ReceivedFile> files;
    fixture.receiver->onFileReceived = [&](const ReceivedFile &file) { files.append(file); };
    const quint16 port = fixture.start();
    Attack attack(port, attackers, plan);
    QTRY_VERIFY_WITH_TIMEOUT(settled < 0 ? attack.everyOneHeldAndLeft(int(-settled)) : attack.placesHeldWith(settled), 120000);
    // On a busy machine the receiver may learn of a body's end well after the attacker hung up.
    const auto bodiesSpent = [&] {
        const QList<NearcastReceiver::Place> places = fixture.receiver->places();
        return places.size() == NearcastProtocol::maxConcurrentConnections
            && std::all_of(places.cbegin(), places.cend(), [](const auto &place) { return place.peer.bodiesWithoutGrace; });
    };
    if (settled <= -2)
        QTRY_VERIFY_WITH_TIMEOUT(bodiesSpent(), 120000);
    const auto attackHoldsAll = [&] {
        QTRY_COMPARE_WITH_TIMEOUT(fixture.receiver->activeConnections(), qint64(NearcastProtocol::maxConcurrentConnections), 60000);
    };

    Sending device;
    constexpr int tries = 10;
    int sent = 0;
    int answered = 0;
    QStringList failures;
    for (int i = 0; i < tries; ++i) {
        attackHoldsAll();
        if (QTest::currentTestFailed())
            return;
        try {
            const QList<UploadReceipt> receipts = SenderTasks::wait(
                device.sender->send(QList<QUrl>{device.file(QStringLiteral("honest-%1.txt").arg(i), 20000)},
                                    peerAt(*fixture.config, port, senderAt)));
            if (receipts.size() == 1)
                ++sent;
        } catch (const NearcastError &error) {
            failures.append(error.message());
        }
        attackHoldsAll();
        if (QTest::currentTestFailed())
            return;
        const Reply info = curl({QStringLiteral("-H"), QString::fromLatin1(authHeader().trimmed()),
                                 QStringLiteral("http://%1:%2/info").arg(curlAt).arg(port)});
        if (info.status == 200)
            ++answered;
        else
            failures.append(QStringLiteral("/info: status %1%2").arg(info.status).arg(info.trouble.isEmpty() ? QString() : QStringLiteral(", ") + info.trouble));
    }
    attack.stop();
    QVERIFY(fixture.idle(60000));
    const auto told = [&](int count, const char *what) {
        return QStringLiteral("%1 got through %2 times in %3 (%4)")
            .arg(QLatin1StringView(what))
            .arg(count)
            .arg(tries)
            .arg(failures.join(QStringLiteral("; ")))
            .toUtf8();
    };
    qInfo("the sender got through %d times in %d, curl's /info %d times", sent, tries, answered);
    if (sent < tries - 1 || answered < tries - 1)
        qInfo().noquote() << "the receiver's log:\n" << log.lines.join(u'\n');
    QVERIFY2(sent >= tries - 1, told(sent, "the sender").constData());
    QVERIFY2(answered >= tries - 1, told(answered, "curl's /info").constData());
    QCOMPARE(files.size(), sent);
}

int main(int argc, char *argv[])
{
    // Before any thread exists.
    isolated = enterPrivateNetwork(QStringList{senderAt, curlAt, QStringLiteral("2001:db8:1:1::1"),
                                               QStringLiteral("2001:db8:1:2::1")}
                                   + eightNetworks() + sixteenSites());
    QCoreApplication app(argc, argv);
    TestReceiverAttacks test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_receiver_attacks.moc"
