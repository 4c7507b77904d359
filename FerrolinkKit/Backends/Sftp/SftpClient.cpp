/*
 * Speaks the client side of SFTP over an SftpTransport, with many requests in flight on one
 * channel. Requests are encoded into m_outgoing and entered in m_pending under their id; they
 * leave in flush, often called just before a receive would block. Incoming bytes gather in
 * m_incoming, are cut into packets, matched to their request by id, and parked in m_ready until
 * someone asks for them. The first transport or protocol failure is kept in m_broken, after which
 * no request can be queued or flushed. init has to come first, while nothing else is in flight,
 * because its answer carries no id.
 */
#include "FerrolinkKit/Backends/Sftp/SftpClient.h"

#include "FerrolinkKit/Backends/Sftp/PollWaiter.h"
#include "FerrolinkKit/Backends/Sftp/SftpPacketReader.h"
#include "FerrolinkKit/Backends/Sftp/SftpPacketWriter.h"
#include "FerrolinkKit/Backends/Sftp/SftpProtocol.h"
#include "FerrolinkKit/Backends/Sftp/SftpStatusError.h"
#include "FerrolinkKit/Backends/Sftp/SftpTransportError.h"
#include "FerrolinkKit/RemoteName.h"

#include <QScopeGuard>
#include <QtEndian>

#include <algorithm>
#include <cstring>

using Kind = SftpTransportError::Kind;

namespace {
// What the receive buffer starts with; it grows to what the transport hands over at once.
constexpr qsizetype incomingReserve = 1024 * 1024;
// Bytes handled, or room left at the end of the receive buffer, at which the unread rest
// moves to its front.
constexpr qsizetype incomingRoom = 512 * 1024;
// Requests sent together at most once a wait is due, and the replies still owed that make
// waiting for more requests to send with them harmless: the server has that many to answer.
constexpr qsizetype requestBatch = 4;
constexpr qsizetype keepsServerBusy = 24;
} // namespace

SftpClient::SftpClient(std::unique_ptr<SftpTransport> transport) : m_transport(std::move(transport))
{
    m_incoming.reserve(incomingReserve);
}

SftpClient::~SftpClient() = default;

// Compares only the name and ignores the data sent with it. The list is filled by init, so before
// that the answer is false.
bool SftpClient::hasExtension(const QByteArray &name) const
{
    for (const auto &pair : m_extensions) {
        if (pair.first == name)
            return true;
    }
    return false;
}

bool SftpClient::supportsPosixRename() const
{
    return hasExtension(QByteArray(SftpProtocol::posixRenameExtension));
}

// Counts from the moment of the call, so each call grants a fresh allowance. Code that wants one
// limit across several steps has to keep the value and pass it on.
SftpDeadline SftpClient::nextDeadline() const
{
    return std::chrono::steady_clock::now() + m_replyTimeout;
}

// Throws the recorded failure again with its own kind and text, so that later calls report the
// root cause and not a consequence of it.
void SftpClient::checkUsable() const
{
    if (m_broken)
        throw SftpTransportError(Kind(m_broken->first), m_broken->second);
}

// Records without throwing; the caller throws afterwards. Only the first failure is kept. flush
// and nextPacket leave Cancelled out, since a cancelled wait does not make the stream unusable.
void SftpClient::fail(const SftpTransportError &error)
{
    if (!m_broken)
        m_broken = std::make_pair(int(error.kind()), error.message());
}

// An earlier failure stays the reported cause; otherwise later requests are refused with Closed.
void SftpClient::shutdown()
{
    if (!m_broken)
        m_broken = std::make_pair(int(Kind::Closed), QStringLiteral("the SFTP channel is closed"));
    if (m_transport)
        m_transport->close();
}

// --- framing ---

void SftpClient::flush(std::stop_token stop)
{
    flush(nextDeadline(), stop);
}

// Sends until m_outgoingSent reaches the end of the buffer, as send may take only a part: with 100
// bytes queued and 60 taken, the next turn offers the remaining 40 from offset 60.
void SftpClient::flush(SftpDeadline deadline, std::stop_token stop)
{
    checkUsable();
    while (m_outgoingSent < m_outgoing.size()) {
        try {
            m_outgoingSent += m_transport->send(m_outgoing.constData() + m_outgoingSent,
                                                m_outgoing.size() - m_outgoingSent, deadline, stop);
        } catch (const SftpTransportError &error) {
            // What went out is accounted for; after a cancel the rest goes with the next flush.
            if (error.kind() != Kind::Cancelled)
                fail(error);
            throw;
        }
    }
    // Emptied, not freed: the next batch of requests goes into the same buffer.
    m_outgoing.resize(0);
    // Both counters describe the buffer just emptied. Left standing, this one would skip the start
    // of the next batch.
    m_outgoingSent = 0;
    m_unsentRequests = 0;
}

