// A file sent by NearcastSender to a NearcastReceiver on loopback, with SHA-256 on both ends,
// beside curl posting the same file to the same receiver (alone, and after `openssl dgst` has
// made the digest, which is the whole send) and beside a raw loopback TCP copy of the same
// bytes, in one run; the receiver is also fed by a plain socket, so that its own pace shows.
// Prints each throughput, the ratios against the goals, the peak memory of sender and receiver
// at a small and at the full size, and the time from send() to the receiver's hand-off of a
// 1 MB sites document.
//
// The copies run in rounds; in odd rounds the outside tools go first, in even ones ours, so that
// neither side always meets a warmer or cooler machine. Each ratio is the median of its rounds'
// ratios, so one disturbed run decides nothing.
//
// Usage: bench_nearcast_transfer [megabytes] [rounds]   (default 1024 and 5)
// Receiver and sender each run in a process of their own, so that each one's peak memory is
// its own. Files live in /dev/shm, so that the disk doesn't set the pace. Build it in Release
// without sanitizers for meaningful figures. Exits non-zero when a copy differs, curl or openssl fails or
// a measurement could not be taken.

#include "bench/BenchSupport.h"
#include "OrvoNearcast/NearcastConfig.h"
#include "OrvoNearcast/NearcastReceiver/NearcastReceiver.h"
#include "OrvoNearcast/NearcastSender/NearcastSender.h"
#include "OrvoNearcast/Sha256.h"
#include "Platform/DnsSd/FakeBackend.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using BenchSupport::sha256;

namespace {

const QString benchKey = QStringLiteral("bench-key");
const QString receiverID = QStringLiteral("bench-receiver");

long maxRssKiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void print(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

NearcastConfig receiverConfig(const QString &folder)
{
    return NearcastConfig(QStringLiteral("Ferrolink"), {.deviceName = QStringLiteral("Bench"),
                                                        .peerID = receiverID,
                                                        .psk = benchKey,
                                                        .destinationDirectory = folder});
}

DiscoveredPeer receiverAt(quint16 port)
{
    return *DiscoveredPeer::fromTxt(QStringLiteral("Bench - Ferrolink"), PeerEndpoint::hostPort("127.0.0.1", port),
                                    receiverConfig(QDir::tempPath()).txtRecord());
}

NearcastConfig senderConfig()
{
    return NearcastConfig(QStringLiteral("Ferrolink"), {.deviceName = QStringLiteral("Bench sender"),
                                                        .peerID = QStringLiteral("bench-sender"),
                                                        .psk = benchKey,
                                                        .destinationDirectory = QDir::tempPath()});
}

// Runs a task to its end on this thread's event loop; rethrows what it threw.
template <typename T>
T wait(QCoro::Task<T> task)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr failure;
    std::optional<T> result;
    auto runner = [&]() -> QCoro::Task<void> {
        try {
            result.emplace(co_await task);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

// "--receiver <folder>": a receiver until its standard input closes; prints "port <n>" when it
// listens and "rss <KiB>" at the end.
int runReceiver(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Platform::DnsSd::FakeBackend backend; // nothing to announce: peers are given the port
    NearcastReceiver receiver(receiverConfig(QString::fromLocal8Bit(argv[2])), &backend);
    QObject::connect(&receiver.advertiser(), &PeerAdvertiser::stateChanged, &app, [&receiver] {
        if (receiver.advertiser().port())
            print(QStringLiteral("port %1").arg(*receiver.advertiser().port()));
    });
    receiver.start();
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            input.setEnabled(false);
            app.quit();
        }
    });
    app.exec();
    print(QStringLiteral("rss %1").arg(maxRssKiB()));
    return 0;
}

// "--sender <port> <file> [--no-checksum]": one send; prints "seconds <s>" and "rss <KiB>", or
// the failure. Without the checksum the send is /info and the upload alone, the part that curl
// does too (curl is handed the digest).
int runSender(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    NearcastSender sender(senderConfig());
    sender.includeChecksum = !(argc == 5 && std::strcmp(argv[4], "--no-checksum") == 0);
    const QUrl file = QUrl::fromLocalFile(QString::fromLocal8Bit(argv[3]));
    QElapsedTimer timer;
    timer.start();
    try {
        wait(sender.send(file, receiverAt(quint16(QByteArray(argv[2]).toUInt()))));
    } catch (const NearcastError &error) {
        print(QStringLiteral("failed %1").arg(error.message()));
        return 1;
    }
    print(QStringLiteral("seconds %1").arg(double(timer.nsecsElapsed()) / 1e9, 0, 'f', 6));
    print(QStringLiteral("rss %1").arg(maxRssKiB()));
    return 0;
}

// A receiver process of this program.
class ReceiverProcess {
public:
    explicit ReceiverProcess(const QString &folder)
    {
        m_process.setProgram(QCoreApplication::applicationFilePath());
        m_process.setArguments({QStringLiteral("--receiver"), folder});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        QElapsedTimer timer;
        timer.start();
        // A loaded machine may take a while to start it: only its end or 30 s stop the wait.
        while (!m_port && timer.elapsed() < 30000 && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(200);
            m_out += m_process.readAllStandardOutput();
            const qsizetype at = m_out.indexOf("port ");
            if (at >= 0 && m_out.indexOf('\n', at) > at)
                m_port = quint16(m_out.mid(at + 5, m_out.indexOf('\n', at) - at - 5).toUInt());
        }
    }
    std::optional<quint16> port() const { return m_port; }
    // Ends it; its peak memory in KiB.
    std::optional<long> finish()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(20000))
            return std::nullopt;
        m_out += m_process.readAllStandardOutput();
        const qsizetype at = m_out.indexOf("rss ");
        if (at < 0)
            return std::nullopt;
        return m_out.mid(at + 4).trimmed().toLong();
    }

