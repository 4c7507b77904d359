#pragma once

#include "FerrolinkKit/Backends/Sftp/SftpAttributes.h"

#include <QByteArray>
#include <QString>

// One name of a NAME reply (a directory entry, or the answer of REALPATH).
struct SftpDirEntry {
    QString name;      // the file name read as UTF-8
    QByteArray rawName; // the bytes the server sent
    QString longName;  // the server's listing line
    SftpAttributes attributes;
};
