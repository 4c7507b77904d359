// The sender against the real receiving end on 127.0.0.1: what one of our devices meets when it
// sends to another.

#include "../receiver_support/ReceiverHarness.h"
#include "../sender_support/Tasks.h"

#include "OrvoNearcast/NearcastSender/NearcastSender.h"
#include "OrvoNearcast/NearcastSender/PeerSendModel.h"

using namespace ReceiverHarness;
using SenderTasks::failure;
using SenderTasks::wait;

namespace {

// Both ends of the pairing test store this same key; the signatures can only match if they do.
const QString deviceKey = QStringLiteral("c2hhcmVkLWRldmljZS1rZXktZm9yLXRlc3Rz");

// One sending device with its own files, settings and identity "sender-1". A test can hold several
// at once, for instance a paired one and one without a record, as each has its own temporary
// directory. dir is declared first and so outlives the config and the sender that point into it.
struct Sending {
    QTemporaryDir dir;
    std::unique_ptr<NearcastConfig> config;
    std::unique_ptr<NearcastSender> sender;

    // By default the sender holds the shared key from the receiver's harness. std::nullopt leaves
    // it without one of its own, and another string gives it a wrong one.
    explicit Sending(const std::optional<QString> &key = psk)
    {
        config = std::make_unique<NearcastConfig>(
            QStringLiteral("Ferrolink"),
            NearcastConfig::Parameters{.deviceName = QStringLiteral("Laptop"), .peerID = QStringLiteral("sender-1"),
                                       .psk = key, .destinationDirectory = dir.filePath("in")});
        // The records go to a file in the temporary directory, so the test neither reads nor
        // changes the user's real pairings.
        config->pairedPeers = std::make_shared<UserDefaultsPairedPeerStore>(dir.filePath("prefs.ini"),
                                                                            UserDefaultsPairedPeerStore::defaultKey);
        sender = std::make_unique<NearcastSender>(*config);
    }
    // The file is closed, and so fully written, when f goes out of scope, before the caller hands
    // the URL to the sender.
    QUrl file(const QString &name, const QByteArray &contents)
    {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(contents);
        return QUrl::fromLocalFile(f.fileName());
    }
};

// The receiver as a browser would list it: its own TXT record, reachable on the loopback.
DiscoveredPeer peerOf(const Fixture &fixture, quint16 port)
{
    return *DiscoveredPeer::fromTxt(QStringLiteral("Studio - Ferrolink"), PeerEndpoint::hostPort("127.0.0.1", port),
                                    fixture.config->txtRecord());
}

// A file that can't be opened gives an empty array, so comparing with non-empty content also
// proves that the file exists.
QByteArray contentsOf(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

} // namespace

class TestSenderReceiver : public QObject {
    Q_OBJECT
private slots:
    void sharedKeyBatchArrivesWhole()
    {
        Fixture fixture;
        const quint16 port = fixture.start();
        QVERIFY(port);
        Sending sending;
        // 3 MiB plus 11 bytes, 3145739 in all: too much for a single read, and with an odd
        // remainder at the end that a block-wise copy could lose.
        const QByteArray big(3 * 1024 * 1024 + 11, 'b');
        const QList<QUrl> files{sending.file("notes one.txt", "first"), sending.file("big.bin", big)};
        QList<ReceivedFile> got;
        fixture.receiver->onFileReceived = [&](const ReceivedFile &f) { got.append(f); };
        const QList<UploadReceipt> receipts = wait(sending.sender->send(files, peerOf(fixture, port)));
        // The receipts come back in the order of the files and carry the receiver's byte counts.
        QCOMPARE(receipts, (QList<UploadReceipt>{{true, "notes one.txt", 5}, {true, "big.bin", big.size()}}));
        QCOMPARE(contentsOf(fixture.fileIn("notes one.txt")), QByteArray("first"));
        QCOMPARE(contentsOf(fixture.fileIn("big.bin")), big);
        QCOMPARE(got.size(), 2);

        // Sent again: the receiver keeps both and says where the second went.
        const UploadReceipt again = wait(sending.sender->send(files.first(), peerOf(fixture, port)));
        QCOMPARE(again.savedAs, QStringLiteral("notes one-2.txt"));
    }

