#pragma once

#include "FerrolinkKit/Backends/Sftp/SftpAttributes.h"
#include "FerrolinkKit/Backends/Sftp/SftpDirEntry.h"
#include "FerrolinkKit/Backends/Sftp/SftpReply.h"
#include "FerrolinkKit/Backends/Sftp/SftpTransport.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

// An SFTP version 3 client over one transport. Used from one thread only.
//
// Two ways to talk to the server:
// - the send… calls queue a request and return its id; nextReply() and waitFor() hand back
//   replies, matched by id, in whatever order the server answers, and send what is queued
//   once they have to wait for the server (while it still owes many replies, until a few
//   requests can go together). Many requests may be in flight (a transfer keeps 32);
//   abandon() forgets the ones a caller no longer wants, and drain() waits for every reply
//   still owed.
// - the plain calls (open, read, stat, …) send one request and wait for its answer.
//
// Every wait for the server is bounded by replyTimeout() and ends early when the stop token
// is triggered. Failures: SftpStatusError for a status reply, SftpTransportError for the rest.
// After a Closed, Failed or Malformed error, or a timed-out wait, the client is unusable and
// every later call fails at once with that error; close the channel. A cancelled wait leaves
// the stream intact: replies still owed arrive later (abandon them, then drain()).
class SftpClient {
public:
    explicit SftpClient(std::unique_ptr<SftpTransport> transport);
    ~SftpClient();
    SftpClient(const SftpClient &) = delete;
    SftpClient &operator=(const SftpClient &) = delete;

    std::chrono::milliseconds replyTimeout() const { return m_replyTimeout; }
    void setReplyTimeout(std::chrono::milliseconds timeout) { m_replyTimeout = timeout; }

    // What one listing may hold before it is given up as broken or hostile: far beyond any
    // real folder, well short of what would take the machine's memory.
    struct ListingLimits {
        qint64 entries = 5'000'000;
        qint64 bytes = qint64(1) << 30; // what the listing holds in memory at its peak
    };
    ListingLimits listingLimits() const { return m_listingLimits; }
    void setListingLimits(ListingLimits limits) { m_listingLimits = limits; }
    // The TooLarge error of a listing past its limits, wherever that is found.
    [[noreturn]] static void throwListingTooLarge();
    // Bytes of names and attributes the listing in progress holds (0 between listings), and
    // the most the last listing held. These two may be read from any thread while a listing
    // runs.
    qint64 listingBytesHeld() const { return m_listingBytes.load(std::memory_order_relaxed); }
    qint64 listingPeakBytes() const { return m_listingPeakBytes.load(std::memory_order_relaxed); }

    // INIT version 3, then the server's VERSION with its extensions.
    void init(std::stop_token stop = {});
    uint32_t serverVersion() const { return m_serverVersion; }
    const QList<QPair<QByteArray, QByteArray>> &extensions() const { return m_extensions; }
    bool hasExtension(const QByteArray &name) const;
    bool supportsPosixRename() const;

    // --- pipelined requests ---
    uint32_t sendOpen(const QString &path, uint32_t flags, const SftpAttributes &attributes = {});
    uint32_t sendClose(const QByteArray &handle);
    uint32_t sendRead(const QByteArray &handle, uint64_t offset, uint32_t length);
    uint32_t sendWrite(const QByteArray &handle, uint64_t offset, const QByteArray &data);
    uint32_t sendWrite(const QByteArray &handle, uint64_t offset, const char *data, qsizetype length);
    uint32_t sendStat(const QString &path);
    uint32_t sendLstat(const QString &path);
    uint32_t sendFstat(const QByteArray &handle);
    uint32_t sendSetstat(const QString &path, const SftpAttributes &attributes);
    uint32_t sendFsetstat(const QByteArray &handle, const SftpAttributes &attributes);
    uint32_t sendOpendir(const QString &path);
    uint32_t sendReaddir(const QByteArray &handle);
    uint32_t sendRemove(const QString &path);
    uint32_t sendMkdir(const QString &path, const SftpAttributes &attributes = {});
    uint32_t sendRmdir(const QString &path);
    uint32_t sendRealpath(const QString &path);
    uint32_t sendReadlink(const QString &path);
    uint32_t sendRename(const QString &from, const QString &to);
    uint32_t sendPosixRename(const QString &from, const QString &to); // Unsupported unless offered

    // Sends everything queued.
    void flush(std::stop_token stop = {});
    // Sends what is queued under a deadline of the caller's.
    void flush(SftpDeadline deadline, std::stop_token stop);
    // The next reply to a request still wanted, whichever it is.
    SftpReply nextReply(std::stop_token stop = {});
    // The same, except that the bytes of a DATA reply may be left where they came in: its data
    // then does not own them and is good only until the next call that waits for the server.
    // For a caller that uses them at once (a download writing them out), it saves their copy.
    SftpReply nextReplyInPlace(std::stop_token stop = {});
    // The reply to one request; replies to others that come first are kept for later.
    SftpReply waitFor(uint32_t id, std::stop_token stop = {});
    // Requests sent whose replies have not been handed out (abandoned ones included).
    int outstanding() const { return int(m_pending.size()); }
    // Replies to these ids are dropped when they come.
    void abandon(uint32_t id);
    void abandonAll();
    // Waits until every reply owed has come and been dropped or kept; bounded by the reply
    // time-out per reply.
    void drain(std::stop_token stop = {});
    // The same under one deadline for the whole drain (a cancelled transfer's clean-up);
    // TimedOut when replies are still owed then.
    void drain(SftpDeadline deadline, std::stop_token stop = {});
    // reply.expect(wanted), and a reply of the wrong type also makes the client unusable.
    void expectReply(const SftpReply &reply, uint8_t wanted);