// Makes a copy that may be kept, whereas the pointer from nextPacket is good only until the next
// receive.
QByteArray SftpClient::readPacket(std::stop_token stop, std::optional<SftpDeadline> until)
{
    qsizetype length = 0;
    const char *body = nextPacket(length, stop, until);
    return QByteArray(body, length);
}

// Returns a pointer to the body of the next packet, past its four length bytes, and the body's
// size in length. Each turn cuts out a packet if a complete one is there; otherwise it sends what
// is queued, makes room and receives more. A packet already in the buffer is returned without
// touching the transport.
const char *SftpClient::nextPacket(qsizetype &length, std::stop_token stop, std::optional<SftpDeadline> until)
{
    std::optional<SftpDeadline> deadline = until;
    for (;;) {
        const qsizetype available = m_incoming.size() - m_incomingRead;
        if (available >= 4) {
            const uint32_t packetLength = qFromBigEndian<uint32_t>(m_incoming.constData() + m_incomingRead);
            // Checked as soon as the four bytes are there, before waiting for the body, so that a
            // false length cannot make the buffer grow towards it. After such a length the start
            // of the next packet is unknown, so the client is given up.
            if (packetLength == 0 || packetLength > SftpProtocol::maxPacketLength) {
                SftpTransportError error(Kind::Malformed,
                                         QStringLiteral("the server sent an SFTP packet of %1 bytes (limit %2)")
                                             .arg(packetLength).arg(SftpProtocol::maxPacketLength));
                fail(error);
                throw error;
            }
            // A length word of 5 needs 9 bytes in the buffer; with 8 the loop receives more.
            if (available >= 4 + qsizetype(packetLength)) {
                // All of it handled: emptied, not freed, and the bytes of this packet stay
                // where they are until the next receive.
                const char *body = m_incoming.constData() + m_incomingRead + 4;
                length = qsizetype(packetLength);
                m_incomingRead += 4 + length;
                if (m_incomingRead == m_incoming.size()) {
                    m_incoming.resize(0);
                    m_incomingRead = 0;
                }
                return body;
            }
        }
        // Set at the first wait and kept for the later turns, so that a packet trickling in does
        // not gain time with every piece.
        if (!deadline)
            deadline = nextDeadline();
        // Requests queued while the replies already here were handled go out together, once
        // there is nothing left to handle but to wait for the server; while it still has
        // plenty to answer, they wait for a few more to go with them. Each packet costs the
        // server (and us) more than the requests in it.
        const qsizetype awaited = m_pending.size() - m_unsentRequests;
        if (m_outgoingSent < m_outgoing.size() && (m_unsentRequests >= requestBatch || awaited < keepsServerBusy))
            flush(*deadline, stop);
        // The unread rest (part of one packet) moves to the front now and then, so that the
        // buffer stays the size of what comes in at once rather than of the whole transfer.
        if (m_incomingRead >= incomingRoom
            || (m_incomingRead > 0 && m_incoming.capacity() - m_incoming.size() < incomingRoom)) {
            // The ranges may overlap, hence memmove. Body pointers handed out earlier no longer
            // show their packet after this.
            std::memmove(m_incoming.data(), m_incoming.constData() + m_incomingRead, size_t(available));
            m_incoming.resize(available);
            m_incomingRead = 0;
        }
        try {
            m_transport->receiveInto(m_incoming, *deadline, stop);
        } catch (const SftpTransportError &error) {
            // A cancel is passed on without marking the client broken, so later calls can carry on
            // with the same stream.
            if (error.kind() != Kind::Cancelled)
                fail(error);
            throw;
        }
    }
}

