#pragma once

#include "FerrolinkKit/Backends/Sftp/SftpAttributes.h"
#include "FerrolinkKit/Backends/Sftp/SftpReadBack.h"

#include <QString>

#include <cstdint>
#include <optional>

// What an upload has under way on the server, noted before each step whose answer decides what
// is left there. When the connection is lost before such an answer, the journal is kept (for the
// whole process, by server and target path), and the next upload to that path on that server
// takes it and first finds out what the lost steps did. Only what the journal names may be
// removed or moved then, and only once its content shows it is what the journal says.
struct SftpUploadJournal {
    // The local file as it was sent.
    qint64 localSize = 0;
    std::optional<uint32_t> localModified;

    // The staging file: an exclusive open was sent for it; the bytes sent to it so far; once
    // complete, what the server reported of it.
    QString staging;
    uint64_t written = 0;
    std::optional<SftpAttributes> staged;
    // A write from there on was refused: the file may hold a gap past it.
    uint64_t refusedFrom = UINT64_MAX;

    // The staging file was being renamed onto this name.
    QString movingTo;

    // The file being replaced was being moved to this name; what it held, when it could be read.
    QString aside;
    std::optional<SftpReadBack::Sample> old;

    bool isEmpty() const { return staging.isEmpty() && movingTo.isEmpty() && aside.isEmpty(); }

    // The journal kept for an upload to path on server, taken away; nothing when none is kept.
    static std::optional<SftpUploadJournal> take(const QString &server, const QString &path);
    // Keeps it for the next upload to path on server, in place of one kept before.
    static void keep(const QString &server, const QString &path, SftpUploadJournal journal);
};
