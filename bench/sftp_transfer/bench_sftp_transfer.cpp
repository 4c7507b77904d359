// Download and upload of a 256 MB file through SFTPSession against a local OpenSSH server,
// beside OpenSSH's own `sftp` client in the same run: on loopback, and through a relay that
// holds every chunk 10 ms in each direction. Also the time a cancel takes and the peak memory.
//
// Usage: bench_sftp_transfer [sshd.env] [megabytes]
// Without an env file the sshd fixture is started in a temporary folder (needs root) and
// stopped at the end. The files live in /dev/shm, so that the disk doesn't set the pace. Build it in Release without sanitizers for meaningful figures.
// A copy that differs, a failed `sftp` run or a cancel that did not happen ends it with status 1.

#include "bench/BenchSupport.h"
#include "FerrolinkKit/SFTPSession.h"
#include "FerrolinkKit/TransferSessionFactory.h"
#include "FerrolinkKit/tests/support/TestTasks.h"
#include "OrvoLog/Log.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <thread>
#include <vector>

using BenchSupport::readEnv;
using BenchSupport::sha256;

namespace {

using Clock = std::chrono::steady_clock;

// --- a TCP relay that delays each direction ----------------------------------------------------

struct Held {
    // Time of reading plus the delay. The delay is the same for every chunk of a pair, so each
    // queue stays sorted by due time and looking at its front is enough.
    Clock::time_point due;
    std::vector<char> bytes;
    // Bytes of this chunk already passed on. A send may take only part of it; the chunk then stays
    // at the front and goes on from here.
    size_t sent = 0;
};

// A blocking send to a full socket would hold up the other direction too, as one thread serves
// both. TCP_NODELAY keeps small packets from waiting in the kernel on top of the delay set here.
void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Moves bytes between a and b; each chunk read leaves `delay` after it was read.
void relayPair(int a, int b, std::chrono::milliseconds delay)
{
    setNonBlocking(a);
    setNonBlocking(b);
    std::deque<Held> queues[2]; // 0: a → b, 1: b → a
    const int from[2] = {a, b};
    const int to[2] = {b, a};
    // False once from[d] has ended or failed. Its queue may still hold chunks that have to go out.
    bool open[2] = {true, true};
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        // Both ends must be reached and both queues drained, so a side that has finished sending
        // still gets the rest of its answer.
        if (!open[0] && !open[1] && queues[0].empty() && queues[1].empty())
            break;
        const Clock::time_point now = Clock::now();
        pollfd fds[4];
        int n = 0;
        // Upper limit in ms; a chunk that is not yet due shortens it below.
        int timeout = 1000;
        // What each poll slot stands for: 0 and 1 read direction d, 2 and 3 write direction d - 2.
        // A slot with 3 sends the front of queues[1] to a. Two directions with two jobs each fill
        // at most the four slots.
        int index[4];
        for (int d = 0; d < 2; ++d) {
            if (open[d]) {
                fds[n] = {from[d], POLLIN, 0};
                index[n++] = d;
            }
            if (!queues[d].empty()) {
                const Held &h = queues[d].front();
                // Writability is asked for only when a chunk is due. A socket is writable nearly
                // all the time, so asking earlier would make poll() return at once and the loop
                // spin through the delay.
                if (h.due <= now) {
                    fds[n] = {to[d], POLLOUT, 0};
                    index[n++] = 2 + d;
                } else {
                    // Rounded up: with 0.4 ms left, cutting to whole milliseconds would give 0 and
                    // a busy loop, while ceil waits 1 ms. The minimum makes the direction due
                    // first set the wait.
                    timeout = std::min<int>(timeout, int(std::chrono::ceil<std::chrono::milliseconds>(h.due - now).count()));
                }
            }
        }
        // Both sources have ended and the chunks left are not due yet, so there is no descriptor
        // to watch; sleep until the nearest one is due.
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
            continue;
        }
        if (::poll(fds, nfds_t(n), timeout) < 0)
            break;
        for (int i = 0; i < n; ++i) {
            // Hang-ups and errors arrive here as well, without being asked for; the read or send
            // below then meets them.
            if (!fds[i].revents)
                continue;
            if (index[i] < 2) {
                const int d = index[i];
                const ssize_t got = ::read(from[d], buffer.data(), buffer.size());
                // Zero is the end of the stream, and a read error is treated the same way. The end
                // is passed on at once only if nothing is held; otherwise that waits until the
                // last chunk has been sent.
                if (got <= 0) {
                    open[d] = false;
                    if (queues[d].empty())
                        ::shutdown(to[d], SHUT_WR);
                    continue;
                }
                // The bytes are copied because the next read reuses the buffer. With a 10 ms
                // delay, a chunk read at 100 ms leaves at 110 ms at the earliest.
                queues[d].push_back({Clock::now() + delay, std::vector<char>(buffer.begin(), buffer.begin() + got), 0});
            } else {
                const int d = index[i] - 2;
                Held &h = queues[d].front();
                // MSG_NOSIGNAL turns a send to a closed peer into an error code. SIGPIPE would end
                // the whole relay process, and with it every other connection.
                const ssize_t put = ::send(to[d], h.bytes.data() + h.sent, h.bytes.size() - h.sent, MSG_NOSIGNAL);
                if (put < 0) {
                    // The socket's buffer is full; the chunk stays at the front and is tried again
                    // in the next round.
                    if (errno == EAGAIN)
                        continue;
                    ::close(a);
                    ::close(b);
                    // Both sockets are already closed here. Leaving by the end of the function
                    // would close them again, and by then another thread's connection may have
                    // been given the same numbers.
                    return;
                }
                h.sent += size_t(put);
                if (h.sent == h.bytes.size()) {
                    // h refers to the removed element from here on and must not be used again.
                    queues[d].pop_front();
                    // The end of the stream follows the last held chunk, so the receiver doesn't
                    // see it before the delayed data.
                    if (queues[d].empty() && !open[d])
                        ::shutdown(to[d], SHUT_WR);
                }
            }
        }
    }
    ::close(a);
    ::close(b);
}