    void pairedPeerSignsTheEncodedName()
    {
        // In this mode the receiver goes by its pairing records alone, so it needs one for
        // "sender-1" before the sender can get in.
        Fixture fixture([](NearcastConfig &c) { c.pairingMode = PairingMode::onlyPaired; });
        fixture.config->pairedPeers->upsert(PairedPeer{"sender-1", deviceKey, "Laptop", std::nullopt,
                                                       QDateTime::currentDateTimeUtc()});
        const quint16 port = fixture.start();
        Sending sending(std::nullopt);
        // The sender already exists at this point, but pairedPeers is a shared pointer, so the
        // record lands in the store the sender uses too. Each side files the key under the other's
        // id: "sender-1" there, selfID here.
        sending.config->pairedPeers->upsert(PairedPeer{selfID, deviceKey, "Studio", std::nullopt,
                                                       QDateTime::currentDateTimeUtc()});
        const DiscoveredPeer peer = peerOf(fixture, port);
        // The mode is read from the receiver's own TXT record, so this also checks that pairing
        // mode is advertised.
        QCOMPARE(peer.auth(), PeerAuthMode::hmac());
        // An accented letter and a space both change under percent-encoding. The signature covers
        // the encoded form, and the receipt must still show the plain name.
        const UploadReceipt receipt = wait(sending.sender->send(sending.file("caf\u00e9 menu.txt", "soup"), peer));
        QCOMPARE(receipt.savedAs, QStringLiteral("caf\u00e9 menu.txt"));

        // Without the record the shared key is no way in.
        Sending unpaired;
        QCOMPARE(failure(unpaired.sender->send(unpaired.file("a.txt", "a"), peer)),
                 NearcastError::remote(401, "unauthorized", "Authentication failed."));
    }

    // Covers three places where a transfer can end: at the sender, which knows the accepted types
    // from the peer; at the receiver's size limit; and at authentication.
    void refusals()
    {
        Fixture fixture([](NearcastConfig &c) {
            c.maxFileSize = 1000;
            c.accepts = AcceptPolicy::parsing(QStringLiteral("text/*,.bin"));
        });
        const quint16 port = fixture.start();
        Sending sending;
        const DiscoveredPeer peer = peerOf(fixture, port);
        QCOMPARE(failure(sending.sender->send(sending.file("a.zip", "zip"), peer)),
                 NearcastError::unsupportedType(QStringLiteral("application/zip")));
        // The .txt passes the type rule, so only its size stands in the way: 200000 bytes against
        // a limit of 1000.
        QCOMPARE(failure(sending.sender->send(sending.file("big.txt", QByteArray(200000, 't')), peer)),
                 NearcastError::remote(413, "too_large", "File exceeds the 1000-byte limit."));
        // After the refusals the receiver must have no work left and no file behind, neither
        // finished nor half written.
        QVERIFY(fixture.idle());
        QVERIFY(fixture.received().isEmpty());
        QVERIFY(fixture.staged().isEmpty());

        Sending wrongKey(QStringLiteral("not the key"));
        // Asks for the info directly, without a file: the wrong key is already refused there.
        QCOMPARE(failure(wrongKey.sender->fetchInfo(ResolvedAddress{"127.0.0.1", port}, std::nullopt)),
                 NearcastError::remote(401, "unauthorized", "Authentication failed."));
    }

    void modelWaitsForTheUsersAnswer()
    {
        Fixture fixture([](NearcastConfig &c) { c.acceptMode = PeerAcceptMode::prompt; });
        bool asked = false;
        // The answer is always no, and the flag proves that the question was really put. Both are
        // captured by reference and must outlive the receiver's use of the callback.
        fixture.receiver->onTransferProposed = [&](IncomingTransfer, std::stop_token) -> QCoro::Task<bool> {
            asked = true;
            co_return false;
        };
        const quint16 port = fixture.start();
        Sending sending;
        // The model takes the sender over, so sending.sender is null from here on; sending itself
        // still supplies the file and its directory.
        PeerSendModel model(std::shared_ptr<NearcastSender>(std::move(sending.sender)));
        QList<PeerSendModel::Phase::Kind> kinds;
        // Waiting for the peer is a passing phase that a poll could miss, so each change is
        // recorded as it is signalled.
        connect(&model, &PeerSendModel::phaseChanged, this, [&] { kinds.append(model.phase().kind()); });
        model.send({sending.file("a.txt", "hello")}, peerOf(fixture, port));
        QTRY_COMPARE_WITH_TIMEOUT(model.phase().kind(), PeerSendModel::Phase::Kind::failed, 20000);
        QVERIFY(asked);
        QVERIFY(kinds.contains(PeerSendModel::Phase::Kind::awaitingPeerDecision));
        QCOMPARE(model.statusText(), QStringLiteral("The recipient declined this transfer."));
    }
};

// Nothing here draws, so a core application with an event loop is enough and no display is needed.
QTEST_GUILESS_MAIN(TestSenderReceiver)
#include "tst_sender_receiver.moc"