// Reads the type byte, the request id and then the fields of that type; the other fields of the
// reply keep their defaults. It only throws on a bad packet, and file does the marking as broken.
SftpReply SftpClient::parseReply(QByteArray body)
{
    using namespace SftpProtocol;
    SftpPacketReader r(std::move(body));
    SftpReply reply;
    reply.type = r.u8();
    // VERSION has no request id, so it is turned away before the next four bytes are read as one.
    // The expected VERSION is read by init itself.
    if (reply.type == Version)
        throw SftpTransportError(Kind::Malformed, QStringLiteral("unexpected SFTP VERSION packet"));
    reply.id = r.u32();
    switch (reply.type) {
    case Status:
        reply.statusCode = r.u32();
        // Some servers leave out the message and the language tag.
        if (!r.atEnd())
            reply.statusMessage = r.text();
        if (!r.atEnd())
            reply.languageTag = r.text();
        break;
    case Handle:
        reply.handle = r.string();
        if (reply.handle.size() > 256)
            throw SftpTransportError(Kind::Malformed, QStringLiteral("SFTP handle longer than 256 bytes"));
        break;
    case Data:
        reply.data = r.takeString();
        break;
    case ExtendedReply:
        // What follows the id depends on the extension, so it is kept undecoded.
        reply.data = r.rest();
        break;
    case Name: {
        const uint32_t count = r.u32();
        // Each entry is at least two empty strings and a flags word.
        if (qint64(count) * 12 > qint64(r.remaining()))
            throw SftpTransportError(Kind::Malformed,
                                     QStringLiteral("SFTP NAME reply claims %1 entries").arg(count));
        // Bounded by the check above: with 1200 bytes remaining, a claim of more than 100 entries
        // has already been refused.
        reply.names.reserve(qsizetype(count));
        for (uint32_t i = 0; i < count; ++i) {
            SftpDirEntry entry;
            entry.name = RemoteName::fromBytes(r.string());
            r.string(); // the listing line
            entry.attributes = r.attributes();
            reply.names.append(std::move(entry));
        }
        if (!r.atEnd())
            throw SftpTransportError(Kind::Malformed,
                                     QStringLiteral("SFTP NAME reply holds more than its %1 entries").arg(count));
        break;
    }
    case Attrs:
        reply.attributes = r.attributes();
        break;
    default:
        throw SftpTransportError(Kind::Malformed,
                                 QStringLiteral("unknown SFTP packet type %1").arg(reply.type));
    }
    return reply;
}

// Returns true if the reply went to m_ready, false if it answered an abandoned request and was
// dropped.
bool SftpClient::receiveOne(std::stop_token stop, std::optional<SftpDeadline> deadline)
{
    return file(readPacket(stop, deadline));
}

bool SftpClient::file(QByteArray body)
{
    // Taken before body is moved away. The 4 stands for the length word that nextPacket cut off.
    const qsizetype wireSize = 4 + body.size();
    SftpReply reply;
    try {
        reply = parseReply(std::move(body));
        reply.wireSize = wireSize;
    } catch (const SftpTransportError &error) {
        fail(error);
        throw;
    }
    const auto it = m_pending.find(reply.id);
    // An answer nobody asked for means that requests and replies have come apart, so the whole
    // client is given up.
    if (it == m_pending.end()) {
        SftpTransportError error(Kind::Malformed,
                                 QStringLiteral("SFTP reply to unknown request %1").arg(reply.id));
        fail(error);
        throw error;
    }
    const bool wanted = it.value();
    // Erased even when the reply is unwanted: the server has answered, so the id is free again and
    // drain can come to its end.
    m_pending.erase(it);
    if (wanted)
        m_ready.push_back(std::move(reply));
    return wanted;
}

// --- requests ---

uint32_t SftpClient::allocateId()
{
    // Ids still in m_pending are skipped, abandoned ones included, because their answers may yet
    // arrive. With 7 and 8 pending and the counter at 7, the result is 9 and the counter moves to
    // 10.
    while (m_pending.contains(m_nextId))
        ++m_nextId;
    return m_nextId++;
}

// Encodes type, id and whatever fill adds, and appends the packet to m_outgoing. Nothing is sent
// here; the bytes leave with the next flush.
uint32_t SftpClient::queue(uint8_t type, const std::function<void(SftpPacketWriter &)> &fill)
{
    checkUsable();
    const uint32_t id = allocateId();
    SftpPacketWriter writer(type);
    writer.u32(id);
    fill(writer);
    // Buffer and m_pending change only after the packet is complete, so a fill that throws leaves
    // neither half a request nor an id that waits forever.
    m_outgoing.append(writer.finish());
    ++m_unsentRequests;
    // True means that the reply is wanted; abandon turns it to false but keeps the entry.
    m_pending.insert(id, true);
    return id;
}