private:
    QProcess m_process;
    QByteArray m_out;
    std::optional<quint16> m_port;
};

struct SenderRun {
    double seconds = 0;
    long rssKiB = 0;
};

std::optional<SenderRun> senderProcess(quint16 port, const QString &file, bool checksum = true)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{QStringLiteral("--sender"), QString::number(port), file};
    if (!checksum)
        arguments.append(QStringLiteral("--no-checksum"));
    process.start(QCoreApplication::applicationFilePath(), arguments);
    if (!process.waitForFinished(600000) || process.exitCode() != 0) {
        print(QStringLiteral("  sender: %1").arg(QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed()));
        return std::nullopt;
    }
    SenderRun run;
    bool haveSeconds = false;
    bool haveRss = false;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        if (line.startsWith("seconds ")) {
            run.seconds = line.mid(8).toDouble(&haveSeconds);
        } else if (line.startsWith("rss ")) {
            run.rssKiB = line.mid(4).toLong(&haveRss);
        }
    }
    if (!haveSeconds || !haveRss)
        return std::nullopt;
    return run;
}

// Seconds for curl posting the file to the receiver's "/upload", or nothing when curl fails or
// the receiver does not answer 200. The body streams from the file (-T with POST): with
// --data-binary @file curl first reads the whole file into memory, which it refuses for 1 GiB
// ("out of memory") and which made it the slowest party below that.
// Without a digest the head has no checksum and the receiver does not hash.
std::optional<double> curlUpload(quint16 port, const QString &file, const QString &name,
                                 const std::optional<QByteArray> &hexDigest)
{
    QProcess curl;
    curl.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer timer;
    timer.start();
    QStringList arguments{QStringLiteral("-sS"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                          QStringLiteral("%{http_code}"), QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-T"), file,
                          QStringLiteral("-H"), QStringLiteral("Content-Type: application/octet-stream"), QStringLiteral("-H"),
                          QStringLiteral("Expect:"), QStringLiteral("-H"), QStringLiteral("X-Nearcast-Filename: ") + name,
                          QStringLiteral("-H"), QStringLiteral("X-Nearcast-Sender-Id: curl"), QStringLiteral("-H"),
                          QStringLiteral("X-Nearcast-Auth: ") + benchKey};
    if (hexDigest)
        arguments << QStringLiteral("-H") << QStringLiteral("X-Nearcast-SHA256: ") + QString::fromLatin1(*hexDigest);
    arguments << QStringLiteral("http://127.0.0.1:%1/upload").arg(port);
    curl.start(QStringLiteral("curl"), arguments);
    if (!curl.waitForFinished(600000))
        return std::nullopt;
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const QByteArray status = curl.readAllStandardOutput().trimmed();
    if (curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0 || status != "200") {
        print(QStringLiteral("  curl: exit %1, status %2, %3")
                  .arg(curl.exitCode())
                  .arg(QString::fromLatin1(status), QString::fromLocal8Bit(curl.readAllStandardError()).trimmed()));
        return std::nullopt;
    }
    return seconds;
}

// Seconds for what the outside tools take to make the same send as NearcastSender: the digest
// by `openssl dgst -sha256` (the same libcrypto), then curl's upload with it in the head.
std::optional<double> opensslAndCurlUpload(quint16 port, const QString &file, const QString &name)
{
    QElapsedTimer timer;
    timer.start();
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-r"), file});
    if (!openssl.waitForFinished(600000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        return std::nullopt;
    const QByteArray hex = openssl.readAllStandardOutput().left(64);
    const double hashing = double(timer.nsecsElapsed()) / 1e9;
    const auto upload = curlUpload(port, file, name, hex);
    if (!upload)
        return std::nullopt;
    return hashing + *upload;
}

// Seconds for the file's SHA-256 alone, read in the receiver's piece size on one thread: the
// pace a receiver that checks the digest cannot pass, however it overlaps its work.
std::optional<double> hashAlone(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QElapsedTimer timer;
    timer.start();
    Sha256 hash;
    QByteArray piece(256 * 1024, Qt::Uninitialized);
    for (qint64 got; (got = file.read(piece.data(), piece.size())) > 0;)
        hash.addData(QByteArrayView(piece.constData(), got));
    hash.result();
    return double(timer.nsecsElapsed()) / 1e9;
}

// How a raw copy hashes what it receives.
enum class CopyHash {
    none,
    receivingThread, // the receiving thread hashes each piece after writing it
    secondThread,    // a thread beside the receiving one hashes the pieces as they come
};

// Pieces handed from the receiving thread to a hashing thread through a few buffers that go
// round: the receiving thread fills a free one and passes it on, the hashing thread hashes it
// and gives it back. The receiver's shape at its best: its digest beside its reads and writes,
// no piece copied or allocated twice.
class HashingThread {
public:
    static constexpr int buffers = 8;

    explicit HashingThread(qsizetype pieceSize)
        : m_buffers(buffers, std::vector<char>(size_t(pieceSize))), m_thread([this] { run(); })
    {
    }
    ~HashingThread() { finish(); }

    // A free buffer, once the hashing thread has given one back.
    int take()
    {
        std::unique_lock lock(m_mutex);
        // Hashed in the order given, so the oldest buffer is the first free one again.
        m_changed.wait(lock, [this] { return m_inFlight < buffers; });
        ++m_inFlight;
        return int(m_taken++ % buffers);
    }
    char *data(int buffer) { return m_buffers[size_t(buffer)].data(); }
    // The buffer's first length bytes are the next piece.
    void add(int buffer, qsizetype length)
    {
        {
            std::lock_guard lock(m_mutex);
            m_full.push_back({buffer, length});
        }
        m_changed.notify_all();
    }
    QByteArray finish()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        return m_digest;
    }

private:
    void run()
    {
        Sha256 hash;
        for (;;) {
            std::pair<int, qsizetype> piece;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return !m_full.empty() || m_closed; });
                if (m_full.empty())
                    break;
                piece = m_full.front();
                m_full.pop_front();
            }
            hash.addData(QByteArrayView(data(piece.first), piece.second));
            {
                std::lock_guard lock(m_mutex);
                --m_inFlight;
            }
            m_changed.notify_all();
        }
        m_digest = hash.result();
        Sha256::releaseThreadState();
    }

    std::vector<std::vector<char>> m_buffers;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::pair<int, qsizetype>> m_full;
    quint64 m_taken = 0;
    int m_inFlight = 0; // buffers taken and not yet hashed
    bool m_closed = false;
    QByteArray m_digest;
    std::thread m_thread;
};