    // --- one request, one answer ---
    QByteArray open(const QString &path, uint32_t flags, const SftpAttributes &attributes = {},
                    std::stop_token stop = {});
    void close(const QByteArray &handle, std::stop_token stop = {});
    // Up to length bytes at offset; empty at end of file.
    QByteArray read(const QByteArray &handle, uint64_t offset, uint32_t length, std::stop_token stop = {});
    void write(const QByteArray &handle, uint64_t offset, const QByteArray &data, std::stop_token stop = {});
    SftpAttributes stat(const QString &path, std::stop_token stop = {});
    SftpAttributes lstat(const QString &path, std::stop_token stop = {});
    SftpAttributes fstat(const QByteArray &handle, std::stop_token stop = {});
    void setstat(const QString &path, const SftpAttributes &attributes, std::stop_token stop = {});
    void fsetstat(const QByteArray &handle, const SftpAttributes &attributes, std::stop_token stop = {});
    QByteArray opendir(const QString &path, std::stop_token stop = {});
    // One batch of entries; empty once the server reports the end.
    QList<SftpDirEntry> readdir(const QByteArray &handle, std::stop_token stop = {});
    // OPENDIR, READDIR until the end, CLOSE: each batch handed to sink as it comes, which
    // answers with the bytes it holds from then on. Past the listing limits (the sink may
    // find so itself before it grows, and throw TooLarge) the handle is closed and TooLarge
    // thrown. A cancel ends it at the next reply; the handle's CLOSE then goes out with the
    // next request, its answer unread.
    using BatchSink = std::function<qint64(QList<SftpDirEntry> &&batch)>;
    void listDirectory(const QString &path, const BatchSink &sink, std::stop_token stop = {});
    // The batches in the order they came.
    QList<QList<SftpDirEntry>> listDirectory(const QString &path, std::stop_token stop = {});
    // An estimate of the heap a text holds: its characters and the allocation's overhead.
    static qint64 heldBytes(const QString &text);
    static constexpr qint64 allocationOverhead = 32; // array header and malloc's own
    void remove(const QString &path, std::stop_token stop = {});
    void mkdir(const QString &path, const SftpAttributes &attributes = {}, std::stop_token stop = {});
    void rmdir(const QString &path, std::stop_token stop = {});
    QString realpath(const QString &path, std::stop_token stop = {});
    // Where the link at path leads, as it is written.
    QString readlink(const QString &path, std::stop_token stop = {});
    void rename(const QString &from, const QString &to, std::stop_token stop = {});
    void posixRename(const QString &from, const QString &to, std::stop_token stop = {});

    // Closes the transport; every later call fails.
    void shutdown();
    bool isUsable() const { return !m_broken.has_value(); }

private:
    uint32_t queue(uint8_t type, const std::function<void(class SftpPacketWriter &)> &fill);
    uint32_t allocateId();
    SftpDeadline nextDeadline() const;
    void checkUsable() const;
    void fail(const class SftpTransportError &error);
    QByteArray readPacket(std::stop_token stop, std::optional<SftpDeadline> deadline = std::nullopt);
    // The body of the next packet, in the receive buffer (length set): valid until the next
    // call that receives. Sends what is queued before it waits.
    const char *nextPacket(qsizetype &length, std::stop_token stop, std::optional<SftpDeadline> deadline = std::nullopt);
    SftpReply parseReply(QByteArray body);
    // Reads one packet and files its reply; true when it was a reply that is still wanted.
    bool receiveOne(std::stop_token stop, std::optional<SftpDeadline> deadline = std::nullopt);
    // The oldest reply already here, if any; throws when none is here and none is awaited.
    std::optional<SftpReply> takeFirstReady();
    // Parses one packet and files its reply; true when it is still wanted.
    bool file(QByteArray body);
    // CLOSE, taking a status refusal as done.
    void closeQuietly(const QByteArray &handle, std::stop_token stop);

    std::unique_ptr<SftpTransport> m_transport;
    std::chrono::milliseconds m_replyTimeout{60000};
    ListingLimits m_listingLimits;
    std::atomic<qint64> m_listingBytes{0};
    std::atomic<qint64> m_listingPeakBytes{0};
    uint32_t m_nextId = 1;
    uint32_t m_serverVersion = 0;
    QList<QPair<QByteArray, QByteArray>> m_extensions;
    QByteArray m_outgoing;
    qsizetype m_outgoingSent = 0;
    qsizetype m_unsentRequests = 0; // requests in m_outgoing
    QByteArray m_incoming;
    qsizetype m_incomingRead = 0;
    QHash<uint32_t, bool> m_pending; // id → still wanted
    std::deque<SftpReply> m_ready;   // replies received, not yet handed out
    std::optional<std::pair<int, QString>> m_broken;
};