// Writes INIT by hand instead of through queue, because neither it nor VERSION has a request id
// and m_pending must not expect one. The next packet is taken as the answer, so no other request
// may be outstanding.
void SftpClient::init(std::stop_token stop)
{
    checkUsable();
    SftpPacketWriter writer(SftpProtocol::Init);
    writer.u32(SftpProtocol::version);
    m_outgoing.append(writer.finish());
    flush(stop);
    QByteArray body = readPacket(stop);
    try {
        SftpPacketReader r(std::move(body));
        if (r.u8() != SftpProtocol::Version)
            throw SftpTransportError(Kind::Malformed, QStringLiteral("the server did not answer INIT with VERSION"));
        m_serverVersion = r.u32();
        m_extensions.clear();
        // The rest of the packet is pairs of extension name and data. Servers may send none, and
        // then the loop does not run.
        while (!r.atEnd()) {
            QByteArray name = r.string();
            QByteArray data = r.string();
            m_extensions.append({std::move(name), std::move(data)});
        }
    } catch (const SftpTransportError &error) {
        fail(error);
        throw;
    }
    // A server naming a higher version is accepted; a lower one breaks the client with
    // Unsupported.
    if (m_serverVersion < SftpProtocol::version) {
        SftpTransportError error(Kind::Unsupported,
                                 QStringLiteral("the server speaks SFTP version %1 only").arg(m_serverVersion));
        fail(error);
        throw error;
    }
}

// Like the other send methods, queues one request and returns its id without waiting. The id goes
// to waitFor or abandon, or the reply is collected with nextReply. The lambda captures by
// reference, which holds because queue runs it before returning.
uint32_t SftpClient::sendOpen(const QString &path, uint32_t flags, const SftpAttributes &attributes)
{
    return queue(SftpProtocol::Open, [&](SftpPacketWriter &w) { w.string(path).u32(flags).attributes(attributes); });
}

uint32_t SftpClient::sendClose(const QByteArray &handle)
{
    return queue(SftpProtocol::Close, [&](SftpPacketWriter &w) { w.string(handle); });
}

uint32_t SftpClient::sendRead(const QByteArray &handle, uint64_t offset, uint32_t length)
{
    return queue(SftpProtocol::Read, [&](SftpPacketWriter &w) { w.string(handle).u64(offset).u32(length); });
}

// The bytes are in m_outgoing when the call returns, so the caller may reuse its buffer at once.
uint32_t SftpClient::sendWrite(const QByteArray &handle, uint64_t offset, const char *data, qsizetype length)
{
    return queue(SftpProtocol::Write,
                 [&](SftpPacketWriter &w) { w.string(handle).u64(offset).string(data, length); });
}

uint32_t SftpClient::sendWrite(const QByteArray &handle, uint64_t offset, const QByteArray &data)
{
    return sendWrite(handle, offset, data.constData(), data.size());
}

uint32_t SftpClient::sendStat(const QString &path)
{
    return queue(SftpProtocol::Stat, [&](SftpPacketWriter &w) { w.string(path); });
}

uint32_t SftpClient::sendLstat(const QString &path)
{
    return queue(SftpProtocol::Lstat, [&](SftpPacketWriter &w) { w.string(path); });
}

uint32_t SftpClient::sendFstat(const QByteArray &handle)
{
    return queue(SftpProtocol::Fstat, [&](SftpPacketWriter &w) { w.string(handle); });
}

uint32_t SftpClient::sendSetstat(const QString &path, const SftpAttributes &attributes)
{
    return queue(SftpProtocol::Setstat, [&](SftpPacketWriter &w) { w.string(path).attributes(attributes); });
}

uint32_t SftpClient::sendFsetstat(const QByteArray &handle, const SftpAttributes &attributes)
{
    return queue(SftpProtocol::Fsetstat, [&](SftpPacketWriter &w) { w.string(handle).attributes(attributes); });
}

uint32_t SftpClient::sendOpendir(const QString &path)
{
    return queue(SftpProtocol::Opendir, [&](SftpPacketWriter &w) { w.string(path); });
}