// A plain copy of the file through a loopback TCP connection into another file: one thread
// reads the file and sends, the other receives and writes. Seconds, or nothing on failure;
// with a hash, also nothing unless its digest is the file's (expected, raw bytes).
std::optional<double> rawCopy(const QString &from, const QString &to, CopyHash hashing = CopyHash::none,
                              const QByteArray &expected = {})
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(listener);
        return std::nullopt;
    }
    bool received = false;
    QByteArray digest;
    QElapsedTimer timer;
    timer.start();
    std::thread receiving([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        QFile out(to);
        if (fd < 0 || !out.open(QIODevice::WriteOnly))
            return;
        // Handed to another core, a piece is best still in a cache when it is hashed: the
        // receiver's own read size.
        const qsizetype pieceSize = hashing == CopyHash::secondThread ? 256 * 1024 : 1024 * 1024;
        std::vector<char> buffer(static_cast<std::size_t>(pieceSize));
        Sha256 hash;
        std::optional<HashingThread> beside;
        if (hashing == CopyHash::secondThread)
            beside.emplace(pieceSize);
        for (;;) {
            const int taken = beside ? beside->take() : -1;
            char *into = beside ? beside->data(taken) : buffer.data();
            const ssize_t got = ::recv(fd, into, size_t(pieceSize), 0);
            if (got <= 0) {
                received = got == 0;
                if (beside)
                    beside->add(taken, 0);
                break;
            }
            if (out.write(into, got) != got) {
                if (beside)
                    beside->add(taken, 0);
                break;
            }
            if (hashing == CopyHash::receivingThread)
                hash.addData(QByteArrayView(into, got));
            else if (beside)
                beside->add(taken, got);
        }
        digest = beside ? beside->finish() : hash.result();
        ::close(fd);
    });
    bool sent = false;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QFile in(from);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && in.open(QIODevice::ReadOnly)) {
            std::vector<char> buffer(1024 * 1024);
            sent = true;
            for (;;) {
                const qint64 got = in.read(buffer.data(), qint64(buffer.size()));
                if (got <= 0) {
                    sent = got == 0;
                    break;
                }
                for (qint64 offset = 0; offset < got && sent;) {
                    const ssize_t put = ::send(fd, buffer.data() + offset, size_t(got - offset), MSG_NOSIGNAL);
                    sent = put > 0;
                    offset += put;
                }
                if (!sent)
                    break;
            }
        }
        ::close(fd);
    }
    receiving.join();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    ::close(listener);
    if (!sent || !received)
        return std::nullopt;
    if (hashing != CopyHash::none && digest != expected)
        return std::nullopt;
    return seconds;
}

