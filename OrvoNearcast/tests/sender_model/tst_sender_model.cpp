/*
 * Drives PeerSendModel through whole sends and checks the phases, progress and status texts it
 * shows on the way. Most tests start a ScriptedPeer on the local machine, describe it to the model
 * with peerAt(), pass files made by writeFile() and spin the event loop until the phase settles. A
 * Recorder, connected before send(), catches phases that pass too quickly for polling to see. The
 * cancel test uses a FakeBackend instead, which holds the model in its first phase.
 */
#include "../sender_support/ScriptedPeer.h"

#include "OrvoNearcast/NearcastSender/PeerSendModel.h"
#include "Platform/DnsSd/FakeBackend.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using Phase = PeerSendModel::Phase;
using Kind = PeerSendModel::Phase::Kind;

namespace {

NearcastConfig makeConfig()
{
    return NearcastConfig(QStringLiteral("Ferrolink"), {.deviceName = QStringLiteral("Here"),
                                                        .peerID = QStringLiteral("self"),
                                                        .destinationDirectory = QDir::tempPath()});
}

// The host-and-port endpoint needs no service lookup. The record names a supported "auth" because
// a peer without one counts as incompatible, and its id must not be empty or there would be no
// peer to dereference.
DiscoveredPeer peerAt(quint16 port, const QString &id = QStringLiteral("p1"))
{
    return *DiscoveredPeer::fromTxt(QStringLiteral("Desk - Notes"), PeerEndpoint::hostPort(QStringLiteral("127.0.0.1"), port),
                                    {{"id", id}, {"auth", "psk"}});
}

// Plays a receiver that takes everything: "/info" reports the given accept mode, and any other
// path is treated as an upload. For a 3-byte "b.txt" the receipt says "saved-b.txt" and 3 bytes,
// so a test can tell that the shown name came from the peer.
ScriptedPeer::Reply answer(const ScriptedPeer::Request &r, const QByteArray &mode)
{
    if (r.path == "/info")
        return {200, "{\"protocol\":1,\"id\":\"p1\",\"name\":\"Desk\",\"app\":\"Notes\",\"accepts\":[],\"acceptMode\":\"" + mode + "\"}"};
    return {200, "{\"accepted\":true,\"savedAs\":\"saved-" + r.headers.value("x-nearcast-filename") + "\",\"bytes\":"
                     + QByteArray::number(r.body.size()) + "}"};
}

// The file is flushed and closed when f goes out of scope, so its content is complete before the
// caller uses the URL. A size of 0 gives an empty file.
QUrl writeFile(const QTemporaryDir &dir, const QString &name, qsizetype size)
{
    QFile f(dir.filePath(name));
    f.open(QIODevice::WriteOnly);
    f.write(QByteArray(size, 'z'));
    return QUrl::fromLocalFile(f.fileName());
}

// Every phase the model shows, with the derived values at that moment.
struct Recorder {
    // The three lists grow together, one entry per signal, so index i means the same moment in
    // each of them.
    QList<Phase> phases;
    QList<std::optional<double>> fractions;
    QStringList texts;
    explicit Recorder(PeerSendModel &model)
    {
        QObject::connect(&model, &PeerSendModel::phaseChanged, &model, [this, &model] {
            phases.append(model.phase());
            fractions.append(model.progressFraction());
            texts.append(model.statusText().value_or(QStringLiteral("<none>")));
        });
    }
    // Folds neighbouring repeats into one entry: resolving, sending, sending, finished becomes
    // resolving, sending, finished. The number of progress steps depends on timing, so tests
    // compare this shorter list.
    QList<Kind> kinds() const
    {
        QList<Kind> out;
        for (const Phase &p : phases)
            if (out.isEmpty() || out.last() != p.kind())
                out.append(p.kind());
        return out;
    }
};

} // namespace

