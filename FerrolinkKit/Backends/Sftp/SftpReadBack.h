#pragma once

#include "FerrolinkKit/Backends/Sftp/SftpAttributes.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <stop_token>

class SftpClient;

// What shows that a name on the server holds a given file: a few of its blocks read back and
// compared. Attributes never do: another client's file can have the same size, owner, mode and
// time. Reading all of it back would cost as much as sending it, so only some blocks are read,
// a few requests in all: the first, the last, and some at random offsets between, chosen anew
// each time, so that a file that differs from ours is caught wherever a block lands.
namespace SftpReadBack {

struct Block {
    uint64_t offset = 0;
    uint32_t length = 0;
    bool operator==(const Block &) const = default;
};

// All of a small file; else its first and last block and a few between.
QList<Block> chooseBlocks(uint64_t size);

// The blocks, one after another, of the regular file at path, which must be size bytes long;
// nothing when it isn't such a file or can't be read. Only a lost connection (or a stop) throws.
std::optional<QByteArray> readRemote(SftpClient &client, const QString &path, uint64_t size,
                                     const QList<Block> &blocks, const std::stop_token &stop);

// The same blocks of a local file; nothing when they can't all be read.
std::optional<QByteArray> readLocal(int fd, const QList<Block> &blocks);

// Whether the name, whose attributes are named, holds the first named.size bytes of the local
// file, as far as the blocks read show; blocks are read only below upTo (past a write that was
// refused, the file may hold a gap).
bool holdsLocal(SftpClient &client, const QString &path, const SftpAttributes &named, int fd,
                const std::stop_token &stop, uint64_t upTo = UINT64_MAX);

// A file as it was, to know it again later under another name: its size and a digest of some
// of its blocks, or where it leads when it is a link.
struct Sample {
    uint64_t size = 0;
    QList<Block> blocks;
    QByteArray digest;
    std::optional<QString> linkTarget;
};

// Of the file at path, whose attributes are named; nothing when it can't be read.
std::optional<Sample> take(SftpClient &client, const QString &path, const SftpAttributes &named,
                           const std::stop_token &stop);
// Whether the name, whose attributes are named, holds the file sampled.
bool matches(SftpClient &client, const QString &path, const SftpAttributes &named, const Sample &sample,
             const std::stop_token &stop);

} // namespace SftpReadBack