// The file as one "/upload" request from a plain socket: the receiver's own pace, with no
// client in the way. Seconds until the receipt, or nothing unless the reply is 200.
std::optional<double> rawUpload(quint16 port, const QString &file, const QString &name, const QByteArray &hexDigest)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return std::nullopt;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    QElapsedTimer timer;
    timer.start();
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const QByteArray head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                            "Content-Length: " + QByteArray::number(in.size()) + "\r\nX-Nearcast-Filename: " + name.toUtf8()
        + "\r\nX-Nearcast-Sender-Id: raw\r\nX-Nearcast-Auth: " + benchKey.toUtf8() + "\r\nX-Nearcast-SHA256: " + hexDigest
        + "\r\n\r\n";
    bool sent = ::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL) == head.size();
    std::vector<char> buffer(1024 * 1024);
    while (sent) {
        const qint64 got = in.read(buffer.data(), qint64(buffer.size()));
        if (got <= 0) {
            sent = got == 0;
            break;
        }
        for (qint64 offset = 0; offset < got && sent;) {
            const ssize_t put = ::send(fd, buffer.data() + offset, size_t(got - offset), MSG_NOSIGNAL);
            sent = put > 0;
            offset += put;
        }
    }
    QByteArray reply;
    for (char chunk[4096];;) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            break;
        reply.append(chunk, got);
    }
    ::close(fd);
    if (!sent || !reply.startsWith("HTTP/1.1 200 ")) {
        print(QStringLiteral("  raw upload: %1").arg(QString::fromLatin1(reply.left(200))));
        return std::nullopt;
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

void writeRandomFile(const QString &path, qint64 size)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(42);
    for (qint64 done = 0; done < size; done += block.size()) {
        generator.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        f.write(block.constData(), qMin<qint64>(block.size(), size - done));
    }
}