// The server keeps the position in the listing with the handle, so each further request asks for
// the next batch of names.
uint32_t SftpClient::sendReaddir(const QByteArray &handle)
{
    return queue(SftpProtocol::Readdir, [&](SftpPacketWriter &w) { w.string(handle); });
}

uint32_t SftpClient::sendRemove(const QString &path)
{
    return queue(SftpProtocol::Remove, [&](SftpPacketWriter &w) { w.string(path); });
}

uint32_t SftpClient::sendMkdir(const QString &path, const SftpAttributes &attributes)
{
    return queue(SftpProtocol::Mkdir, [&](SftpPacketWriter &w) { w.string(path).attributes(attributes); });
}

uint32_t SftpClient::sendRmdir(const QString &path)
{
    return queue(SftpProtocol::Rmdir, [&](SftpPacketWriter &w) { w.string(path); });
}

uint32_t SftpClient::sendRealpath(const QString &path)
{
    return queue(SftpProtocol::Realpath, [&](SftpPacketWriter &w) { w.string(path); });
}

uint32_t SftpClient::sendReadlink(const QString &path)
{
    return queue(SftpProtocol::Readlink, [&](SftpPacketWriter &w) { w.string(path); });
}

uint32_t SftpClient::sendRename(const QString &from, const QString &to)
{
    return queue(SftpProtocol::Rename, [&](SftpPacketWriter &w) { w.string(from).string(to); });
}

// The extension is checked before anything is queued, so the Unsupported error leaves the client
// usable. The request goes out as EXTENDED, with the extension's name as its first string.
uint32_t SftpClient::sendPosixRename(const QString &from, const QString &to)
{
    if (!supportsPosixRename())
        throw SftpTransportError(Kind::Unsupported,
                                 QStringLiteral("the server does not offer posix-rename@openssh.com"));
    return queue(SftpProtocol::Extended, [&](SftpPacketWriter &w) {
        w.string(QByteArray(SftpProtocol::posixRenameExtension)).string(from).string(to);
    });
}

// --- replies ---

SftpReply SftpClient::nextReply(std::stop_token stop)
{
    // What is queued goes out before the wait for a reply (readPacket), not before replies
    // that are already here: requests made meanwhile then leave as one batch.
    for (;;) {
        // Throws when no wanted reply is left to come, so the loop cannot wait for nothing. A
        // dropped reply only causes another turn.
        if (std::optional<SftpReply> reply = takeFirstReady())
            return std::move(*reply);
        receiveOne(stop);
    }
}

// Gives the oldest filed reply, or nullopt while a wanted one is still to come.
std::optional<SftpReply> SftpClient::takeFirstReady()
{
    if (!m_ready.empty()) {
        SftpReply reply = std::move(m_ready.front());
        m_ready.pop_front();
        return reply;
    }
    bool anyWanted = false;
    for (auto it = m_pending.cbegin(); it != m_pending.cend() && !anyWanted; ++it)
        anyWanted = it.value();
    // Abandoned requests do not count: with ids 4 and 5 pending and both given up, this throws
    // although two answers are still owed. The client stays usable.
    if (!anyWanted)
        throw SftpTransportError(Kind::Failed, QStringLiteral("no SFTP request is waiting for a reply"));
    return std::nullopt;
}

// Does the work of nextReply but spares the copy for DATA, the bulk of a download. Replies filed
// earlier come first and own their bytes.
SftpReply SftpClient::nextReplyInPlace(std::stop_token stop)
{
    for (;;) {
        if (std::optional<SftpReply> reply = takeFirstReady())
            return std::move(*reply);
        qsizetype length = 0;
        const char *body = nextPacket(length, stop);
        // DATA to a read still wanted: its bytes are handed over where they lie.
        constexpr qsizetype header = 1 + 4 + 4;
        // Type, id and string length take 9 bytes, so a body of 32777 must announce 32768 bytes of
        // data at offset 5. Whatever does not fit exactly takes the copying way through file,
        // which decides whether it is malformed.
        if (length >= header && uint8_t(body[0]) == SftpProtocol::Data
            && qFromBigEndian<uint32_t>(body + 5) == uint32_t(length - header)) {
            const uint32_t id = qFromBigEndian<uint32_t>(body + 1);
            const auto it = m_pending.find(id);
            if (it != m_pending.end()) {
                const bool wanted = it.value();
                // Settles the request as file would, since this path goes round it.
                m_pending.erase(it);
                if (!wanted)
                    continue;
                SftpReply reply;
                reply.type = SftpProtocol::Data;
                reply.id = id;
                reply.wireSize = 4 + length;
                // fromRawData neither copies nor owns the bytes: they lie in m_incoming, and the
                // caller must use or copy them before the next call that may receive.
                reply.data = QByteArray::fromRawData(body + header, length - header);
                return reply;
            }
        }
        // Other kinds of reply are copied and filed, and the next turn picks them up; an id that
        // is not pending fails there.
        file(QByteArray(body, length));
    }
}