class TestSenderModel : public QObject {
    Q_OBJECT
private slots:
    void promptingPeerShowsTheWaitThenProgress_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<bool>("waits");
        QTest::newRow("prompt") << QByteArray("prompt") << true;
        QTest::newRow("auto") << QByteArray("auto") << false;
        // The mode is compared with its case, so "Prompt" brings no waiting phase.
        QTest::newRow("Prompt is not prompt") << QByteArray("Prompt") << false;
    }
    void promptingPeerShowsTheWaitThenProgress()
    {
        QFETCH(QByteArray, mode);
        QFETCH(bool, waits);
        ScriptedPeer peer;
        peer.script = [&](const ScriptedPeer::Request &r) { return answer(r, mode); };
        PeerSendModel model(makeConfig());
        Recorder recorder(model);
        QTemporaryDir dir;
        model.send({writeFile(dir, "one.txt", 2 * 1024 * 1024)}, peerAt(peer.port()));
        // No event has been processed since send() returned, so this phase must have been set
        // inside the call itself.
        QCOMPARE(model.phase(), Phase::resolving()); // at once
        QCOMPARE(model.statusText(), QStringLiteral("Locating peer\u2026"));
        QVERIFY(model.isBusy());
        // Megabytes through a sanitizer build on a busy machine: the limit is for a send that never ends.
        QTRY_COMPARE_WITH_TIMEOUT(model.phase().kind(), Kind::finished, 60000);
        // Just the "prompt" mode puts a waiting phase between resolving and sending.
        QList<Kind> expected{Kind::resolving};
        if (waits)
            expected.append(Kind::awaitingPeerDecision);
        expected << Kind::sending << Kind::finished;
        QCOMPARE(recorder.kinds(), expected);
        if (waits)
            QVERIFY(recorder.texts.contains(QStringLiteral("Waiting for the other device to accept\u2026")));
        QVERIFY(recorder.texts.contains(QStringLiteral("Sending one.txt\u2026")));
        QCOMPARE(model.statusText(), QStringLiteral("Sent as saved-one.txt."));
        QVERIFY(!model.isBusy());
        QVERIFY(!model.progressFraction());
        QCOMPARE(peer.requests.size(), 3); // the model's "/info", the sender's own, the upload
    }

    // Each file counts for an equal third of the bar, whatever its size. Halfway through the third
    // file the fraction is (1/3) * (2 + 0.5), about 0.83.
    void batchProgressFraction()
    {
        ScriptedPeer peer;
        peer.script = [&](const ScriptedPeer::Request &r) { return answer(r, "auto"); };
        PeerSendModel model(makeConfig());
        Recorder recorder(model);
        QTemporaryDir dir;
        model.send({writeFile(dir, "a.bin", 1024 * 1024), writeFile(dir, "empty.bin", 0), writeFile(dir, "c.bin", 700000)},
                   peerAt(peer.port()));
        QTRY_COMPARE_WITH_TIMEOUT(model.phase().kind(), Kind::finished, 60000);
        QCOMPARE(model.statusText(), QStringLiteral("Sent 3 files."));
        double last = 0;
        bool sawSecond = false;
        for (qsizetype i = 0; i < recorder.phases.size(); ++i) {
            if (recorder.phases[i].kind() != Kind::sending)
                continue;
            const SendProgress p = recorder.phases[i].progress();
            // The empty file has a byte count of 0, which would otherwise be divided by.
            const double part = p.byteCount > 0 ? double(p.bytesSent) / double(p.byteCount) : 0.0;
            QCOMPARE(*recorder.fractions[i], (1.0 / 3.0) * ((p.fileIndex - 1) + part));
            QVERIFY(*recorder.fractions[i] >= last);
            last = *recorder.fractions[i];
            QCOMPARE(recorder.texts[i], QStringLiteral("Sending %1 (%2 of 3)\u2026").arg(p.filename).arg(p.fileIndex));
            sawSecond = sawSecond || p.fileIndex == 3;
        }
        // The checks in the loop would also pass if no sending phase had been recorded, so a step
        // of the third file is demanded here.
        QVERIFY(sawSecond);
    }

    void emptyListStillAsksThePeer()
    {
        ScriptedPeer peer;
        peer.script = [&](const ScriptedPeer::Request &r) { return answer(r, "auto"); };
        PeerSendModel model(makeConfig());
        model.send({}, peerAt(peer.port()));
        QTRY_COMPARE(model.phase(), Phase::finished({}));
        QCOMPARE(model.statusText(), QStringLiteral("Sent 0 files."));
        // With nothing to upload, the one request is the model's own "/info".
        QCOMPARE(peer.requests.size(), 1);
    }

    void refusalBecomesFailed()
    {
        ScriptedPeer peer;
        // The return type is spelled out because a braced list gives the compiler nothing to
        // deduce it from.
        peer.script = [&](const ScriptedPeer::Request &r) -> ScriptedPeer::Reply {
            if (r.path == "/upload")
                return {403, "{\"error\":\"declined\",\"message\":\"The recipient declined this transfer.\"}"};
            return answer(r, "prompt");
        };
        PeerSendModel model(makeConfig());
        QTemporaryDir dir;
        model.send({writeFile(dir, "a.txt", 3)}, peerAt(peer.port()));
        QTRY_COMPARE(model.phase().kind(), Kind::failed);
        // Status, code and message from the peer's JSON must all survive in the error, and the
        // message becomes the status text.
        QCOMPARE(model.phase(), Phase::failed(NearcastError::remote(403, "declined", "The recipient declined this transfer.")));
        QCOMPARE(model.statusText(), QStringLiteral("The recipient declined this transfer."));

        const DiscoveredPeer old = *DiscoveredPeer::fromTxt("x", PeerEndpoint::hostPort("127.0.0.1", peer.port()),
                                                            {{"id", "o"}, {"auth", "psk"}, {"v", "0"}});
        model.send({}, old);
        // The phase was already failed from the first send. The wait still means something because
        // send() moves the model to resolving before it returns.
        QTRY_COMPARE(model.phase().kind(), Kind::failed);
        QCOMPARE(model.statusText(), QStringLiteral("Speaks Nearcast v0 \u2014 update that device."));
    }

    // cancel() stops the work but leaves the last phase showing; reset() is what returns the model
    // to idle and removes the text.
    void cancelKeepsThePhaseAndResetGoesIdle()
    {
        Platform::DnsSd::FakeBackend backend; // never answers a resolution
        PeerSendModel model(makeConfig(), &backend);
        const auto service = Platform::DnsSd::ServiceInstance{"Desk - Notes", "_orvonearcast._tcp", "local", 1, {}};
        const DiscoveredPeer peer = *DiscoveredPeer::fromTxt("Desk - Notes", PeerEndpoint::bonjour(service),
                                                             {{"id", "p"}, {"auth", "psk"}});
        model.send({}, peer);
        QTRY_COMPARE(backend.resolutionsStarted(), 1);
        model.cancel();
        // Gives the cancelled resolution time to end, so that a failure it might report would show
        // up in the next check.
        QTest::qWait(50);
        QCOMPARE(model.phase(), Phase::resolving());
        model.reset();
        QCOMPARE(model.phase(), Phase::idle());
        QVERIFY(!model.statusText());
    }

    void newerSendReplacesTheRunningOne()
    {
        ScriptedPeer silent;
        silent.script = [](const ScriptedPeer::Request &) { return ScriptedPeer::Reply{200, {}, true}; };
        ScriptedPeer quick;
        quick.script = [&](const ScriptedPeer::Request &r) { return answer(r, "auto"); };
        PeerSendModel model(makeConfig());
        model.sender().setRequestTimeout(std::chrono::milliseconds(300));
        Recorder recorder(model);
        QTemporaryDir dir;
        model.send({writeFile(dir, "a.txt", 3)}, peerAt(silent.port(), "slow"));
        // The first send must have reached its peer before it is replaced, or there would be no
        // running request to supersede.
        QTRY_COMPARE(silent.requests.size(), 1);
        model.send({writeFile(dir, "b.txt", 3)}, peerAt(quick.port()));
        QTRY_COMPARE(model.phase().kind(), Kind::finished);
        // The wait of 500 ms is longer than the 300 ms request time-out set above, so the old
        // request has expired by the end of it.
        QTest::qWait(500); // the first send's time-out comes and goes unseen
        QCOMPARE(model.phase().kind(), Kind::finished);
        for (const Phase &p : recorder.phases)
            QVERIFY(p.kind() != Kind::failed);
    }

    // Phases are equal when their contents are too: a different file name, receipt or error makes
    // a difference even within one kind.
    void phaseEquality()
    {
        QVERIFY(Phase::sending({1, 2, "a", 3, 4}) != Phase::sending({1, 2, "b", 3, 4}));
        QVERIFY(Phase::sending({1, 2, "a", 3, 4}) == Phase::sending({1, 2, "a", 3, 4}));
        QVERIFY(Phase::finished({}) != Phase::finished({UploadReceipt{true, "a", 1}}));
        QVERIFY(Phase::failed(NearcastError::declined()) != Phase::failed(NearcastError::notFound()));
        QVERIFY(Phase::idle() != Phase::resolving());
    }
};

QTEST_GUILESS_MAIN(TestSenderModel)
#include "tst_sender_model.moc"
