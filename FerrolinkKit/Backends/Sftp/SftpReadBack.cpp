/*
 * Compares files by content, reading large ones only in part. chooseBlocks() picks the ranges,
 * readRemote() fetches them over SFTP and readLocal() from a descriptor, both joining them in list
 * order so that the results can be compared directly. holdsLocal() checks a remote file against an
 * open local one, while take() records a sample of a remote file or link that matches() later
 * checks again. A status error or a changed size counts as no match; transport failures pass
 * through as exceptions.
 */
#include "FerrolinkKit/Backends/Sftp/SftpReadBack.h"

#include "FerrolinkKit/Backends/Sftp/SftpClient.h"
#include "FerrolinkKit/Backends/Sftp/SftpProtocol.h"
#include "FerrolinkKit/Backends/Sftp/SftpStatusError.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace SftpReadBack {

namespace {

constexpr uint64_t wholeUpTo = 64 * 1024;
constexpr uint32_t readLength = 32000;
constexpr uint32_t blockLength = 4096;
constexpr int blocksBetween = 6;

bool isKind(const SftpAttributes &attributes, mode_t kind)
{
    // Without permissions this is false for every kind, so such a name is never taken for a link.
    return attributes.permissions && (*attributes.permissions & S_IFMT) == kind;
}

// A server that does not say what a name is may still hold a file there; its content decides.
bool mayBeFile(const SftpAttributes &attributes)
{
    return !attributes.permissions || isKind(attributes, S_IFREG);
}

} // namespace

QList<Block> chooseBlocks(uint64_t size)
{
    QList<Block> blocks;
    // Small files are covered whole: 65536 bytes give blocks of 32000, 32000 and 1536. An empty
    // file gives no blocks.
    if (size <= wholeUpTo) {
        for (uint64_t offset = 0; offset < size; offset += readLength)
            blocks.append({offset, uint32_t(std::min<uint64_t>(readLength, size - offset))});
        return blocks;
    }
    blocks.append({0, blockLength});
    // One block at a random place in each of equal stretches between the first and the last.
    const uint64_t start = blockLength;
    // The size is above 65536 here, so a stretch is at least 9557 bytes and holds a full block. At
    // that length a block starts 0 to 5461 bytes into its stretch, which keeps neighbours from
    // overlapping.
    const uint64_t stretch = (size - 2 * blockLength) / blocksBetween;
    for (int i = 0; i < blocksBetween; ++i) {
        const uint64_t from = start + uint64_t(i) * stretch;
        blocks.append({from + QRandomGenerator::system()->bounded(quint64(stretch - blockLength + 1)), blockLength});
    }
    blocks.append({size - blockLength, blockLength});
    return blocks;
}

std::optional<QByteArray> readRemote(SftpClient &client, const QString &path, uint64_t size,
                                     const QList<Block> &blocks, const std::stop_token &stop)
{
    QByteArray handle;
    try {
        handle = client.open(path, SftpProtocol::OpenRead, SftpAttributes::none(), stop);
    } catch (const SftpStatusError &) {
        // No handle was given, so there is nothing to close.
        return std::nullopt;
    }
    // What the open file is and its blocks, asked together.
    const uint32_t statId = client.sendFstat(handle);
    QList<uint32_t> readIds;
    for (const Block &block : blocks)
        readIds.append(client.sendRead(handle, block.offset, block.length));
    // Requests sent whose replies haven't been taken yet; those still listed when reading ends are
    // handed to abandon().
    QList<uint32_t> owed = readIds;
    owed.prepend(statId);
    bool same = true;
    QByteArray out;
    try {
        const SftpReply stat = client.waitFor(statId, stop);
        owed.removeOne(statId);
        if (stat.isStatus()) {
            same = false;
        } else {
            client.expectReply(stat, SftpProtocol::Attrs);
            // Asked of the open handle, so it describes the file the reads come from even if the
            // name has been replaced since. A reply without a size counts as different.
            same = mayBeFile(stat.attributes) && stat.attributes.size == size;
        }
        for (qsizetype i = 0; i < blocks.size(); ++i) {
            const SftpReply reply = client.waitFor(readIds[i], stop);
            owed.removeOne(readIds[i]);
            if (reply.isStatus()) {
                same = false;
                // The result is settled, but the loop goes on to take the replies already asked
                // for.
                continue;
            }
            client.expectReply(reply, SftpProtocol::Data);
            QByteArray data = reply.data;
            // A server may send less than asked; the rest is asked for on its own.
            while (same && data.size() < qsizetype(blocks[i].length)) {
                // With 4096 bytes asked for and 3000 received, this reads 1096 more from 3000
                // bytes into the block. An empty answer ends the loop as a mismatch.
                const QByteArray more = client.read(handle, blocks[i].offset + uint64_t(data.size()),
                                                    blocks[i].length - uint32_t(data.size()), stop);
                if (more.isEmpty())
                    same = false;
                data += more;
            }
            // Cuts any surplus, so that a block never adds more than its length to the joined
            // bytes.
            out += data.left(blocks[i].length);
        }
    } catch (const SftpStatusError &) {
        // Comes from one of the extra reads and may leave replies for later blocks owed; they are
        // given up below.
        same = false;
    } catch (...) {
        for (const uint32_t id : std::as_const(owed))
            client.abandon(id);
        throw;
    }
    for (const uint32_t id : std::as_const(owed))
        client.abandon(id);
    try {
        client.close(handle, stop);
    } catch (const SftpStatusError &) {
        // Read or not, nothing was changed through it.
    }
    if (!same)
        return std::nullopt;
    return out;
}

