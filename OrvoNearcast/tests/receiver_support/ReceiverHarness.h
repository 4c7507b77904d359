#pragma once

// A real receiver on 127.0.0.1 for the receiver tests, with curl and plain sockets as peers.
// The main thread keeps running its event loop while a peer talks to the receiver.

#include "OrvoNearcast/NearcastConfig.h"
#include "OrvoNearcast/NearcastLog.h"
#include "OrvoNearcast/NearcastReceiver/NearcastReceiver.h"
#include "OrvoNearcast/PairingAuthenticator.h"
#include "OrvoNearcast/UserDefaultsPairedPeerStore.h"

#include "Platform/DnsSd/FakeBackend.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>

namespace ReceiverHarness {

inline const QString psk = QStringLiteral("key with spaces/ü&=");
inline const QString selfID = QStringLiteral("peer-self");

// Spins the event loop until the future is ready (at most the limit).
template <typename T>
T await(std::future<T> &future, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    QDeadlineTimer deadline(limit);
    while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        qFatal("a peer of the test did not finish");
    return future.get();
}

// Runs a blocking peer on a thread of its own while the receiver's event loop runs.
template <typename F>
auto aside(F fn)
{
    auto future = std::async(std::launch::async, std::move(fn));
    return await(future);
}

struct Reply {
    int status = 0;
    QByteArray body;
    QString trouble; // what went wrong on the test's side: curl's own words, or why it did not run
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    QString error() const { return json().value(QLatin1StringView("error")).toString(); }
    QString message() const { return json().value(QLatin1StringView("message")).toString(); }
};

// One curl run; its last output line is the status code. curl gives up by itself after 30 s; a
// curl that could not be started or never ends is told of in `trouble` with status 0, so that the
// test says what happened instead of ending the process.
inline Reply curl(const QStringList &arguments)
{
    QProcess process;
    const auto start = [&] {
        process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-sS"), QStringLiteral("--max-time"),
                                                          QStringLiteral("30"), QStringLiteral("-w"),
                                                          QStringLiteral("\n%{http_code}")}
                                                  + arguments);
        return process.waitForStarted(30000);
    };
    // A machine short of memory or processes may refuse a fork now and then; that says nothing
    // of the receiver, so curl is started again.
    for (int attempt = 1; !start() && attempt < 5; ++attempt)
        QTest::qWait(1000);
    // The receiver lives on this thread: its event loop runs while curl works.
    QDeadlineTimer deadline(std::chrono::minutes(3));
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        QEventLoop loop;
        QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
        QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
    }
    Reply reply;
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
        reply.trouble = QStringLiteral("curl did not end within 3 minutes: ") + QString::fromLocal8Bit(process.readAllStandardError());
        return reply;
    }
    if (process.error() == QProcess::FailedToStart) {
        reply.trouble = QStringLiteral("curl could not be started: ") + process.errorString();
        return reply;
    }
    const QByteArray out = process.readAllStandardOutput();
    const qsizetype cut = out.lastIndexOf('\n');
    reply.status = out.sliced(cut + 1).toInt();
    reply.body = out.left(cut);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        reply.trouble = QStringLiteral("curl exited with %1: %2")
                            .arg(process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1)
                            .arg(QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
    return reply;
}

// from: the local address to connect from, any of 127.0.0.0/8, so that one machine can play
// several devices.
inline int connectTo(quint16 port, const char *from = nullptr)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void sendAll(int fd, const QByteArray &bytes)
{
    qsizetype offset = 0;
    while (offset < bytes.size()) {
        const ssize_t sent = ::send(fd, bytes.constData() + offset, size_t(bytes.size() - offset), MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        offset += sent;
    }
}

// Everything until the peer closes (or the limit passes); nothing for a reset.
inline QByteArray readToEnd(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    QByteArray all;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return all;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0)
            return all;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return all;
        all.append(buffer, got);
    }
}

