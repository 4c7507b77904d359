#pragma once

#include "FerrolinkKit/Backends/Sftp/SftpAttributes.h"

#include <QString>

#include <cstdint>
#include <optional>

// What an upload has under way on the server, noted before each step whose answer decides what
// is left there. When the connection is lost before such an answer, the journal is kept (for the
// whole process, by server and target path), and the next upload to that path on that server
// takes it and first finds out what the lost steps did.
struct SftpUploadJournal {
    // The local file as it was sent.
    qint64 localSize = 0;
    std::optional<uint32_t> localModified;

    // The staging file: an exclusive open was sent for it; the bytes sent to it so far; once
    // complete, what its name showed (the time left out while only the handle's report of it is
    // known).
    QString staging;
    uint64_t written = 0;
    std::optional<SftpAttributes> staged;
    // A time set by name once the file was shown to be ours, which may or may not have taken.
    std::optional<uint32_t> timesByName;

    // The staging file was being renamed onto this name.
    QString movingTo;

    // The file being replaced was being moved to this name, and looked like this.
    QString aside;
    SftpAttributes old;

    bool isEmpty() const { return staging.isEmpty() && movingTo.isEmpty() && aside.isEmpty(); }

    // Whether a name shows what the staging file may be by now: the complete file, or, cut off
    // before that, a file of no more than was sent.
    bool showsStaging(const SftpAttributes &named) const;
    // Whether a name shows the complete staging file.
    bool showsStaged(const SftpAttributes &named) const;
    // Whether a name shows the file that was being replaced.
    bool showsOld(const SftpAttributes &named) const;

    // The journal kept for an upload to path on server, taken away; nothing when none is kept.
    static std::optional<SftpUploadJournal> take(const QString &server, const QString &path);
    // Keeps it for the next upload to path on server, in place of one kept before.
    static void keep(const QString &server, const QString &path, SftpUploadJournal journal);
};