// The seconds of each party in one round; none for one that failed.
struct Round {
    std::optional<double> raw;          // raw loopback copy
    std::optional<double> rawHashed;    // raw copy, SHA-256 on the receiving thread
    std::optional<double> rawBeside;    // raw copy, SHA-256 on a second thread
    std::optional<double> hashing;      // SHA-256 of the file alone
    std::optional<double> intake;       // plain socket to the receiver
    std::optional<double> curl;         // curl with the digest made beforehand
    std::optional<double> curlUnhashed; // curl without a checksum
    std::optional<double> curlHashed;   // openssl, then curl
    std::optional<double> ours;         // NearcastSender
    std::optional<double> oursUnhashed; // NearcastSender without a checksum
};

// A sites document of about a megabyte.
void writeSitesDocument(const QString &path)
{
    QByteArray json = "{\"format\":\"com.halvane.ferrolink.sites\",\"version\":1,\"sites\":[";
    for (int i = 0; json.size() < 1000 * 1000; ++i) {
        if (i > 0)
            json += ',';
        json += QStringLiteral("{\"id\":\"%1\",\"name\":\"Site %2\",\"protocol\":\"SFTP\",\"host\":\"host%2.example.net\","
                               "\"port\":22,\"username\":\"user%2\",\"authMethod\":\"password\","
                               "\"remotePath\":\"/srv/www/site%2\",\"connectionTimeout\":30}")
                    .arg(QUuid::createUuid().toString(QUuid::WithoutBraces))
                    .arg(i)
                    .toUtf8();
    }
    json += "]}";
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(json);
}