// Finds the reply to one request in whatever order the answers come. If 7 arrives while 9 is
// awaited, 7 stays in m_ready for its own caller. Each packet gets a fresh deadline, so the
// timeout limits the server's silence, not the whole wait.
SftpReply SftpClient::waitFor(uint32_t id, std::stop_token stop)
{
    for (;;) {
        for (auto it = m_ready.begin(); it != m_ready.end(); ++it) {
            if (it->id == id) {
                SftpReply reply = std::move(*it);
                m_ready.erase(it);
                return reply;
            }
        }
        // The reply is not in m_ready here. The default makes an unknown or already collected id
        // look like an abandoned one: no reply to any of them would ever turn up above.
        if (!m_pending.value(id, false))
            throw SftpTransportError(Kind::Failed, QStringLiteral("SFTP request %1 is not waiting for a reply").arg(id));
        receiveOne(stop);
    }
}

// The request is not recalled. Its entry stays in m_pending as unwanted, so that the late answer
// is recognised and dropped and the id is not given out again. A reply that is already here is
// removed; an unknown id changes nothing.
void SftpClient::abandon(uint32_t id)
{
    const auto it = m_pending.find(id);
    if (it != m_pending.end())
        it.value() = false;
    for (auto r = m_ready.begin(); r != m_ready.end(); ++r) {
        if (r->id == id) {
            m_ready.erase(r);
            break;
        }
    }
}

// The answers are still owed and have to be read off the stream, by later calls or by drain.
void SftpClient::abandonAll()
{
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
        it.value() = false;
    m_ready.clear();
}

void SftpClient::drain(std::stop_token stop)
{
    // Requests held back in the buffer are in m_pending too and would never be answered unsent.
    // Wanted replies read below stay in m_ready.
    flush(stop);
    while (!m_pending.isEmpty())
        receiveOne(stop);
}

// One deadline covers the flush and all replies together, whereas the overload above grants a new
// one for each packet.
void SftpClient::drain(SftpDeadline deadline, std::stop_token stop)
{
    flush(deadline, stop);
    while (!m_pending.isEmpty())
        receiveOne(stop, deadline);
}

// --- one request, one answer ---

void SftpClient::expectReply(const SftpReply &reply, uint8_t wanted)
{
    // Only an SftpTransportError marks the client broken; another exception from expect passes
    // through and leaves it usable.
    try {
        reply.expect(wanted);
    } catch (const SftpTransportError &error) {
        // A reply of the wrong kind: the server and we no longer agree on the stream.
        fail(error);
        throw;
    }
}

// This and the calls below make one round trip: queue a request, wait for its id, check the kind
// of answer. Replies to other requests are kept meanwhile, so these calls can be mixed with the
// send methods. The caller has to close the returned handle.
QByteArray SftpClient::open(const QString &path, uint32_t flags, const SftpAttributes &attributes,
                            std::stop_token stop)
{
    const SftpReply reply = waitFor(sendOpen(path, flags, attributes), stop);
    expectReply(reply, SftpProtocol::Handle);
    return reply.handle;
}

void SftpClient::close(const QByteArray &handle, std::stop_token stop)
{
    expectReply(waitFor(sendClose(handle), stop), SftpProtocol::Status);
}

QByteArray SftpClient::read(const QByteArray &handle, uint64_t offset, uint32_t length, std::stop_token stop)
{
    const SftpReply reply = waitFor(sendRead(handle, offset, length), stop);
    // The end of the file comes as a status, so it has to be caught before DATA is demanded.
    if (reply.isEof())
        return {};
    expectReply(reply, SftpProtocol::Data);
    // 4097 bytes in answer to a read of 4096 break the client, while fewer are handed on as they
    // are; the caller has to read on from there.
    if (reply.data.size() > qsizetype(length)) {
        SftpTransportError error(Kind::Malformed, QStringLiteral("the server sent more data than asked for"));
        fail(error);
        throw error;
    }
    return reply.data;
}

