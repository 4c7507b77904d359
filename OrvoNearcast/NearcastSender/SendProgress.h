#pragma once

#include <QString>
#include <QtGlobal>

// How far one send has come: the file being uploaded (counted from 1) and its bytes so far.
struct SendProgress {
    int fileIndex = 1;
    int fileCount = 0;
    QString filename;
    qint64 bytesSent = 0;
    qint64 byteCount = 0; // 0 when the size could not be read

    double fraction() const { return byteCount > 0 ? double(bytesSent) / double(byteCount) : 0.0; }

    friend bool operator==(const SendProgress &, const SendProgress &) = default;
};