// Milliseconds from send() to the receiver's onFileReceived, in this one process, for each run.
std::vector<double> handOffTimes(const QString &folder, const QString &document, int runs)
{
    Platform::DnsSd::FakeBackend backend;
    NearcastReceiver receiver(receiverConfig(folder), &backend);
    std::optional<std::chrono::steady_clock::time_point> handedOff;
    receiver.onFileReceived = [&](const ReceivedFile &file) {
        handedOff = std::chrono::steady_clock::now();
        QFile::remove(file.url.toLocalFile());
    };
    receiver.start();
    QElapsedTimer waiting;
    waiting.start();
    while (!receiver.advertiser().port() && waiting.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::vector<double> times;
    if (!receiver.advertiser().port())
        return times;
    NearcastSender sender(senderConfig());
    const DiscoveredPeer peer = receiverAt(*receiver.advertiser().port());
    for (int i = 0; i < runs; ++i) {
        handedOff.reset();
        const auto start = std::chrono::steady_clock::now();
        try {
            wait(sender.send(QUrl::fromLocalFile(document), peer));
        } catch (const NearcastError &error) {
            print(QStringLiteral("  sites document: %1").arg(error.message()));
            return {};
        }
        if (!handedOff)
            return {};
        times.push_back(std::chrono::duration<double, std::milli>(*handedOff - start).count());
    }
    return times;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--receiver") == 0)
        return runReceiver(argc, argv);
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--sender") == 0)
        return runSender(argc, argv);

    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int rounds = argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 5;
    const qint64 size = megabytes * 1024 * 1024;
    const qint64 smallSize = 64 * 1024 * 1024;
    QTemporaryDir scratch(QStringLiteral("/dev/shm/ferro-bench-nearcast-XXXXXX"));
    const QString source = scratch.filePath(QStringLiteral("source.bin"));
    const QString small = scratch.filePath(QStringLiteral("small.bin"));
    const QString copy = scratch.filePath(QStringLiteral("raw-copy.bin"));
    const QString inbox = scratch.filePath(QStringLiteral("inbox"));
    writeRandomFile(source, size);
    writeRandomFile(small, smallSize);
    const QByteArray digest = sha256(source);
    const QByteArray hexDigest = digest.toHex();
    bool ok = true;
    const auto fail = [&ok](const QString &what) {
        print(QStringLiteral("  FAILED: ") + what);
        ok = false;
    };
    const auto checkAndRemove = [&](const QString &path, const QByteArray &expected, const QString &who) {
        if (sha256(path) != expected)
            fail(who + QStringLiteral(": copy differs"));
        QFile::remove(path);
    };

    print(QStringLiteral("Nearcast transfer bench: %1 MiB of random bytes on loopback, files in /dev/shm, "
                         "%2 rounds taking turns, MB/s = 10^6 bytes/s")
              .arg(megabytes)
              .arg(rounds));
    const double mb = double(size) / 1e6;

    // One timed run: its seconds are kept, or its failure is told; the copy it made is checked
    // and removed.
    const auto keep = [&](std::optional<double> &slot, const std::optional<double> &seconds, const QString &who,
                          const QString &made) {
        slot = seconds;
        if (!seconds)
            fail(who);
        if (!made.isEmpty())
            checkAndRemove(made, digest, who);
    };

    ReceiverProcess receiver(inbox);
    if (!receiver.port()) {
        fail(QStringLiteral("the receiver did not start"));
        return 1;
    }
    const quint16 port = *receiver.port();
    const auto received = [&](const char *name) { return QDir(inbox).filePath(QLatin1String(name)); };
    std::vector<Round> all;
    long senderRss = 0;
    for (int round = 1; round <= rounds; ++round) {
        Round r;
        // What loopback TCP, the page cache and SHA-256 allow at all, and curl against the
        // receiver.
        const auto outside = [&] {
            keep(r.raw, rawCopy(source, copy), QStringLiteral("raw TCP copy"), copy);
            keep(r.rawHashed, rawCopy(source, copy, CopyHash::receivingThread, digest),
                 QStringLiteral("raw TCP copy with SHA-256"), copy);
            keep(r.rawBeside, rawCopy(source, copy, CopyHash::secondThread, digest),
                 QStringLiteral("raw TCP copy with SHA-256 on a second thread"), copy);
            keep(r.hashing, hashAlone(source), QStringLiteral("SHA-256 of the file"), QString());
            keep(r.curl, curlUpload(port, source, QStringLiteral("curl.bin"), hexDigest),
                 QStringLiteral("curl to the receiver"), received("curl.bin"));
            keep(r.curlUnhashed, curlUpload(port, source, QStringLiteral("curl-plain.bin"), std::nullopt),
                 QStringLiteral("curl without checksum to the receiver"), received("curl-plain.bin"));
            keep(r.curlHashed, opensslAndCurlUpload(port, source, QStringLiteral("curl-hashed.bin")),
                 QStringLiteral("openssl and curl to the receiver"), received("curl-hashed.bin"));
        };
        const auto ours = [&] {
            keep(r.intake, rawUpload(port, source, QStringLiteral("raw.bin"), hexDigest),
                 QStringLiteral("plain socket to the receiver"), received("raw.bin"));
            const auto sent = senderProcess(port, source);
            if (sent)
                senderRss = std::max(senderRss, sent->rssKiB);
            keep(r.ours, sent ? std::optional<double>(sent->seconds) : std::nullopt, QStringLiteral("NearcastSender"),
                 received("source.bin"));
            const auto unhashed = senderProcess(port, source, false);
            keep(r.oursUnhashed, unhashed ? std::optional<double>(unhashed->seconds) : std::nullopt,
                 QStringLiteral("NearcastSender without checksum"), received("source.bin"));
        };
        if (round % 2) {
            outside();
            ours();
        } else {
            ours();
            outside();
        }
        all.push_back(r);
    }
    const std::optional<long> receiverRss = receiver.finish();
    if (!receiverRss)
        fail(QStringLiteral("the receiver's peak memory"));

    // The same pair with a sixteenth of the bytes: memory must not grow with the file.
    long smallSenderRss = 0;
    std::optional<long> smallReceiverRss;
    {
        const QString smallInbox = scratch.filePath(QStringLiteral("inbox-small"));
        ReceiverProcess smallReceiver(smallInbox);
        if (!smallReceiver.port()) {
            fail(QStringLiteral("the second receiver did not start"));
        } else {
            if (const auto sent = senderProcess(*smallReceiver.port(), small))
                smallSenderRss = sent->rssKiB;
            else
                fail(QStringLiteral("NearcastSender upload of the small file"));
            const QByteArray smallDigest = sha256(small);
            checkAndRemove(QDir(smallInbox).filePath(QStringLiteral("small.bin")), smallDigest,
                           QStringLiteral("NearcastSender, small file"));
            smallReceiverRss = smallReceiver.finish();
        }
        if (!smallReceiverRss || smallSenderRss == 0)
            fail(QStringLiteral("peak memory of the small run"));
    }

    const QString document = scratch.filePath(QStringLiteral("Sites.orvosites"));
    writeSitesDocument(document);
    const std::vector<double> handOff = handOffTimes(scratch.filePath(QStringLiteral("inbox-sites")), document, 21);
    if (handOff.empty())
        fail(QStringLiteral("hand-off time of the sites document"));

    // Throughputs from the median seconds of each party; ratios from the rounds, each the median
    // of the ratios of one round's pair.
    const auto rate = [&](std::optional<double> Round::*field) -> std::optional<double> {
        std::vector<double> seconds;
        for (const Round &r : all) {
            if (r.*field)
                seconds.push_back(*(r.*field));
        }
        if (seconds.empty())
            return std::nullopt;
        return mb / median(seconds);
    };
    struct Ratio {
        double median = 0;
        QString rounds;
    };
    // Ours against theirs: their seconds over ours, round by round.
    const auto ratio = [&](std::optional<double> Round::*oursField, std::optional<double> Round::*theirsField) {
        std::vector<double> each;
        QStringList texts;
        for (const Round &r : all) {
            if (r.*oursField && r.*theirsField) {
                each.push_back(*(r.*theirsField) / *(r.*oursField));
                texts << QString::number(each.back(), 'f', 2);
            }
        }
        return Ratio{median(each), texts.join(QStringLiteral(", "))};
    };
    const std::optional<double> rawRate = rate(&Round::raw);
    const std::optional<double> hashRate = rate(&Round::hashing);
    const std::optional<double> rawHashedRate = rate(&Round::rawHashed);
    const std::optional<double> rawBesideRate = rate(&Round::rawBeside);
    const std::optional<double> curlRate = rate(&Round::curl);
    const std::optional<double> curlHashedRate = rate(&Round::curlHashed);
    const std::optional<double> curlUnhashedRate = rate(&Round::curlUnhashed);
    const std::optional<double> ourRate = rate(&Round::ours);
    const std::optional<double> intakeRate = rate(&Round::intake);
    const std::optional<double> unhashedRate = rate(&Round::oursUnhashed);
    if (!rawRate || !hashRate || !rawHashedRate || !rawBesideRate || !curlRate || !curlHashedRate || !curlUnhashedRate
        || !ourRate || !intakeRate || !unhashedRate) {
        print(QStringLiteral("\nno throughput figures: a measurement could not be taken"));
        return 1;
    }
    print(QStringLiteral("\nthroughput (median of the rounds):"));
    print(QStringLiteral("  raw loopback TCP copy, file to file      %1 MB/s").arg(*rawRate, 8, 'f', 1));
    print(QStringLiteral("  raw copy with SHA-256 on                 %1 MB/s   (the receiving thread hashes as it writes)")
              .arg(*rawHashedRate, 8, 'f', 1));
    print(QStringLiteral("  raw copy, SHA-256 on a second thread     %1 MB/s   (hashed beside the receiving thread)")
              .arg(*rawBesideRate, 8, 'f', 1));
    print(QStringLiteral("  SHA-256 of the file alone, one thread    %1 MB/s   (libcrypto, from memory)")
              .arg(*hashRate, 8, 'f', 1));
    print(QStringLiteral("  plain socket -> NearcastReceiver         %1 MB/s   (receiver with SHA-256 check)")
              .arg(*intakeRate, 8, 'f', 1));
    print(QStringLiteral("  curl -X POST -T -> NearcastReceiver      %1 MB/s   (curl streams the file; digest made beforehand)")
              .arg(*curlRate, 8, 'f', 1));
    print(QStringLiteral("  curl -T, no checksum                     %1 MB/s   (neither end hashes)")
              .arg(*curlUnhashedRate, 8, 'f', 1));
    print(QStringLiteral("  openssl dgst, then curl -T               %1 MB/s   (the same send by the outside tools)")
              .arg(*curlHashedRate, 8, 'f', 1));
    print(QStringLiteral("  NearcastSender -> NearcastReceiver       %1 MB/s   (whole send: /info, hash, upload)")
              .arg(*ourRate, 8, 'f', 1));
    print(QStringLiteral("  NearcastSender, checksum off             %1 MB/s   (/info and upload, as curl does)")
              .arg(*unhashedRate, 8, 'f', 1));
    const auto verdict = [](double value, double goal) {
        return value >= goal ? QStringLiteral("met") : QStringLiteral("NOT met");
    };
    const auto printRatio = [&](const QString &label, const Ratio &r, const QString &note) {
        print(QStringLiteral("  %1 %2   (%3; rounds: %4)").arg(label, -36).arg(r.median, 0, 'f', 2).arg(note, r.rounds));
    };
    print(QStringLiteral("\nratios (median of the rounds' ratios):"));
    // The digest goes in the head, so a send hashes the file before its body starts; each side
    // is held against curl doing the same work.
    const Ratio sender = ratio(&Round::ours, &Round::curlHashed);
    printRatio(QStringLiteral("sender / (openssl + curl)"), sender,
               QStringLiteral("goal >= 0.80: %1").arg(verdict(sender.median, 0.8)));
    const Ratio unhashed = ratio(&Round::oursUnhashed, &Round::curlUnhashed);
    printRatio(QStringLiteral("sender, checksum off / curl"), unhashed,
               QStringLiteral("goal >= 0.80: %1; both without a checksum").arg(verdict(unhashed.median, 0.8)));
    printRatio(QStringLiteral("sender / curl upload alone"), ratio(&Round::ours, &Round::curl),
               QStringLiteral("the whole send against an upload without its digest"));
    // The receiver hashes beside its reads and writes, so it is held against a copy that does
    // the same; the copy that hashes on its receiving thread is the slower design, shown only.
    const Ratio intake = ratio(&Round::intake, &Round::rawBeside);
    printRatio(QStringLiteral("receiver / raw copy, SHA-256 beside"), intake,
               QStringLiteral("goal >= 0.80: %1").arg(verdict(intake.median, 0.8)));
    printRatio(QStringLiteral("receiver / raw copy with SHA-256"), ratio(&Round::intake, &Round::rawHashed),
               QStringLiteral("SHA-256 on the receiving thread"));
    printRatio(QStringLiteral("receiver / raw copy"), ratio(&Round::intake, &Round::raw),
               QStringLiteral("the copy without a digest"));
    printRatio(QStringLiteral("receiver / SHA-256 alone"), ratio(&Round::intake, &Round::hashing),
               QStringLiteral("the digest is the receiver's ceiling: raw copy %1x the hash").arg(*rawRate / *hashRate, 0, 'f', 2));
    print(QStringLiteral("\npeak RSS (MiB):        %1 MiB file   %2 MiB file")
              .arg(smallSize / (1024 * 1024), 6)
              .arg(megabytes, 6));
    print(QStringLiteral("  sender               %1      %2").arg(double(smallSenderRss) / 1024, 9, 'f', 1)
              .arg(double(senderRss) / 1024, 9, 'f', 1));
    print(QStringLiteral("  receiver             %1      %2   (the receiver also took the curl uploads)")
              .arg(double(smallReceiverRss.value_or(0)) / 1024, 9, 'f', 1)
              .arg(double(receiverRss.value_or(0)) / 1024, 9, 'f', 1));
    if (!handOff.empty()) {
        const double ms = median(handOff);
        print(QStringLiteral("\n1 MB sites document, send() to onFileReceived: median %1 ms, max %2 ms of %3 "
                             "(goal < 50 ms: %4)")
                  .arg(ms, 0, 'f', 1)
                  .arg(*std::max_element(handOff.begin(), handOff.end()), 0, 'f', 1)
                  .arg(handOff.size())
                  .arg(ms < 50 ? QStringLiteral("met") : QStringLiteral("NOT met")));
    }
    print(ok ? QStringLiteral("\nall copies verified") : QStringLiteral("\nFAILURES above"));
    return ok ? 0 : 1;
}