inline Reply parseReply(const QByteArray &raw)
{
    Reply reply;
    const qsizetype space = raw.indexOf(' ');
    if (space < 0)
        return reply;
    reply.status = raw.mid(space + 1, 3).toInt();
    const qsizetype blank = raw.indexOf("\r\n\r\n");
    if (blank >= 0)
        reply.body = raw.sliced(blank + 4);
    return reply;
}

// The head of an upload of length bytes with the right key.
inline QByteArray uploadHead(qint64 length, const QByteArray &name = "slow.txt")
{
    return "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(length)
        + "\r\nX-Nearcast-Filename: " + name + "\r\nX-Nearcast-Sender-Id: p\r\nX-Nearcast-Auth: "
        + PairingAuthenticator::sharedKeyHeaderValue(psk).toLatin1() + "\r\n\r\n";
}

// A raw request from a socket; returns the reply.
inline Reply raw(quint16 port, const QByteArray &request)
{
    return aside([port, request] {
        const int fd = connectTo(port);
        sendAll(fd, request);
        const Reply reply = parseReply(readToEnd(fd));
        ::close(fd);
        return reply;
    });
}

// A receiver in its own folder with its own preferences, announced on a fake DNS-SD backend.
class Fixture {
public:
    explicit Fixture(const std::function<void(NearcastConfig &)> &adjust = {})
    {
        QStandardPaths::setTestModeEnabled(true);
        const NearcastConfig::Parameters parameters{.deviceName = QStringLiteral("Studio"),
                                                    .appVersion = QStringLiteral("1.0"),
                                                    .peerID = selfID,
                                                    .psk = psk,
                                                    .destinationDirectory = folder()};
        config = std::make_unique<NearcastConfig>(QStringLiteral("Ferrolink"), parameters);
        config->pairedPeers = std::make_shared<UserDefaultsPairedPeerStore>(
            m_dir.filePath(QStringLiteral("prefs.ini")), UserDefaultsPairedPeerStore::defaultKey);
        if (adjust)
            adjust(*config);
        receiver = std::make_unique<NearcastReceiver>(*config, &backend);
    }

    // Starts and waits until the listener is ready.
    quint16 start(const ReceiverTimeLimits &limits = {})
    {
        receiver->setTimeLimits(limits);
        receiver->start();
        QDeadlineTimer deadline(5000);
        while (!receiver->advertiser().port() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return receiver->advertiser().port().value_or(0);
    }

    QString folder() const { return m_dir.filePath(QStringLiteral("Received")); }
    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(*receiver->advertiser().port()).arg(path);
    }
    QString fileIn(const QString &name) const { return QDir(folder()).filePath(name); }
    // Names in the receive folder and in its staging folder.
    QStringList received() const { return QDir(folder()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
    QStringList staged() const
    {
        return QDir(QDir(folder()).filePath(QStringLiteral(".incoming"))).entryList(QDir::Files | QDir::Hidden);
    }
    // A file to send, in the fixture's own folder (outside the receive folder).
    QString source(const QString &name, const QByteArray &contents) const
    {
        const QString path = m_dir.filePath(QStringLiteral("out-") + name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(contents);
        return path;
    }
    // Waits until every session has ended.
    bool idle(int ms = 20000) const
    {
        QDeadlineTimer deadline(ms);
        while (receiver->activeConnections() != 0 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return receiver->activeConnections() == 0;
    }

    QTemporaryDir m_dir;
    Platform::DnsSd::FakeBackend backend;
    std::unique_ptr<NearcastConfig> config;
    std::unique_ptr<NearcastReceiver> receiver;
};

// The receiver's log lines while it lives.
struct LogLines {
    QMutex mutex;
    QStringList lines;
    LogLines()
    {
        NearcastLog::setHandler([this](NearcastLogLevel, const QString &, const QString &message) {
            QMutexLocker lock(&mutex);
            lines.append(message);
        });
    }
    ~LogLines() { NearcastLog::setHandler({}); }
    QStringList matching(const QString &part)
    {
        QMutexLocker lock(&mutex);
        return lines.filter(part);
    }
    bool contains(const QString &part) { return !matching(part).isEmpty(); }
};

} // namespace ReceiverHarness