// Runs in a child process, so that its buffers don't count in the bench's own memory.
[[noreturn]] void runRelay(int listener, quint16 targetPort, std::chrono::milliseconds delay)
{
    // There is no way out of this loop; the parent ends the process with SIGTERM.
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(targetPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(client);
            ::close(server);
            // The client sees its connection close, and the relay goes on with the next one.
            continue;
        }
        // The thread owns both descriptors from here, and relayPair() closes them on each of its
        // ways out.
        std::thread(relayPair, client, server, delay).detach();
    }
}

// Returns the listening socket and puts the port it got into `port`.
int makeListener(quint16 &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, which lets the kernel pick a free one; getsockname() then tells which.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(fd, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// --- helpers -----------------------------------------------------------------------------------

long maxRssKiB()
{
    // RUSAGE_SELF leaves out child processes, so neither the relay nor the sftp client counts.
    // Linux gives ru_maxrss in KiB.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Takes a copy, so sorting leaves the caller's order of runs alone.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // Three runs of 2.4, 1.9 and 2.1 s give index 1 of the sorted list, 2.1 s. An even count would
    // give the upper of the two middle values.
    return values.empty() ? 0 : values[values.size() / 2];
}

void print(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    // Shows each result as soon as it is there, even when the output goes to a pipe or a file.
    std::fflush(stdout);
}

// The test account as the fixture's environment describes it, filled once in main().
struct Setup {
    QString user;
    QString key;
    QString home;
    uint uid = 0;
    uint gid = 0;
};

std::shared_ptr<TransferSession> connectSession(const Setup &setup, quint16 port)
{
    TransferSite site;
    site.host = QStringLiteral("127.0.0.1");
    site.port = port;
    site.username = setup.user;
    site.authMethod = TransferSite::AuthMethod::PrivateKey;
    site.privateKeyPath = setup.key;
    site.connectionTimeout = 30;
    auto session = TransferSessionFactory::makeSession(site);
    TestTasks::wait(session->connect(std::nullopt));
    return session;
}

// Seconds for one whole use: connect, transfer, disconnect (as OpenSSH's client is timed).
double ours(const Setup &setup, quint16 port, bool upload, const QString &remote, const QString &local,
            double *transferOnly)
{
    QElapsedTimer whole;
    whole.start();
    // Connecting and logging in count in the whole time but not in the transfer's own.
    auto session = connectSession(setup, port);
    QElapsedTimer transfer;
    transfer.start();
    if (upload)
        TestTasks::wait(session->upload(QUrl::fromLocalFile(local), remote, ExistingTarget::Keep, {}, {}));
    else
        TestTasks::wait(session->download(remote, QUrl::fromLocalFile(local), {}, {}));
    *transferOnly = double(transfer.nsecsElapsed()) / 1e9;
    // Still inside the whole time, while *transferOnly was taken just before it.
    TestTasks::wait(session->disconnect());
    return double(whole.nsecsElapsed()) / 1e9;
}

double openssh(const Setup &setup, quint16 port, bool upload, const QString &remote, const QString &local,
               const QString &scratch)
{
    // Each call overwrites this file with its single command.
    const QString batch = scratch + QStringLiteral("/batch.txt");
    QFile f(batch);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        BenchSupport::fail(QStringLiteral("cannot write %1: %2").arg(batch, f.errorString()));
    f.write((upload ? QStringLiteral("put \"%1\" \"%2\"\n").arg(local, remote)
                    : QStringLiteral("get \"%1\" \"%2\"\n").arg(remote, local)).toUtf8());
    // Closing flushes Qt's buffer; sftp could otherwise find an empty batch file.
    f.close();
    // Started after the batch file is written, so that preparing it doesn't count against OpenSSH.
    QElapsedTimer whole;
    whole.start();
    QProcess p;
    // A batch run has nobody to answer a host key question. The two host key options accept the
    // fixture's key unasked and leave no entry in the user's known hosts.
    p.start(QStringLiteral("sftp"), {QStringLiteral("-q"), QStringLiteral("-b"), batch, QStringLiteral("-i"), setup.key,
                                     QStringLiteral("-P"), QString::number(port),
                                     QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=no"),
                                     QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=/dev/null"),
                                     QStringLiteral("-o"), QStringLiteral("LogLevel=ERROR"),
                                     setup.user + QStringLiteral("@127.0.0.1")});
    const QString failure = BenchSupport::toolFailure(p, QStringLiteral("OpenSSH sftp"));
    const double seconds = double(whole.nsecsElapsed()) / 1e9;
    if (!failure.isEmpty())
        BenchSupport::fail(failure);
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    // The relays are forked before Qt starts any thread.
    quint16 loopRelayPort = 0;
    // Opened before the fork: the child inherits the socket and the parent keeps the port number.
    // A connection made before the child accepts waits in the backlog.
    const int relayListener = makeListener(loopRelayPort);

    const QString envPath = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const qint64 megabytes = argc > 2 ? QByteArray(argv[2]).toLongLong() : 256;
    const qint64 size = megabytes * 1024 * 1024;
    const BenchSupport::SshdFixture sshd(envPath);
    const QMap<QString, QString> &env = sshd.env();
    // The child needs this port as its target, so the fixture has to be up before the fork.
    const quint16 sshdPort = quint16(env.value(QStringLiteral("SSHD_PORT")).toUInt());
    const pid_t relay = ::fork();
    // The child never comes back from runRelay(), so everything below runs in the parent alone.
    if (relay == 0)
        runRelay(relayListener, sshdPort, std::chrono::milliseconds(10));
    ::close(relayListener);
    BenchSupport::onFailure([relay] {
        ::kill(relay, SIGTERM);
        ::waitpid(relay, nullptr, 0);
    });

    BenchSupport::usePrivateHome();
    QCoreApplication app(argc, argv);
    Log::shared().setSinks({});
    Setup setup;
    setup.user = env.value(QStringLiteral("SSHD_USER"));
    setup.key = env.value(QStringLiteral("SSHD_KEY_ED25519"));
    setup.home = env.value(QStringLiteral("SSHD_HOME"));
    setup.uid = env.value(QStringLiteral("SSHD_UID")).toUInt();
    setup.gid = env.value(QStringLiteral("SSHD_GID")).toUInt();

    // Both ends in memory (/dev/shm): the figures are the transfer's, not the disk's.
    const QString remoteDir = QStringLiteral("/dev/shm/ferro-bench-sftp-%1").arg(::getpid());
    // Clears what an earlier run with the same process number may have left.
    QDir(remoteDir).removeRecursively();
    QDir().mkpath(remoteDir);
    BenchSupport::onFailure([remoteDir] { QDir(remoteDir).removeRecursively(); });
    // The server writes the uploads as the test user, who must be able to create files here.
    if (::chown(QFile::encodeName(remoteDir).constData(), setup.uid, setup.gid) != 0)
        BenchSupport::fail(QStringLiteral("cannot hand %1 to the test user").arg(remoteDir));
    QTemporaryDir scratch(QStringLiteral("/dev/shm/ferro-bench-local-XXXXXX"));
    BenchSupport::onFailure([path = scratch.path()] { QDir(path).removeRecursively(); });
    const QString source = remoteDir + QStringLiteral("/source.bin");
    {
        // The inner scope closes the file, and so flushes it, before it is hashed and copied
        // below.
        QFile f(source);
        if (!f.open(QIODevice::WriteOnly))
            BenchSupport::fail(QStringLiteral("cannot write %1: %2").arg(source, f.errorString()));
        // May start uninitialized, as fillRange() overwrites the whole block before each write.
        QByteArray block(1024 * 1024, Qt::Uninitialized);
        // The fixed seed gives the same bytes in every run, and random bytes leave compression
        // nothing to gain.
        QRandomGenerator gen(42);
        for (qint64 done = 0; done < size; done += block.size()) {
            // The generator fills 32-bit words: 1 MiB is 262,144 of them.
            gen.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            if (f.write(block) != block.size())
                BenchSupport::fail(QStringLiteral("cannot write %1: %2").arg(source, f.errorString()));
        }
    }
    // The reference for both directions, since the upload's source is a copy of this same file.
    const QByteArray sourceHash = sha256(source);
    if (sourceHash.isEmpty())
        BenchSupport::fail(QStringLiteral("cannot read back %1").arg(source));
    const QString localCopy = scratch.filePath(QStringLiteral("copy.bin"));
    const QString localSource = scratch.filePath(QStringLiteral("local.bin"));
    if (!QFile::copy(source, localSource))
        BenchSupport::fail(QStringLiteral("cannot copy %1 to %2").arg(source, localSource));
    const QString uploaded = remoteDir + QStringLiteral("/uploaded.bin");

    print(QStringLiteral("SFTP transfer bench: %1 MiB file, median of 3, MB/s = 10^6 bytes/s, each run timed "
                         "from connect to disconnect (ours: transfer alone in brackets), against OpenSSH's sftp "
                         "timed from its process start to its exit").arg(megabytes));
    // The size is in MiB but speeds are in units of 10^6 bytes: 256 MiB are 268.4 MB, so 2 s make
    // 134.2 MB/s.
    const double mb = double(size) / 1e6;
    // A differing copy only clears this flag. The remaining runs and the cleanup still take place,
    // and the exit status tells at the end.
    bool allVerified = true;

    for (const bool viaRelay : {false, true}) {
        const quint16 port = viaRelay ? loopRelayPort : sshdPort;
        print(viaRelay ? QStringLiteral("\nthrough a relay holding each direction 10 ms (20 ms round trip):")
                       : QStringLiteral("\nloopback:"));
        for (const bool upload : {false, true}) {
            std::vector<double> oursWhole, oursTransfer, theirs;
            // The two clients take turns within each run, so a machine that slows down over time
            // affects both alike.
            for (int run = 0; run < 3; ++run) {
                // Both targets go before each transfer, or an intact file from the run before
                // could pass the hash check in place of a new one.
                QFile::remove(localCopy);
                QFile::remove(uploaded);
                double only = 0;
                // A download goes from source to localCopy, an upload from localSource to
                // uploaded.
                oursWhole.push_back(ours(setup, port, upload, upload ? uploaded : source,
                                         upload ? localSource : localCopy, &only));
                oursTransfer.push_back(only);
                // Hashed after the timing has ended, so checking costs no speed in the figures.
                const QByteArray got = sha256(upload ? uploaded : localCopy);
                if (got != sourceHash) {
                    allVerified = false;
                    print(QStringLiteral("  ours: copy differs!"));
                }
                QFile::remove(localCopy);
                QFile::remove(uploaded);
                theirs.push_back(openssh(setup, port, upload, upload ? uploaded : source,
                                         upload ? localSource : localCopy, scratch.path()));
                if (sha256(upload ? uploaded : localCopy) != sourceHash) {
                    allVerified = false;
                    print(QStringLiteral("  sftp: copy differs!"));
                }
            }
            // The median is taken over seconds and then turned into a speed. With 200 MB/s here
            // and 160 for OpenSSH the ratio printed is 1.25, so above 1 means ours was faster.
            const double o = mb / median(oursWhole);
            const double ot = mb / median(oursTransfer);
            const double t = mb / median(theirs);
            print(QStringLiteral("  %1  ours %2 MB/s (%3)   OpenSSH sftp %4 MB/s   ratio %5")
                      .arg(upload ? QStringLiteral("upload  ") : QStringLiteral("download"))
                      .arg(o, 7, 'f', 1)
                      .arg(ot, 7, 'f', 1)
                      .arg(t, 7, 'f', 1)
                      .arg(o / t, 0, 'f', 2));
        }
    }

    // A cancel halfway through a download: how long until the operation has ended and cleaned up.
    {
        // Straight to the server, so the relay's delay is not part of the time a cancel takes.
        auto session = connectSession(setup, sshdPort);
        std::stop_source stop;
        std::atomic<qint64> stoppedAt{0};
        std::atomic<int> reportsAfter{0};
        Clock::time_point requested;
        auto progress = [&](TransferProgress p) {
            // Asked first, so the stop is requested only once and each later report is counted
            // instead.
            if (stop.stop_requested()) {
                ++reportsAfter;
            } else if (p.bytesTransferred >= size / 2) {
                // The first report at or past the half, which may lie beyond it by as much as one
                // report covers.
                stoppedAt = p.bytesTransferred;
                // Taken before the request, so the request itself is part of the measured time.
                requested = Clock::now();
                stop.request_stop();
            }
        };
        QFile::remove(localCopy);
        std::optional<TransferError> failure =
            TestTasks::transferFailure(session->download(source, QUrl::fromLocalFile(localCopy), progress, stop.get_token()));
        // Read as soon as the download has ended, ahead of the checks and the output.
        const Clock::time_point ended = Clock::now();
        // The time means something only for a real cancel. These three checks rule out a stop that
        // never fired, a download that finished all the same, and one that failed for another
        // reason.
        if (!stop.stop_requested())
            BenchSupport::fail(QStringLiteral("the cancel never fired: no progress report reached half the file"));
        if (!failure)
            BenchSupport::fail(QStringLiteral("the cancelled download finished instead of ending as cancelled"));
        if (failure->kind() != TransferError::Kind::Cancelled)
            BenchSupport::fail(QStringLiteral("the cancelled download failed otherwise: %1").arg(failure->description()));
        const double ms = std::chrono::duration<double, std::milli>(ended - requested).count();
        // A leftover ".part" file is only reported; it doesn't change the exit status.
        print(QStringLiteral("\ncancel at %1 MB of a download: ended %2 ms later (%3), %4 reports after the stop, "
                             "\".part\" left: %5")
                  .arg(double(stoppedAt.load()) / 1e6, 0, 'f', 1)
                  .arg(ms, 0, 'f', 1)
                  .arg(failure->description())
                  .arg(reportsAfter.load())
                  .arg(QFileInfo::exists(localCopy + QStringLiteral(".part")) ? QStringLiteral("yes")
                                                                              : QStringLiteral("no")));
        TestTasks::wait(session->disconnect());
    }

    // The peak covers the whole life of the process, both directions and the cancelled download
    // included.
    print(QStringLiteral("peak memory of this process (max RSS): %1 MiB; copies %2")
              .arg(double(maxRssKiB()) / 1024.0, 0, 'f', 1)
              .arg(allVerified ? QStringLiteral("all verified by SHA-256") : QStringLiteral("NOT all equal")));

    ::kill(relay, SIGTERM);
    ::waitpid(relay, nullptr, 0);
    // Needs removing by hand, whereas the scratch folder goes with its QTemporaryDir.
    QDir(remoteDir).removeRecursively();
    if (!allVerified)
        std::fprintf(stderr, "bench failed: a copy differs (see above)\n");
    return allVerified ? 0 : 1;
}
