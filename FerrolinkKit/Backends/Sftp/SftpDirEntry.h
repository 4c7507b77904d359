#pragma once

#include "FerrolinkKit/Backends/Sftp/SftpAttributes.h"

#include <QByteArray>
#include <QString>

// One name of a NAME reply (a directory entry, or the answer of REALPATH). The server's
// listing line is not kept: nothing uses it, and it would double what a listing holds.
struct SftpDirEntry {
    QString name; // the server's bytes, kept exactly (see RemoteName)
    SftpAttributes attributes;
};