std::optional<QByteArray> readLocal(int fd, const QList<Block> &blocks)
{
    QByteArray out;
    for (const Block &block : blocks) {
        const qsizetype start = out.size();
        out.resize(start + qsizetype(block.length));
        qsizetype got = 0;
        while (got < qsizetype(block.length)) {
            // Reads at an explicit offset, so the descriptor's own position doesn't move. The end
            // of the file inside a block gives no result rather than a short one.
            const ssize_t n = ::pread(fd, out.data() + start + got, size_t(qsizetype(block.length) - got),
                                      off_t(block.offset + uint64_t(got)));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return std::nullopt;
            got += n;
        }
    }
    return out;
}

bool holdsLocal(SftpClient &client, const QString &path, const SftpAttributes &named, int fd,
                const std::stop_token &stop, uint64_t upTo)
{
    if (!mayBeFile(named) || !named.size)
        return false;
    const QList<Block> blocks = chooseBlocks(std::min(*named.size, upTo));
    const std::optional<QByteArray> ours = readLocal(fd, blocks);
    if (!ours)
        return false;
    // The blocks may stop at upTo, but the full named size is passed, because that is what the
    // server must still report. With a size of 100000 and upTo 50000, only the first 50000 bytes
    // are compared.
    const std::optional<QByteArray> theirs = readRemote(client, path, *named.size, blocks, stop);
    return theirs && *theirs == *ours;
}

std::optional<Sample> take(SftpClient &client, const QString &path, const SftpAttributes &named,
                           const std::stop_token &stop)
{
    Sample sample;
    if (isKind(named, S_IFLNK)) {
        try {
            // A link is known by its target alone; size, blocks and digest are left as they were.
            sample.linkTarget = client.readlink(path, stop);
        } catch (const SftpStatusError &) {
            return std::nullopt;
        }
        return sample;
    }
    if (!mayBeFile(named) || !named.size)
        return std::nullopt;
    sample.size = *named.size;
    // Kept beside the digest because the offsets in a large file are partly random, and matches()
    // has to read the very same ones.
    sample.blocks = chooseBlocks(sample.size);
    const std::optional<QByteArray> bytes = readRemote(client, path, sample.size, sample.blocks, stop);
    if (!bytes)
        return std::nullopt;
    sample.digest = QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256);
    return sample;
}

bool matches(SftpClient &client, const QString &path, const SftpAttributes &named, const Sample &sample,
             const std::stop_token &stop)
{
    // A link sample matches only a name that the server says is a link, with an equal target; a
    // regular file never does.
    if (sample.linkTarget) {
        if (!isKind(named, S_IFLNK))
            return false;
        try {
            return client.readlink(path, stop) == *sample.linkTarget;
        } catch (const SftpStatusError &) {
            return false;
        }
    }
    // A different or missing size settles it without opening the file.
    if (!mayBeFile(named) || named.size != sample.size)
        return false;
    const std::optional<QByteArray> bytes = readRemote(client, path, sample.size, sample.blocks, stop);
    return bytes && QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256) == sample.digest;
}

} // namespace SftpReadBack