// Data is not split: whatever its size, it becomes one request with one status for all of it.
void SftpClient::write(const QByteArray &handle, uint64_t offset, const QByteArray &data, std::stop_token stop)
{
    expectReply(waitFor(sendWrite(handle, offset, data), stop), SftpProtocol::Status);
}

SftpAttributes SftpClient::stat(const QString &path, std::stop_token stop)
{
    const SftpReply reply = waitFor(sendStat(path), stop);
    expectReply(reply, SftpProtocol::Attrs);
    return reply.attributes;
}

// LSTAT describes a symbolic link itself, where STAT follows it to its target.
SftpAttributes SftpClient::lstat(const QString &path, std::stop_token stop)
{
    const SftpReply reply = waitFor(sendLstat(path), stop);
    expectReply(reply, SftpProtocol::Attrs);
    return reply.attributes;
}

SftpAttributes SftpClient::fstat(const QByteArray &handle, std::stop_token stop)
{
    const SftpReply reply = waitFor(sendFstat(handle), stop);
    expectReply(reply, SftpProtocol::Attrs);
    return reply.attributes;
}

void SftpClient::setstat(const QString &path, const SftpAttributes &attributes, std::stop_token stop)
{
    expectReply(waitFor(sendSetstat(path, attributes), stop), SftpProtocol::Status);
}

void SftpClient::fsetstat(const QByteArray &handle, const SftpAttributes &attributes, std::stop_token stop)
{
    expectReply(waitFor(sendFsetstat(handle, attributes), stop), SftpProtocol::Status);
}

QByteArray SftpClient::opendir(const QString &path, std::stop_token stop)
{
    const SftpReply reply = waitFor(sendOpendir(path), stop);
    expectReply(reply, SftpProtocol::Handle);
    return reply.handle;
}

// Fetches a single batch; an empty list stands for the end. listDirectory does the repeating.
QList<SftpDirEntry> SftpClient::readdir(const QByteArray &handle, std::stop_token stop)
{
    const SftpReply reply = waitFor(sendReaddir(handle), stop);
    if (reply.isEof())
        return {};
    expectReply(reply, SftpProtocol::Name);
    return reply.names;
}

// Does not call fail, as the limit is our own and the stream is intact. listDirectory knows the
// case by its kind and can still close the handle.
void SftpClient::throwListingTooLarge()
{
    throw SftpTransportError(Kind::TooLarge, QStringLiteral("The folder listing is too large or never ends."));
}

// Counts the allocated capacity, not the length, plus one for the terminator: a capacity of 11
// makes 24 bytes plus allocationOverhead. A null string has no block of its own.
qint64 SftpClient::heldBytes(const QString &text)
{
    if (text.isNull())
        return 0;
    return (text.capacity() + 1) * qint64(sizeof(QChar)) + allocationOverhead;
}

QList<QList<SftpDirEntry>> SftpClient::listDirectory(const QString &path, std::stop_token stop)
{
    QList<QList<SftpDirEntry>> batches;
    qint64 held = 0;
    listDirectory(
        path,
        [&](QList<SftpDirEntry> &&batch) {
            // Measured before the move below, which takes the batch's contents away. The sum runs
            // over all batches so far.
            held += batch.capacity() * qint64(sizeof(SftpDirEntry)) + allocationOverhead;
            for (const SftpDirEntry &entry : std::as_const(batch))
                held += heldBytes(entry.name) + entry.attributes.extended.size() * 64;
            batches.append(std::move(batch));
            return held;
        },
        stop);
    return batches;
}

