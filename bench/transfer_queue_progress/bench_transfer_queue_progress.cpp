// How many main-thread updates the transfer queue makes for the progress reports of a 1 GB
// download with a report every 32,000 bytes (31,250 reports), against one update per report.
//
//   bench_transfer_queue_progress [MB/s]
//
// Two sessions: the test suite's fake, which reports from short-lived worker threads while the
// main thread waits, and a streaming session whose worker thread reports at the given pace
// (default 500 MB/s, about loopback SFTP speed; 0 = as fast as it can) while the main thread
// runs its event loop.

#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/tests/support/FakeSessionFactory.h"
#include "OrvoLog/Log.h"
#include "Platform/Secrets/MemorySecretStore.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QElapsedTimer>
#include <QFuture>
#include <QPromise>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr qint64 fileSize = 1000LL * 1000 * 1000;
constexpr qint64 chunk = 32000;

// Streams a file that is never stored: reports only, from a worker thread, at a set pace.
class StreamingSession : public TransferSession {
public:
    StreamingSession(TransferSite site, double bytesPerSecond)
        : TransferSession(std::move(site)), m_bytesPerSecond(bytesPerSecond) {}

    QCoro::Task<bool> isConnected() override { co_return m_connected; }
    QCoro::Task<void> connect(std::optional<QString>) override { m_connected = true; co_return; }
    QCoro::Task<void> disconnect() override { m_connected = false; co_return; }
    QCoro::Task<QString> defaultDirectory() override { co_return QStringLiteral("/"); }
    QCoro::Task<QList<RemoteFile>> list(QString) override { co_return QList<RemoteFile>(); }
    QCoro::Task<void> upload(QUrl, QString, ProgressHandler, std::stop_token) override { co_return; }
    QCoro::Task<void> makeDirectory(QString) override { co_return; }
    QCoro::Task<void> remove(QString, bool) override { co_return; }
    QCoro::Task<void> rename(QString, QString) override { co_return; }

    QCoro::Task<void> download(QString, QUrl, ProgressHandler progress, std::stop_token stop) override
    {
        const auto self = shared_from_this();
        QPromise<void> promise;
        QFuture<void> done = promise.future();
        promise.start();
        std::thread worker([progress, stop, pace = m_bytesPerSecond, promise = std::move(promise)]() mutable {
            const auto start = std::chrono::steady_clock::now();
            for (qint64 bytes = 0; bytes < fileSize;) {
                if (stop.stop_requested())
                    break;
                bytes = std::min(fileSize, bytes + chunk);
                if (pace > 0) {
                    std::this_thread::sleep_until(
                        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(double(bytes) / pace)));
                }
                progress(TransferProgress {QStringLiteral("big.bin"), bytes, fileSize});
            }
            promise.finish();
        });
        co_await done;
        worker.join();
    }

private:
    double m_bytesPerSecond;
    bool m_connected = false;
};

struct Outcome {
    quint64 updates = 0;
    quint64 itemChanges = 0;
    qint64 milliseconds = 0;
    bool finishedExact = false;
};

Outcome run(const TransferSessionMaker &maker, const RemoteFile &remote, const QUrl &target)
{
    TransferSite site;
    site.host = QStringLiteral("bench.example.test");
    site.username = QStringLiteral("bench");
    TransferQueue queue(site, maker);
    Outcome outcome;
    QObject::connect(&queue, &TransferQueue::itemsChanged, [&] { ++outcome.itemChanges; });
    QElapsedTimer clock;
    clock.start();
    queue.enqueueDownload(remote, target);
    if (!QTest::qWaitFor([&] { return !queue.isPumping(); }, 600000))
        std::fprintf(stderr, "the transfer did not end within ten minutes\n");
    outcome.milliseconds = clock.elapsed();
    outcome.updates = queue.progressUpdateCount();
    const auto &item = queue.items().constFirst();
    outcome.finishedExact = item.state.kind() == TransferQueue::Item::State::Kind::Finished
        && item.bytesTransferred == fileSize && item.totalBytes == fileSize;
    return outcome;
}

void print(const char *label, const Outcome &outcome)
{
    const quint64 reports = fileSize / chunk;
    std::printf("%-34s %6llu updates for %llu reports (1 : %.0f), %llu item changes, %lld ms, final %s\n",
                label, static_cast<unsigned long long>(outcome.updates),
                static_cast<unsigned long long>(reports),
                outcome.updates ? double(reports) / double(outcome.updates) : 0.0,
                static_cast<unsigned long long>(outcome.itemChanges),
                static_cast<long long>(outcome.milliseconds),
                outcome.finishedExact ? "exact" : "WRONG");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double megabytesPerSecond = argc > 1 ? QString::fromLocal8Bit(argv[1]).toDouble() : 500.0;
    Log::shared().setSinks({});
    Platform::SecretStore::setShared(std::make_shared<Platform::MemorySecretStore>());
    QTemporaryDir local;

    {
        FakeSessionFactory factory;
        factory.tree()->addFile(QStringLiteral("/big.bin"), QByteArray(fileSize, 'x'));
        const RemoteFile remote = factory.tree()->entry(QStringLiteral("/big.bin"));
        print("fake session (worker per report)",
              run(factory.maker(), remote, QUrl::fromLocalFile(local.filePath(QStringLiteral("fake.bin")))));
    }

    const RemoteFile remote(QStringLiteral("big.bin"), QStringLiteral("/big.bin"),
                            RemoteFile::Kind::File, fileSize, std::nullopt, std::nullopt);
    const double pace = megabytesPerSecond * 1e6;
    const TransferSessionMaker streaming = [pace](const TransferSite &site) {
        return std::make_shared<StreamingSession>(site, pace);
    };
    const QByteArray label = megabytesPerSecond > 0
        ? QStringLiteral("streaming session at %1 MB/s").arg(megabytesPerSecond).toLatin1()
        : QByteArrayLiteral("streaming session, unpaced");
    print(label.constData(), run(streaming, remote, QUrl::fromLocalFile(local.filePath(QStringLiteral("s.bin")))));
    return 0;
}
