#include "FerrolinkKit/Backends/Sftp/SftpUpload.h"

#include "FerrolinkKit/Backends/Sftp/SftpClient.h"
#include "FerrolinkKit/Backends/Sftp/SftpFailure.h"
#include "FerrolinkKit/Backends/Sftp/SftpProtocol.h"
#include "FerrolinkKit/Backends/Sftp/SftpReadBack.h"
#include "FerrolinkKit/Backends/Sftp/SftpStatusError.h"
#include "FerrolinkKit/Backends/Sftp/SftpTransferCleanup.h"
#include "FerrolinkKit/Backends/Sftp/SftpTransportError.h"
#include "FerrolinkKit/Backends/Sftp/SftpUploadJournal.h"
#include "FerrolinkKit/DownloadLocation.h"
#include "FerrolinkKit/RemoteName.h"
#include "FerrolinkKit/RemotePath.h"
#include "OrvoLog/Log.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Up to length bytes from the current position; fewer only at the end of the file.
qsizetype readChunk(int fd, char *out, qsizetype length)
{
    qsizetype got = 0;
    while (got < length) {
        const ssize_t n = ::read(fd, out + got, size_t(length - got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw TransferError::underlying(qt_error_string(errno));
        }
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

void throwIfCancelled(const std::stop_token &stop)
{
    if (stop.stop_requested())
        throw TransferError::cancelled();
}

// The attributes of an LSTAT reply; nothing for a status (the server has nothing to say of it).
std::optional<SftpAttributes> attributesOf(SftpClient &client, const SftpReply &reply)
{
    if (reply.isStatus() && !reply.isOk())
        return std::nullopt;
    client.expectReply(reply, SftpProtocol::Attrs);
    return reply.attributes;
}

// Something, a dangling link included, holds the name on the server. A refusal to say (no
// permission to look, say) counts as free: the request that claims the name then decides.
bool isTaken(SftpClient &client, const QString &path, const std::stop_token &stop)
{
    try {
        client.lstat(path, stop);
        return true;
    } catch (const SftpStatusError &) {
        return false;
    }
}

// Claims the first free one of candidate(1), candidate(2) …, candidate(lastNumbered + 1) (that
// last one unchecked): a name that is taken, before the claim or after a claim the server
// refused, is passed over, whatever status the refusal had. Any other failure, and a refusal for
// a name that is free, ends it. firstTaken: what is already known of candidate(1).
QString claimFreeName(SftpClient &client, const std::function<QString(int)> &candidate,
                      const std::function<void(const QString &)> &claim, std::optional<bool> firstTaken,
                      int lastNumbered, const std::stop_token &stop)
{
    for (int n = 1;; ++n) {
        const QString name = candidate(n);
        const bool last = n > lastNumbered;
        const bool taken = (n == 1 && firstTaken) ? *firstTaken : (!last && isTaken(client, name, stop));
        if (taken)
            continue;
        try {
            claim(name);
            return name;
        } catch (const SftpStatusError &) {
            if (last || !isTaken(client, name, stop))
                throw;
        }
    }
}

// Whether a name's attributes show the file that a handle reported (its size the bytes sent):
// a regular file, and every field of size, owner and mode that both report is the same. The
// time tells nothing: storage behind some servers sets it when the file is closed.
bool isOurFile(const SftpAttributes &named, const SftpAttributes &handle)
{
    const auto differ = [](const auto &a, const auto &b) { return a && b && *a != *b; };
    const bool regular = !named.permissions || (*named.permissions & S_IFMT) == S_IFREG;
    return regular && !differ(named.size, handle.size) && !differ(named.uid, handle.uid)
        && !differ(named.gid, handle.gid) && !differ(named.permissions, handle.permissions);
}

bool isFolder(const SftpAttributes &attributes)
{
    return attributes.permissions && (*attributes.permissions & S_IFMT) == S_IFDIR;
}

// What a name holds; nothing when the server has nothing to say of it.
std::optional<SftpAttributes> look(SftpClient &client, const QString &path, const std::stop_token &stop)
{
    if (path.isEmpty())
        return std::nullopt;
    try {
        return client.lstat(path, stop);
    } catch (const SftpStatusError &) {
        return std::nullopt;
    }
}

QString shownName(const QString &path)
{
    return RemoteName::readable(RemotePath::lastComponent(path));
}

// text as the start of a longer message: ending in a full stop.
QString sentence(const TransferError &error)
{
    QString text = error.description();
    if (!text.endsWith(u'.'))
        text += u'.';
    return text;
}

// The name a copy of name goes by when its own is taken, as numberedName() counts, its base
// cut short where the whole would not fit.
QString fittedNumberedName(const QString &name, int n)
{
    const QString numbered = DownloadLocation::numberedName(name, n);
    const QString base = DownloadLocation::splitName(name).base;
    return SftpUpload::fitted(base, numbered.mid(base.size()));
}

} // namespace

SftpUpload::SftpUpload(SftpClient &client, QUrl localURL, QString remotePath, Progress progress,
                       ExistingTarget existing)
    : m_client(client),
      m_localURL(std::move(localURL)),
      m_remotePath(std::move(remotePath)),
      m_progress(std::move(progress)),
      m_existing(existing)
{
}

QString SftpUpload::run(std::stop_token stop, std::stop_token lifetime)
{
    m_fileName = RemotePath::lastComponent(m_remotePath);
    const QString localPath = m_localURL.toLocalFile();
    const QString localName = QFileInfo(localPath).fileName();
    const QByteArray localName8 = QFile::encodeName(localPath);

    // A link that leads nowhere is a missing file, as it is to every other program.
    struct stat info {};
    if (::stat(localName8.constData(), &info) != 0)
        throw TransferError::localFileNotFound(m_localURL);
    const qint64 total = qint64(info.st_size);
    std::optional<uint32_t> modified;
    if (info.st_mtim.tv_sec >= 0 && info.st_mtim.tv_sec <= time_t(UINT32_MAX))
        modified = uint32_t(info.st_mtim.tv_sec);

    // Non-blocking, so a pipe without a writer can't hold the session's thread in open().
    const int fd = ::open(localName8.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw TransferError::underlying(QStringLiteral("Couldn't read %1: %2").arg(localName, qt_error_string(errno)));
    struct LocalFile {
        int fd;
        ~LocalFile() { ::close(fd); }
    } local{fd};
    m_fd = fd;
    // A pipe, device or socket has no end to reach (/dev/zero would upload forever).
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && !S_ISREG(opened.st_mode) && !S_ISDIR(opened.st_mode))
        throw TransferError::underlying(QStringLiteral("Couldn't read %1: It isn't a regular file.").arg(localName));

    // What this upload leaves unknown on the server when its connection goes is kept for the
    // next one; what it knows to be done, or undone, is not.
    const auto keepJournal = [this] {
        if (!m_server.isEmpty() && !m_client.isUsable() && !m_journal.isEmpty())
            SftpUploadJournal::keep(m_server, m_remotePath, m_journal);
    };
    try {
        const QString placed = runNow(fd, total, modified, stop, lifetime);
        keepJournal();
        Log::shared().info(QStringLiteral("transmit"), QStringLiteral("Uploaded %1 \u2192 %2 (%3 bytes)")
                                                           .arg(localName, RemoteName::readable(placed))
                                                           .arg(total));
        return placed;
    } catch (...) {
        keepJournal();
        throw;
    }
}

QString SftpUpload::runNow(int fd, qint64 total, std::optional<uint32_t> modified, const std::stop_token &stop,
                           const std::stop_token &lifetime)
{
    if (std::optional<SftpUploadJournal> lost = m_server.isEmpty() ? std::nullopt
                                                                    : SftpUploadJournal::take(m_server, m_remotePath)) {
        m_journal = *lost;
        try {
            if (const std::optional<QString> placed = settle(*lost, total, modified, lifetime))
                return *placed;
        } catch (...) {
            throw SftpFailure::translate(std::current_exception(), m_remotePath);
        }
    }
    m_journal = SftpUploadJournal{};
    m_journal.localSize = total;
    m_journal.localModified = modified;

    QString temporary;
    QByteArray handle;
    try {
        handle = openStaging(temporary, lifetime);
    } catch (...) {
        throw SftpFailure::translate(std::current_exception(), m_remotePath);
    }

    SftpAttributes sent;
    std::optional<uint32_t> timesLeft;
    try {
        const qint64 bytes = send(handle, fd, total, stop);
        sent = closeStaging(handle, bytes, modified, timesLeft, lifetime);
    } catch (...) {
        const TransferError error = SftpFailure::translate(std::current_exception(), m_remotePath);
        SftpTransferCleanup::abandonAndClose(m_client, handle, m_drainTimeout, lifetime);
        removeStaging(temporary, lifetime);
        throw error;
    }

    // Past the last cancellation point: once sent, the file is put in place.
    return moveIntoPlace(temporary, sent, timesLeft, lifetime);
}

std::optional<QString> SftpUpload::settle(const SftpUploadJournal &lost, qint64 total,
                                          std::optional<uint32_t> modified, const std::stop_token &stop)
{
    // What was sent is what the local file holds only while it is unchanged; otherwise nothing
    // on the server can be shown to be the lost upload's.
    const bool unchanged = total == lost.localSize && modified == lost.localModified;
    bool stagingOurs = false;
    if (const std::optional<SftpAttributes> at = look(m_client, lost.staging, stop)) {
        stagingOurs = unchanged && holdsSent(lost.staging, *at, lost, stop);
        if (!stagingOurs)
            logKept(lost.staging, QStringLiteral("what an upload of %1 whose connection was lost left there"));
    }
    // The file got where it was going when that name holds it whole. OpenSSH's rename links the
    // new name before it unlinks the old one: cut in between, the staging name holds it too.
    bool placed = false;
    if (lost.staged && unchanged) {
        if (const std::optional<SftpAttributes> at = look(m_client, lost.movingTo, stop))
            placed = at->size == lost.staged->size && SftpReadBack::holdsLocal(m_client, lost.movingTo, *at, m_fd, stop);
    }
    if (stagingOurs) {
        try {
            m_client.remove(lost.staging, stop);
        } catch (const SftpStatusError &) {
            Log::shared().error(QStringLiteral("transmit"),
                                QStringLiteral("Couldn't remove %1, left by an upload whose connection was lost")
                                    .arg(RemoteName::readable(lost.staging)));
        }
    }
    m_journal.staging.clear();

    if (!lost.aside.isEmpty()) {
        const std::optional<SftpAttributes> atAside = look(m_client, lost.aside, stop);
        if (atAside && lost.old && SftpReadBack::matches(m_client, lost.aside, *atAside, *lost.old, stop)) {
            if (placed) {
                // The new file was in: removing the old one was all that was left to do.
                try {
                    m_client.remove(lost.aside, stop);
                } catch (const SftpStatusError &) {
                    Log::shared().error(QStringLiteral("transmit"), QStringLiteral("Couldn't remove %1, which %2 replaced")
                                                                        .arg(RemoteName::readable(lost.aside),
                                                                             RemoteName::readable(lost.movingTo)));
                }
            } else {
                // Back where it was, as if the lost upload had never begun; a name taken meanwhile
                // is not replaced for it.
                try {
                    if (look(m_client, m_remotePath, stop))
                        throw TransferError::underlying(QStringLiteral("%1 is taken.").arg(shownName(m_remotePath)));
                    m_client.rename(lost.aside, m_remotePath, stop);
                } catch (...) {
                    const TransferError error = SftpFailure::translate(std::current_exception(), m_remotePath);
                    if (!m_client.isUsable())
                        throw error;
                    m_journal.aside.clear();
                    throw TransferError::underlying(
                        QStringLiteral("Couldn't upload %1: the file it was to replace was moved to %2 on the server by "
                                       "an upload whose connection was lost, and it couldn't be moved back: %3")
                            .arg(shownName(m_remotePath), shownName(lost.aside), sentence(error)));
                }
            }
        } else if (atAside) {
            logKept(lost.aside, QStringLiteral("the file that an upload of %1 whose connection was lost moved aside"));
        }
        m_journal.aside.clear();
    }
    m_journal.movingTo.clear();

    if (placed)
        return lost.movingTo;
    return std::nullopt;
}

QString SftpUpload::fitted(const QString &name, const QString &tail)
{
    const qsizetype room = maxNameBytes - RemoteName::toBytes(tail).size();
    QString cut = name;
    while (!cut.isEmpty() && RemoteName::toBytes(cut).size() > room) {
        qsizetype end = cut.size() - 1;
        if (end > 0 && cut.at(end).isLowSurrogate() && cut.at(end - 1).isHighSurrogate())
            --end;
        cut.truncate(end);
    }
    return cut + tail;
}

QString SftpUpload::besideTarget(int n, const QString &suffix) const
{
    QString tail = suffix;
    if (n > lastNumberedStaging)
        tail.prepend(u'-' + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    else if (n > 1)
        tail.prepend(u'-' + QString::number(n));
    const qsizetype slash = m_remotePath.lastIndexOf(u'/');
    return m_remotePath.left(slash + 1) + fitted(m_remotePath.mid(slash + 1), tail);
}

bool SftpUpload::removeStaging(const QString &temporary, const std::stop_token &stop)
{
    if (!m_client.isUsable())
        return false;
    try {
        if (const std::optional<SftpAttributes> at = look(m_client, temporary, stop)) {
            if (!holdsSent(temporary, *at, m_journal, stop)) {
                logKept(temporary, QStringLiteral("what the upload of %1 sent there"));
                m_journal.staging.clear();
                return false;
            }
            m_client.remove(temporary, stop);
        }
    } catch (const std::exception &) {
        return false;
    }
    m_journal.staging.clear();
    return true;
}

bool SftpUpload::holdsSent(const QString &name, const SftpAttributes &named, const SftpUploadJournal &journal,
                           const std::stop_token &stop)
{
    const bool fits = named.size && (journal.staged ? named.size == journal.staged->size : *named.size <= journal.written);
    return fits && SftpReadBack::holdsLocal(m_client, name, named, m_fd, stop, journal.refusedFrom);
}

void SftpUpload::logKept(const QString &name, const QString &why) const
{
    Log::shared().error(QStringLiteral("transmit"), QStringLiteral("Kept %1 on the server: it isn't shown to be %2")
                                                        .arg(shownName(name), why.arg(shownName(m_remotePath))));
}

QByteArray SftpUpload::openStaging(QString &temporary, const std::stop_token &stop)
{
    // Made here or not at all: a file or folder of that name is someone else's. Each name is
    // looked at before it is opened, for servers that ignore the exclusive flag.
    QByteArray handle;
    temporary = claimFreeName(
        m_client, [this](int n) { return besideTarget(n, QStringLiteral(".temp")); },
        [&](const QString &name) {
            m_journal.staging = name;
            try {
                handle = m_client.open(name, SftpProtocol::OpenWrite | SftpProtocol::OpenCreate
                                                 | SftpProtocol::OpenExclusive,
                                       SftpAttributes::none(), stop);
            } catch (const SftpStatusError &) {
                m_journal.staging.clear();
                throw;
            }
        },
        std::nullopt, lastNumberedStaging, stop);
    return handle;
}

qint64 SftpUpload::send(const QByteArray &handle, int fd, qint64 total, const std::stop_token &stop)
{
    QHash<uint32_t, QPair<uint64_t, qsizetype>> inFlight; // request id → where it wrote, and how many bytes
    QByteArray buffer(chunkLength, Qt::Uninitialized);
    uint64_t offset = 0;
    qint64 sent = 0;

    auto consumeOne = [&] {
        const SftpReply reply = m_client.nextReply(stop);
        const auto it = inFlight.find(reply.id);
        if (it == inFlight.end())
            throw SftpTransportError(SftpTransportError::Kind::Malformed,
                                     QStringLiteral("SFTP reply to a write that was never sent"));
        const auto [at, count] = it.value();
        inFlight.erase(it);
        if (reply.isStatus() && !reply.isOk())
            m_journal.refusedFrom = std::min(m_journal.refusedFrom, at);
        m_client.expectReply(reply, SftpProtocol::Status);
        sent += count;
        if (m_progress)
            m_progress(TransferProgress{m_fileName, sent, total});
    };

    throwIfCancelled(stop);
    for (;;) {
        const qsizetype n = readChunk(fd, buffer.data(), chunkLength);
        if (n == 0)
            break;
        inFlight.insert(m_client.sendWrite(handle, offset, buffer.constData(), n), {offset, n});
        offset += uint64_t(n);
        m_journal.written = offset;
        m_client.flush(stop);
        if (inFlight.size() >= maxOutstanding)
            consumeOne();
        throwIfCancelled(stop);
    }
    while (!inFlight.isEmpty())
        consumeOne();
    return sent;
}

SftpAttributes SftpUpload::closeStaging(const QByteArray &handle, qint64 sent, std::optional<uint32_t> modified,
                                        std::optional<uint32_t> &timesLeft, const std::stop_token &stop)
{
    SftpAttributes times;
    if (modified) {
        times.accessTime = *modified;
        times.modificationTime = *modified;
    }
    // Through the handle and together: the times go on our file whatever the name holds by now,
    // and what the server then says of the file is what the name must show later.
    std::optional<uint32_t> timesId;
    if (modified)
        timesId = m_client.sendFsetstat(handle, times);
    const uint32_t statId = m_client.sendFstat(handle);
    const uint32_t closeId = m_client.sendClose(handle);
    bool timesSet = !modified;
    SftpAttributes reported;
    try {
        if (timesId)
            timesSet = m_client.waitFor(*timesId, stop).isOk();
        if (const std::optional<SftpAttributes> attributes = attributesOf(m_client, m_client.waitFor(statId, stop)))
            reported = *attributes;
        m_client.expectReply(m_client.waitFor(closeId, stop), SftpProtocol::Status);
    } catch (...) {
        if (timesId)
            m_client.abandon(*timesId);
        m_client.abandon(statId);
        m_client.abandon(closeId);
        throw;
    }
    // The bytes are what was sent, whatever a server says of a file still open.
    reported.size = uint64_t(sent);
    if (!timesSet)
        timesLeft = modified;
    SftpAttributes staged = reported;
    staged.modificationTime.reset();
    staged.accessTime.reset();
    m_journal.staged = staged;
    return reported;
}

QString SftpUpload::moveIntoPlace(const QString &temporary, const SftpAttributes &sent,
                                  std::optional<uint32_t> timesLeft, const std::stop_token &stop)
{
    // Asked together: whether the staging name still leads to what was sent, and (when nothing
    // may be replaced) whether the target is taken, for servers whose rename would replace it.
    std::optional<SftpAttributes> staged;
    std::optional<bool> targetTaken;
    try {
        const uint32_t stagedId = m_client.sendLstat(temporary);
        const std::optional<uint32_t> targetId =
            m_existing == ExistingTarget::Keep ? std::optional(m_client.sendLstat(m_remotePath)) : std::nullopt;
        try {
            staged = attributesOf(m_client, m_client.waitFor(stagedId, stop));
            if (targetId)
                targetTaken = attributesOf(m_client, m_client.waitFor(*targetId, stop)).has_value();
        } catch (...) {
            m_client.abandon(stagedId);
            if (targetId)
                m_client.abandon(*targetId);
            throw;
        }
    } catch (...) {
        const TransferError error = SftpFailure::translate(std::current_exception(), m_remotePath);
        removeStaging(temporary, stop);
        throw error;
    }
    // Another client's upload of a file named like ours may have put its file there: it is
    // theirs now, and ours is gone. Nothing is moved, nothing removed.
    if (!staged || !isOurFile(*staged, sent)) {
        m_journal.staging.clear();
        if (!staged) {
            throw TransferError::underlying(
                QStringLiteral("Couldn't put %1 in place: another program moved or removed its staging file %2 on "
                               "the server. Nothing was replaced; upload the file again.")
                    .arg(shownName(m_remotePath), shownName(temporary)));
        }
        throw TransferError::underlying(
            QStringLiteral("Couldn't put %1 in place: another program replaced or changed its staging file %2 on "
                           "the server. Nothing was replaced, and %2 was kept as that program left it; upload the "
                           "file again.")
                .arg(shownName(m_remotePath), shownName(temporary)));
    }
    m_journal.staged = *staged;

    try {
        if (timesLeft) {
            // Only now that the name is shown to be ours: a link put there meanwhile would lead the
            // times to a file that isn't.
            SftpAttributes times;
            times.accessTime = *timesLeft;
            times.modificationTime = *timesLeft;
            try {
                m_client.setstat(temporary, times, stop);
            } catch (const SftpStatusError &) {
                // The file is complete; a server that won't set times keeps its own.
            }
        }
        if (m_existing == ExistingTarget::Replace) {
            replaceTarget(temporary, stop);
            return m_remotePath;
        }
        // Nothing is replaced: a name taken before or meanwhile makes the file take the next free
        // one, counted as downloads count.
        const qsizetype slash = m_remotePath.lastIndexOf(u'/');
        const QString folder = m_remotePath.left(slash + 1);
        const QString name = m_remotePath.mid(slash + 1);
        const QString placed = claimFreeName(
            m_client, [&](int n) { return folder + fittedNumberedName(name, n); },
            [&](const QString &candidate) {
                m_journal.movingTo = candidate;
                try {
                    m_client.rename(temporary, candidate, stop);
                } catch (const SftpStatusError &) {
                    m_journal.movingTo.clear();
                    throw;
                }
            },
            targetTaken, DownloadLocation::lastNumberedName, stop);
        m_journal = SftpUploadJournal{};
        return placed;
    } catch (...) {
        const TransferError error = SftpFailure::translate(std::current_exception(), m_remotePath);
        removeStaging(temporary, stop);
        throw error;
    }
}

void SftpUpload::replaceTarget(const QString &temporary, const std::stop_token &stop)
{
    m_journal.movingTo = m_remotePath;
    if (m_client.supportsPosixRename()) {
        // Replaces in one step: the target name always holds the old file or the new one.
        m_client.posixRename(temporary, m_remotePath, stop);
        m_journal = SftpUploadJournal{};
        return;
    }
    try {
        m_client.rename(temporary, m_remotePath, stop);
        m_journal = SftpUploadJournal{};
        return;
    } catch (const SftpStatusError &) {
        m_journal.movingTo.clear();
        // SFTP version 3 renames may refuse to replace: room is made only for a file or link
        // that is really there; a folder stays.
        std::optional<SftpAttributes> there;
        try {
            there = m_client.lstat(m_remotePath, stop);
        } catch (const SftpStatusError &) {
        }
        if (!there || !there->permissions || isFolder(*there))
            throw;
        // Read now, while it is surely the user's: after a lost connection, only what it holds
        // shows that the name it was moved to still holds it.
        m_journal.old = SftpReadBack::take(m_client, m_remotePath, *there, stop);
    }

    // The old file is never removed before the new one is in: moved aside, then back again when
    // the rename in fails.
    QString aside;
    try {
        aside = claimFreeName(
            m_client, [this](int n) { return besideTarget(n, QStringLiteral(".old")); },
            [&](const QString &name) {
                m_journal.aside = name;
                try {
                    m_client.rename(m_remotePath, name, stop);
                } catch (const SftpStatusError &) {
                    m_journal.aside.clear();
                    throw;
                }
            },
            std::nullopt, lastNumberedStaging, stop);
    } catch (...) {
        // The connection went before the answer to moving the old file aside.
        if (m_journal.aside.isEmpty())
            throw;
        throw TransferError::underlying(QStringLiteral("%1 The file it was to replace may now be %2 on the server.")
                                            .arg(sentence(SftpFailure::translate(std::current_exception(), m_remotePath)),
                                                 shownName(m_journal.aside)));
    }
    try {
        m_journal.movingTo = m_remotePath;
        m_client.rename(temporary, m_remotePath, stop);
        m_journal.staging.clear();
    } catch (...) {
        const TransferError error = SftpFailure::translate(std::current_exception(), m_remotePath);
        // Once the connection is gone nothing more is sent: the old file is where it was moved.
        bool certain = !m_client.isUsable();
        if (!certain) {
            m_journal.movingTo.clear();
            try {
                m_client.rename(aside, m_remotePath, stop);
                m_journal.aside.clear();
                throw error;
            } catch (const SftpStatusError &) {
                certain = true;
            } catch (const SftpTransportError &) {
            }
        }
        throw TransferError::underlying(QStringLiteral("%1 The file it was to replace %2 %3 on the server.")
                                            .arg(sentence(error), certain ? QStringLiteral("is now") : QStringLiteral("may now be"),
                                                 shownName(aside)));
    }
    // The new file is in. The old one, refused its removal, stays where the log says; with the
    // connection gone before the answer, the item says where it may still be, and the journal
    // lets the next upload of the file finish the step.
    try {
        m_client.remove(aside, stop);
        m_journal = SftpUploadJournal{};
    } catch (...) {
        if (!m_client.isUsable()) {
            throw TransferError::underlying(
                QStringLiteral("%1 %2 was uploaded; the file it replaced may still be %3 on the server.")
                    .arg(sentence(SftpFailure::translate(std::current_exception(), m_remotePath)),
                         shownName(m_remotePath), shownName(aside)));
        }
        m_journal = SftpUploadJournal{};
        Log::shared().error(QStringLiteral("transmit"), QStringLiteral("Couldn't remove %1, which %2 replaced")
                                                            .arg(RemoteName::readable(aside), RemoteName::readable(m_remotePath)));
    }
}
