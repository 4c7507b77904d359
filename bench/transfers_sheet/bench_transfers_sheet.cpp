// What the transfers sheet costs the main thread while a real download runs at full speed with
// 1,000 items in the queue (one live download from the local sshd, 999 waiting behind it):
// main-thread time spent in the sheet per second (its event handling and painting, and its
// slots on the queue's changes), all main-thread event handling per second, and the longest
// event-loop stall seen by a 5 ms timer; the same queue without the sheet first, in the same run.
//
// Usage: bench_transfers_sheet [sshd.env] [megabytes]
// Without an env file it starts the sshd fixture (scripts/sshd-fixture.sh, needs root) in a
// temporary folder and stops it at the end. Files live in /dev/shm. Runs offscreen unless
// QT_QPA_PLATFORM says otherwise. Exits 1 when a figure could not be taken. Build it in Release
// without sanitizers for meaningful figures.

#include "bench/BenchSupport.h"
#include "Ferrolink/SiteWindow/TransfersListModel.h"
#include "Ferrolink/SiteWindow/TransfersView.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/TransferSessionFactory.h"
#include "OrvoLog/Log.h"
#include "Platform/Secrets/MemorySecretStore.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

using BenchSupport::readEnv;

namespace {

void print(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

// Times every event the main thread delivers: all of them at the outermost level, and those
// whose receiver lies inside the watched widget (at the outermost such level).
class TimingApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        const bool outer = m_depth == 0;
        const bool inWatched = !m_inWatched && isWatched(receiver);
        QElapsedTimer clock;
        if (outer || inWatched)
            clock.start();
        ++m_depth;
        if (inWatched)
            m_inWatched = true;
        const bool result = QApplication::notify(receiver, event);
        if (inWatched) {
            m_inWatched = false;
            const qint64 spent = clock.nsecsElapsed();
            watchedNs += spent;
            watchedMaxNs = std::max(watchedMaxNs, spent);
        }
        --m_depth;
        if (outer)
            busyNs += clock.nsecsElapsed();
        return result;
    }

    void watch(QWidget *widget) { m_watched = widget; }
    bool inWatched() const { return m_inWatched; }
    void setInWatched(bool on) { m_inWatched = on; }

    qint64 busyNs = 0;
    qint64 watchedNs = 0;
    qint64 watchedMaxNs = 0; // the longest single event in the watched widget

private:
    bool isWatched(QObject *receiver) const
    {
        if (!m_watched)
            return false;
        for (QObject *o = receiver; o; o = o->parent()) {
            if (o == m_watched)
                return true;
        }
        return false;
    }

    QWidget *m_watched = nullptr;
    int m_depth = 0;
    bool m_inWatched = false;
};

// A 5 ms main-thread timer: the longest gap beyond its interval is the longest stall.
class StallProbe {
public:
    StallProbe()
    {
        m_tick.setTimerType(Qt::PreciseTimer);
        m_tick.setInterval(5);
        QObject::connect(&m_tick, &QTimer::timeout, [this] {
            m_worst = std::max(m_worst, double(m_since.nsecsElapsed()) / 1e6 - 5.0);
            m_since.restart();
        });
    }
    void start()
    {
        m_worst = 0;
        m_since.start();
        m_tick.start();
    }
    void stop() { m_tick.stop(); }
    double worstMs() const { return m_worst; }

private:
    QTimer m_tick;
    QElapsedTimer m_since;
    double m_worst = 0;
};

struct Outcome {
    double seconds = 0;       // the live download, from running to finished
    double busyMsPerS = 0;    // all main-thread event handling
    double sheetMsPerS = 0;   // the sheet's share (0 without it)
    double worstStallMs = 0;
    double longestSheetEventMs = 0;
    quint64 progressUpdates = 0;
    quint64 rowChanges = 0;
    quint64 resets = 0;
    double enqueueMs = 0;     // adding the 1,000 items
    QString failure;
};