// Asks for one batch at a time and hands each to sink, which returns the bytes it holds in total,
// not those just added. That total is compared with the byte limit, so a sink that keeps nothing
// can return 0.
void SftpClient::listDirectory(const QString &path, const BatchSink &sink, std::stop_token stop)
{
    const QByteArray handle = opendir(path, stop);
    qint64 entries = 0;
    m_listingBytes = 0;
    m_listingPeakBytes = 0;
    // What the sink holds is its caller's once the listing ends, and gone on a failure.
    const auto done = qScopeGuard([this] { m_listingBytes = 0; });
    try {
        for (;;) {
            // Looked at before each request, so that none is queued for a listing already
            // cancelled.
            PollWaiter::throwIfStopped(stop);
            const uint32_t id = sendReaddir(handle);
            SftpReply reply;
            try {
                reply = waitFor(id, stop);
            } catch (const SftpTransportError &error) {
                // The READDIR is still owed an answer; abandoned, its late batch is dropped
                // instead of lying in m_ready with nobody to collect it.
                if (error.kind() == Kind::Cancelled)
                    abandon(id);
                throw;
            }
            if (reply.isEof())
                break;
            expectReply(reply, SftpProtocol::Name);
            // A server that keeps sending empty batches would otherwise never end the loop.
            if (reply.names.isEmpty())
                break;
            // The count is checked before the batch reaches the sink, the bytes only afterwards,
            // because the sink alone knows what it keeps. A total equal to the limit still passes.
            entries += reply.names.size();
            // A server that never says the end would take all the memory there is.
            if (entries > m_listingLimits.entries)
                throwListingTooLarge();
            const qint64 held = sink(std::move(reply.names));
            m_listingBytes = held;
            m_listingPeakBytes = std::max(m_listingPeakBytes.load(), held);
            if (held > m_listingLimits.bytes)
                throwListingTooLarge();
        }
    } catch (const SftpStatusError &) {
        // The server said no but still answers, so the handle can be closed with a full round trip
        // before the refusal goes on to the caller.
        closeQuietly(handle, stop);
        throw;
    } catch (const SftpTransportError &error) {
        // Cleared here and not left to the guard, since the close below may wait for the server.
        m_listingBytes = 0;
        if (error.kind() == Kind::TooLarge) {
            try {
                closeQuietly(handle, stop);
            } catch (const SftpTransportError &) {
                // A cancel or a broken channel during the close: the listing's own failure is
                // the one to report.
            }
        } else if (error.kind() == Kind::Cancelled && isUsable()) {
            // Nobody waits for this answer: the handle is let go with whatever is sent next.
            abandon(sendClose(handle));
        }
        throw;
    }
    // A transport failure or cancel during this close still reaches the caller, even though the
    // listing is complete.
    closeQuietly(handle, stop);
}

void SftpClient::closeQuietly(const QByteArray &handle, std::stop_token stop)
{
    try {
        close(handle, stop);
    } catch (const SftpStatusError &) {
        // A refused close of a directory handle changes nothing for the listing.
    }
}

void SftpClient::remove(const QString &path, std::stop_token stop)
{
    expectReply(waitFor(sendRemove(path), stop), SftpProtocol::Status);
}

void SftpClient::mkdir(const QString &path, const SftpAttributes &attributes, std::stop_token stop)
{
    expectReply(waitFor(sendMkdir(path, attributes), stop), SftpProtocol::Status);
}

void SftpClient::rmdir(const QString &path, std::stop_token stop)
{
    expectReply(waitFor(sendRmdir(path), stop), SftpProtocol::Status);
}

// The answer has the form of a listing; its first entry is the path and further ones are ignored.
// An empty one breaks the client.
QString SftpClient::realpath(const QString &path, std::stop_token stop)
{
    const SftpReply reply = waitFor(sendRealpath(path), stop);
    expectReply(reply, SftpProtocol::Name);
    if (reply.names.isEmpty()) {
        SftpTransportError error(Kind::Malformed, QStringLiteral("the server answered REALPATH with no name"));
        fail(error);
        throw error;
    }
    return reply.names.first().name;
}

// Gives the target as the server reports it, which may be a relative path; nothing is resolved
// here.
QString SftpClient::readlink(const QString &path, std::stop_token stop)
{
    const SftpReply reply = waitFor(sendReadlink(path), stop);
    expectReply(reply, SftpProtocol::Name);
    if (reply.names.isEmpty()) {
        SftpTransportError error(Kind::Malformed, QStringLiteral("the server answered READLINK with no name"));
        fail(error);
        throw error;
    }
    return reply.names.first().name;
}

// What happens when the target exists is left to the server; posixRename asks for it to be
// replaced.
void SftpClient::rename(const QString &from, const QString &to, std::stop_token stop)
{
    expectReply(waitFor(sendRename(from, to), stop), SftpProtocol::Status);
}

void SftpClient::posixRename(const QString &from, const QString &to, std::stop_token stop)
{
    expectReply(waitFor(sendPosixRename(from, to), stop), SftpProtocol::Status);
}
