// How many main-thread progress updates the transfer queue makes for a 1 GB download from a
// local OpenSSH server, against the session's own progress reports (one per 32,000-byte chunk),
// how late a 10 ms main-thread timer runs meanwhile, and the queue's time beside OpenSSH's own
// `sftp` client fetching the same file in the same run: the two take turns for a number of
// rounds, and the median of the rounds' time ratios is the figure, so that one run disturbed by
// other work on the machine does not decide it.
//
// Usage: bench_transfer_queue_progress [sshd.env] [megabytes] [rounds]
// Without an env file the sshd fixture is started in a temporary folder (needs root) and
// stopped at the end. Both files live in /dev/shm and are removed at the end. Build it in
// Release without sanitizers for meaningful figures. A copy that differs, a failed transfer or a
// failed `sftp` run ends it with status 1: there is no figure without the comparison.

#include "bench/BenchSupport.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/TransferSessionFactory.h"
#include "OrvoLog/Log.h"
#include "Platform/Secrets/MemorySecretStore.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

using BenchSupport::readEnv;
using BenchSupport::sha256;

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return 0;
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Processor seconds (user and system) of this process, or of its children that have ended.
double cpuSeconds(int who)
{
    rusage usage {};
    ::getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void print(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

// What the session's thread reports while the file comes in: how many progress reports, and
// its own processor time between the first and the last of them, against the bytes between.
struct SessionCounters {
    std::atomic<quint64> reports {0};
    // Written on the session's thread only, read once the transfer has ended.
    double firstCpu = -1;
    double lastCpu = 0;
    qint64 firstBytes = 0;
    qint64 lastBytes = 0;

    // Milliseconds of the session thread's processor time per MB (10^6 bytes) of the file.
    double cpuMsPerMB() const
    {
        return lastBytes > firstBytes ? (lastCpu - firstCpu) * 1e3 / (double(lastBytes - firstBytes) / 1e6) : 0;
    }
};

double threadCpuSeconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A real session that counts the progress reports it hands to the queue.
class CountingSession : public TransferSession {
public:
    CountingSession(std::shared_ptr<TransferSession> inner, std::shared_ptr<SessionCounters> counters)
        : TransferSession(inner->site()), m_inner(std::move(inner)), m_counters(std::move(counters)) {}

    QCoro::Task<bool> isConnected() override { co_return co_await m_inner->isConnected(); }
    QCoro::Task<void> connect(std::optional<QString> secret, std::stop_token stop) override { co_await m_inner->connect(secret, stop); }
    QCoro::Task<void> disconnect() override { co_await m_inner->disconnect(); }
    QCoro::Task<QString> defaultDirectory(std::stop_token stop) override { co_return co_await m_inner->defaultDirectory(stop); }
    QCoro::Task<QList<RemoteFile>> list(QString path, std::stop_token stop) override { co_return co_await m_inner->list(path, stop); }
    QCoro::Task<void> makeDirectory(QString path) override { co_await m_inner->makeDirectory(path); }
    QCoro::Task<void> remove(QString path, bool isDirectory) override { co_await m_inner->remove(path, isDirectory); }
    QCoro::Task<void> rename(QString from, QString to) override { co_await m_inner->rename(from, to); }
    QCoro::Task<QString> upload(QUrl localURL, QString remotePath, ExistingTarget existing, ProgressHandler progress,
                                std::stop_token stop) override
    {
        co_return co_await m_inner->upload(localURL, remotePath, existing, counted(std::move(progress)), stop);
    }
    QCoro::Task<QUrl> download(QString remotePath, QUrl to, ProgressHandler progress, std::stop_token stop) override
    {
        co_return co_await m_inner->download(remotePath, to, counted(std::move(progress)), stop);
    }

private:
    ProgressHandler counted(ProgressHandler progress)
    {
        return [progress = std::move(progress), counters = m_counters](TransferProgress report) {
            // The thread's clock is read once per 64 reports: a system call per chunk would
            // itself be a good part of what is measured.
            if (counters->reports++ % 64 == 0) {
                const double cpu = threadCpuSeconds();
                if (counters->firstCpu < 0) {
                    counters->firstCpu = cpu;
                    counters->firstBytes = report.bytesTransferred;
                }
                counters->lastCpu = cpu;
                counters->lastBytes = report.bytesTransferred;
            }
            progress(std::move(report));
        };
    }

    std::shared_ptr<TransferSession> m_inner;
    std::shared_ptr<SessionCounters> m_counters;
};

// A 10 ms main-thread timer standing in for the window: how late does it fire?
class LatenessProbe {
public:
    LatenessProbe()
    {
        m_tick.setTimerType(Qt::PreciseTimer);
        m_tick.setInterval(10);
        QObject::connect(&m_tick, &QTimer::timeout, [this] {
            m_late.push_back(std::max(0.0, double(m_since.nsecsElapsed()) / 1e6 - 10.0));
            m_since.restart();
        });
    }
    void start()
    {
        m_since.start();
        m_tick.start();
    }
    void stop()
    {
        m_tick.stop();
        std::sort(m_late.begin(), m_late.end());
    }
    double p99() const { return m_late.empty() ? 0 : m_late[std::min(m_late.size() - 1, m_late.size() * 99 / 100)]; }
    double worst() const { return m_late.empty() ? 0 : m_late.back(); }

private:
    QTimer m_tick;
    QElapsedTimer m_since;
    std::vector<double> m_late;
};

struct Outcome {
    quint64 reports = 0;
    quint64 updates = 0;
    quint64 itemChanges = 0;
    double seconds = 0;
    double cpuSeconds = 0; // of this whole process while the queue ran
    double sessionCpuMsPerMB = 0; // of the session's thread while the bytes came
    double connectSeconds = -1;   // from the enqueue until the session was ready
    double worstTimerLateMs = 0;
    double p99TimerLateMs = 0;
    bool exact = false;
    QString failure;
};

Outcome runQueue(const TransferSite &site, const RemoteFile &remote, const QString &target,
                 std::chrono::milliseconds interval)
{
    auto counters = std::make_shared<SessionCounters>();
    TransferQueue queue(site, [counters](const TransferSite &s) -> std::shared_ptr<TransferSession> {
        return std::make_shared<CountingSession>(TransferSessionFactory::makeSession(s), counters);
    });
    queue.setProgressInterval(interval);
    Outcome outcome;
    QElapsedTimer clock;
    QObject::connect(&queue, &TransferQueue::itemsChanged, [&] {
        ++outcome.itemChanges;
        if (outcome.connectSeconds < 0 && !queue.items().isEmpty() && queue.items().constFirst().startedAt)
            outcome.connectSeconds = double(clock.nsecsElapsed()) / 1e9;
    });

    LatenessProbe probe;

    QFile::remove(target);
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    clock.start();
    queue.enqueueDownload(remote, QUrl::fromLocalFile(target));
    probe.start();
    // A plain event loop, as a window's: QTest's waiting sleeps between its passes.
    QEventLoop loop;
    QObject::connect(&queue, &TransferQueue::isPumpingChanged, &loop, &QEventLoop::quit);
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    if (queue.isPumping())
        loop.exec();
    if (queue.isPumping())
        outcome.failure = QStringLiteral("did not end within ten minutes");
    outcome.seconds = double(clock.nsecsElapsed()) / 1e9;
    outcome.cpuSeconds = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    probe.stop();
    outcome.reports = counters->reports.load();
    outcome.sessionCpuMsPerMB = counters->cpuMsPerMB();
    outcome.updates = queue.progressUpdateCount();
    const TransferQueue::Item &item = queue.items().constFirst();
    outcome.exact = item.state.kind() == TransferQueue::Item::State::Kind::Finished
        && item.bytesTransferred == remote.size && item.totalBytes == remote.size;
    if (item.state.kind() == TransferQueue::Item::State::Kind::Failed)
        outcome.failure = item.state.message();
    outcome.worstTimerLateMs = probe.worst();
    outcome.p99TimerLateMs = probe.p99();
    QCoro::waitFor(queue.shutdown());
    return outcome;
}

struct Timing {
    double seconds = 0;
    double cpuSeconds = 0; // of sftp and the ssh it runs
};

Timing openssh(const QMap<QString, QString> &env, const QString &remote, const QString &local,
               const QString &scratch)
{
    const QString batch = scratch + QStringLiteral("/batch.txt");
    QFile f(batch);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        BenchSupport::fail(QStringLiteral("cannot write %1: %2").arg(batch, f.errorString()));
    f.write(QStringLiteral("get \"%1\" \"%2\"\n").arg(remote, local).toUtf8());
    f.close();
    QFile::remove(local);
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    QElapsedTimer whole;
    whole.start();
    QProcess p;
    p.start(QStringLiteral("sftp"),
            {QStringLiteral("-q"), QStringLiteral("-b"), batch, QStringLiteral("-i"),
             env.value(QStringLiteral("SSHD_KEY_ED25519")), QStringLiteral("-P"), env.value(QStringLiteral("SSHD_PORT")),
             QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=no"), QStringLiteral("-o"),
             QStringLiteral("UserKnownHostsFile=/dev/null"), QStringLiteral("-o"), QStringLiteral("LogLevel=ERROR"),
             env.value(QStringLiteral("SSHD_USER")) + QStringLiteral("@127.0.0.1")});
    const QString failure = BenchSupport::toolFailure(p, QStringLiteral("OpenSSH sftp"));
    const double seconds = double(whole.nsecsElapsed()) / 1e9;
    if (!failure.isEmpty())
        BenchSupport::fail(failure);
    return {seconds, cpuSeconds(RUSAGE_CHILDREN) - cpuBefore};
}

} // namespace

int main(int argc, char **argv)
{
    BenchSupport::usePrivateHome();
    QCoreApplication app(argc, argv);
    const QString envPath = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const qint64 megabytes = argc > 2 ? QByteArray(argv[2]).toLongLong() : 1000;
    const qint64 size = megabytes * 1000 * 1000;
    const int rounds = argc > 3 ? std::max(1, QByteArray(argv[3]).toInt()) : 5;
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

    // Both ends in memory (/dev/shm): the figures are the transfer's, not the disk's.
    QTemporaryDir remoteDir(QStringLiteral("/dev/shm/ferro-bench-queue-remote-XXXXXX"));
    QTemporaryDir localDir(QStringLiteral("/dev/shm/ferro-bench-queue-local-XXXXXX"));
    ::chmod(QFile::encodeName(remoteDir.path()).constData(), 0755);
    BenchSupport::onFailure([remote = remoteDir.path(), local = localDir.path()] {
        QDir(remote).removeRecursively();
        QDir(local).removeRecursively();
    });
    const QString source = remoteDir.filePath(QStringLiteral("big.bin"));
    {
        QFile f(source);
        if (!f.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(source));
            return 1;
        }
        QByteArray block(1000 * 1000, Qt::Uninitialized);
        QRandomGenerator gen(42);
        for (qint64 done = 0; done < size; done += block.size()) {
            gen.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            const qint64 length = std::min<qint64>(block.size(), size - done);
            if (f.write(block.constData(), length) != length)
                BenchSupport::fail(QStringLiteral("cannot write %1: %2").arg(source, f.errorString()));
        }
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                         | QFileDevice::ReadOther);
    }
    const QByteArray sourceHash = sha256(source);
    if (sourceHash.isEmpty())
        BenchSupport::fail(QStringLiteral("cannot read back %1").arg(source));
    const RemoteFile remote(QStringLiteral("big.bin"), source, RemoteFile::Kind::File, size, std::nullopt,
                            std::nullopt);
    const QString target = localDir.filePath(QStringLiteral("big.bin"));

    print(QStringLiteral("Transfer queue progress bench: one %1 MB download (10^6 bytes) from the local sshd, "
                         "timed from enqueue to finished, connect included").arg(megabytes));
    {
        LatenessProbe idle;
        QEventLoop loop;
        QTimer::singleShot(2000, &loop, &QEventLoop::quit);
        idle.start();
        loop.exec();
        idle.stop();
        print(QStringLiteral("  no transfer, 2 s: 10 ms timer late by p99 %1 ms, worst %2 ms")
                  .arg(idle.p99(), 0, 'f', 1)
                  .arg(idle.worst(), 0, 'f', 1));
    }
    bool allGood = true;
    const auto report = [&](const Outcome &o, std::chrono::milliseconds interval, const QString &label) {
        const bool same = sha256(target) == sourceHash;
        allGood = allGood && o.exact && same && o.failure.isEmpty();
        print(QStringLiteral("  %1interval %2 ms: %3 main-thread updates for %4 reports (1 : %5), %6 item changes, "
                             "%7 s (%8 MB/s, connected after %9 s, %10 s of processor, the session's thread "
                             "%11 ms per MB); 10 ms timer late by p99 %12 ms, worst %13 ms; final %14, copy %15%16")
                  .arg(label)
                  .arg(interval.count(), 3)
                  .arg(o.updates)
                  .arg(o.reports)
                  .arg(o.updates ? double(o.reports) / double(o.updates) : 0.0, 0, 'f', 0)
                  .arg(o.itemChanges)
                  .arg(o.seconds, 0, 'f', 2)
                  .arg(double(size) / 1e6 / o.seconds, 0, 'f', 0)
                  .arg(o.connectSeconds, 0, 'f', 2)
                  .arg(o.cpuSeconds, 0, 'f', 2)
                  .arg(o.sessionCpuMsPerMB, 0, 'f', 2)
                  .arg(o.p99TimerLateMs, 0, 'f', 1)
                  .arg(o.worstTimerLateMs, 0, 'f', 1)
                  .arg(o.exact ? QStringLiteral("exact") : QStringLiteral("WRONG"))
                  .arg(same ? QStringLiteral("verified") : QStringLiteral("DIFFERS"))
                  .arg(o.failure.isEmpty() ? QString() : QStringLiteral(" — ") + o.failure));
    };
    const auto runOpenssh = [&](int round) {
        const Timing t = openssh(env, source, target, localDir.path());
        const bool same = sha256(target) == sourceHash;
        allGood = allGood && same;
        print(QStringLiteral("  round %1: OpenSSH sftp (process start-up and connect included, as the queue's "
                             "connect is): %2 s (%3 MB/s, %4 s of processor), copy %5")
                  .arg(round)
                  .arg(t.seconds, 0, 'f', 2)
                  .arg(double(size) / 1e6 / t.seconds, 0, 'f', 0)
                  .arg(t.cpuSeconds, 0, 'f', 2)
                  .arg(same ? QStringLiteral("verified") : QStringLiteral("DIFFERS")));
        return t;
    };

    // Turns: OpenSSH first in odd rounds, the queue first in even ones, so that neither always
    // runs on a warmer or cooler machine.
    std::vector<double> ratios;
    std::vector<double> oursSeconds;
    std::vector<double> theirsSeconds;
    std::vector<double> oursCpu;
    std::vector<double> theirsCpu;
    std::vector<double> sessionCpu;
    for (int round = 1; round <= rounds; ++round) {
        Timing theirs;
        if (round % 2)
            theirs = runOpenssh(round);
        const Outcome ours = runQueue(site, remote, target, TransferQueue::defaultProgressInterval);
        report(ours, TransferQueue::defaultProgressInterval, QStringLiteral("round %1: queue, ").arg(round));
        if (!(round % 2))
            theirs = runOpenssh(round);
        ratios.push_back(ours.seconds / theirs.seconds);
        oursSeconds.push_back(ours.seconds);
        theirsSeconds.push_back(theirs.seconds);
        oursCpu.push_back(ours.cpuSeconds);
        sessionCpu.push_back(ours.sessionCpuMsPerMB);
        theirsCpu.push_back(theirs.cpuSeconds);
    }
    // Every report for once: what the coalescing saves.
    report(runQueue(site, remote, target, std::chrono::milliseconds(0)), std::chrono::milliseconds(0),
           QStringLiteral("queue, "));

    QStringList each;
    for (const double ratio : ratios)
        each << QString::number(ratio, 'f', 2);
    print(QStringLiteral("  median of %1 rounds: queue %2 s (%3 MB/s), OpenSSH sftp %4 s (%5 MB/s); processor "
                         "%6 s against %7 s; the session's thread %8 ms per MB")
              .arg(rounds)
              .arg(median(oursSeconds), 0, 'f', 2)
              .arg(double(size) / 1e6 / median(oursSeconds), 0, 'f', 0)
              .arg(median(theirsSeconds), 0, 'f', 2)
              .arg(double(size) / 1e6 / median(theirsSeconds), 0, 'f', 0)
              .arg(median(oursCpu), 0, 'f', 2)
              .arg(median(theirsCpu), 0, 'f', 2)
              .arg(median(sessionCpu), 0, 'f', 2));
    print(QStringLiteral("  queue / sftp time ratio, median of the rounds: %1 (rounds: %2)")
              .arg(median(ratios), 0, 'f', 2)
              .arg(each.join(QStringLiteral(", "))));

    QFile::remove(source);
    QFile::remove(target);
    remoteDir.remove();
    localDir.remove();
    if (!allGood)
        std::fprintf(stderr, "bench failed: a copy differs or a transfer did not finish exactly (see above)\n");
    return allGood ? 0 : 1;
}