Outcome run(TimingApplication &app, const TransferSite &site, const RemoteFile &big, const RemoteFile &small,
            const QString &targetDir, bool withSheet)
{
    Outcome outcome;
    auto queue = std::make_shared<TransferQueue>(site, &TransferSessionFactory::makeSession);

    // The sheet's slots on the queue run inside the queue's signal: timed by two slots around them.
    QElapsedTimer slotClock;
    qint64 slotNs = 0;
    bool outerWasWatched = false;
    QObject::connect(queue.get(), &TransferQueue::itemsChanged, [&] {
        outerWasWatched = app.inWatched();
        app.setInWatched(true);
        slotClock.start();
    });
    std::unique_ptr<TransfersView> sheet;
    if (withSheet) {
        sheet = std::make_unique<TransfersView>(queue);
        sheet->resize(560, 700);
        sheet->show();
        app.watch(sheet.get());
        QObject::connect(sheet->listModel(), &QAbstractItemModel::dataChanged, [&] { ++outcome.rowChanges; });
        QObject::connect(sheet->listModel(), &QAbstractItemModel::modelReset, [&] { ++outcome.resets; });
    }
    QObject::connect(queue.get(), &TransferQueue::itemsChanged, [&] {
        if (!outerWasWatched) {
            slotNs += slotClock.nsecsElapsed();
            app.setInWatched(false);
        }
    });

    QElapsedTimer enqueueClock;
    enqueueClock.start();
    queue->enqueueDownload(big, QUrl::fromLocalFile(targetDir + QStringLiteral("/big.bin")));
    for (int i = 1; i < 1000; ++i)
        queue->enqueueDownload(small, QUrl::fromLocalFile(targetDir + QStringLiteral("/small-%1.bin").arg(i)));
    outcome.enqueueMs = double(enqueueClock.nsecsElapsed()) / 1e6;

    const auto liveState = [&] { return queue->items().constFirst().state.kind(); };
    using Kind = TransferQueue::Item::State::Kind;

    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(queue.get(), &TransferQueue::itemsChanged, &loop, [&] {
        if (liveState() != Kind::Queued && liveState() != Kind::Running)
            loop.quit();
    });
    // Wait until the live download runs, then measure until it ends.
    QMetaObject::Connection started = QObject::connect(queue.get(), &TransferQueue::itemsChanged, &loop, [&] {
        if (liveState() != Kind::Queued)
            loop.quit();
    });
    deadline.start(30000);
    if (liveState() == Kind::Queued)
        loop.exec();
    QObject::disconnect(started);
    if (liveState() != Kind::Running) {
        outcome.failure = QStringLiteral("the live download did not start: ") + queue->items().constFirst().statusText();
        QCoro::waitFor(queue->shutdown());
        return outcome;
    }

    StallProbe probe;
    app.busyNs = 0;
    app.watchedNs = 0;
    app.watchedMaxNs = 0;
    slotNs = 0;
    outcome.rowChanges = 0;
    outcome.resets = 0;
    const quint64 updatesBefore = queue->progressUpdateCount();
    QElapsedTimer clock;
    clock.start();
    probe.start();
    deadline.start(600000);
    loop.exec();
    probe.stop();
    outcome.seconds = double(clock.nsecsElapsed()) / 1e9;
    outcome.worstStallMs = probe.worstMs();
    outcome.longestSheetEventMs = double(app.watchedMaxNs) / 1e6;
    outcome.busyMsPerS = double(app.busyNs) / 1e6 / outcome.seconds;
    outcome.sheetMsPerS = double(app.watchedNs + slotNs) / 1e6 / outcome.seconds;
    outcome.progressUpdates = queue->progressUpdateCount() - updatesBefore;
    const quint64 rowChanges = outcome.rowChanges; // what follows (cancelling the rest) does not count
    const quint64 resets = outcome.resets;
    if (liveState() != Kind::Finished)
        outcome.failure = QStringLiteral("the live download ended %1").arg(queue->items().constFirst().statusText());
    else if (outcome.seconds < 0.5)
        outcome.failure = QStringLiteral("the live download took only %1 s: give more megabytes").arg(outcome.seconds);
    else if (outcome.progressUpdates == 0)
        outcome.failure = QStringLiteral("no progress update reached the queue");

    app.watch(nullptr);
    queue->cancelAll();
    QCoro::waitFor(queue->shutdown());
    sheet.reset();
    outcome.rowChanges = rowChanges;
    outcome.resets = resets;
    QFile::remove(targetDir + QStringLiteral("/big.bin"));
    return outcome;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    BenchSupport::usePrivateHome();
    TimingApplication app(argc, argv);
    const QString envPath = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const qint64 megabytes = argc > 2 ? QByteArray(argv[2]).toLongLong() : 1000;
    const qint64 size = megabytes * 1000 * 1000;
    const BenchSupport::SshdFixture sshd(envPath);
    const QMap<QString, QString> &env = sshd.env();
    Log::shared().setSinks({});
    Platform::SecretStore::setShared(std::make_shared<Platform::MemorySecretStore>());

    TransferSite site;
    site.host = QStringLiteral("127.0.0.1");
    site.port = env.value(QStringLiteral("SSHD_PORT")).toUShort();
    site.username = env.value(QStringLiteral("SSHD_USER"));
    site.connectionTimeout = 30;
    CredentialStore::setSecret(env.value(QStringLiteral("SSHD_PASSWORD")), site.id, CredentialStore::Purpose::Password);

    QTemporaryDir remoteDir(QStringLiteral("/dev/shm/ferro-bench-sheet-remote-XXXXXX"));
    QTemporaryDir localDir(QStringLiteral("/dev/shm/ferro-bench-sheet-local-XXXXXX"));
    ::chmod(QFile::encodeName(remoteDir.path()).constData(), 0755);
    const QString source = remoteDir.filePath(QStringLiteral("big.bin"));
    const QString tiny = remoteDir.filePath(QStringLiteral("small.bin"));
    {
        QFile f(source);
        if (!f.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(source));
            return 1;
        }
        QByteArray block(1000 * 1000, Qt::Uninitialized);
        QRandomGenerator gen(7);
        for (qint64 done = 0; done < size; done += block.size()) {
            gen.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            f.write(block.constData(), std::min<qint64>(block.size(), size - done));
        }
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        QFile t(tiny);
        if (t.open(QIODevice::WriteOnly))
            t.write("x");
        t.setPermissions(f.permissions());
    }
    const RemoteFile big(QStringLiteral("big.bin"), source, RemoteFile::Kind::File, size, std::nullopt, std::nullopt);
    const RemoteFile small(QStringLiteral("small.bin"), tiny, RemoteFile::Kind::File, 1, std::nullopt, std::nullopt);

    print(QStringLiteral("Transfers sheet bench: 1,000 items (one %1 MB download live from the local sshd, 999 waiting), "
                         "measured from the live download's start to its end; platform %2")
              .arg(megabytes)
              .arg(QGuiApplication::platformName()));
    bool allGood = true;
    for (const bool withSheet : {false, true}) {
        const Outcome o = run(app, site, big, small, localDir.path(), withSheet);
        allGood = allGood && o.failure.isEmpty();
        print(QStringLiteral("  %1: %2 s (%3 MB/s), %4 progress updates; main thread busy %5 ms/s, in the sheet %6 ms/s; "
                             "longest stall %7 ms; enqueue of 1,000 items %8 ms%9%10")
                  .arg(withSheet ? QStringLiteral("sheet shown") : QStringLiteral("no sheet   "))
                  .arg(o.seconds, 0, 'f', 2)
                  .arg(o.seconds > 0 ? double(size) / 1e6 / o.seconds : 0.0, 0, 'f', 0)
                  .arg(o.progressUpdates)
                  .arg(o.busyMsPerS, 0, 'f', 2)
                  .arg(o.sheetMsPerS, 0, 'f', 2)
                  .arg(o.worstStallMs, 0, 'f', 1)
                  .arg(o.enqueueMs, 0, 'f', 1)
                  .arg(withSheet ? QStringLiteral("; %1 row updates, %2 list resets, longest single sheet event %3 ms")
                                       .arg(o.rowChanges)
                                       .arg(o.resets)
                                       .arg(o.longestSheetEventMs, 0, 'f', 1)
                                 : QString())
                  .arg(o.failure.isEmpty() ? QString() : QStringLiteral(" — FAILED: ") + o.failure));
    }

    remoteDir.remove();
    localDir.remove();
    return allGood ? 0 : 1;
}
