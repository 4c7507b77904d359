#pragma once

#include <QMetaType>
#include <QString>

// How far one download or upload has come. Made inside a session, often on its worker thread.
struct TransferProgress {
    QString fileName;          // last component of the remote path
    qint64 bytesTransferred = 0;
    qint64 totalBytes = 0;     // 0 or less: size not known

    // 0 when the size is unknown; otherwise done ÷ total, clamped to 0…1.
    double fraction() const;
    bool isComplete() const { return totalBytes > 0 && bytesTransferred >= totalBytes; }

    friend bool operator==(const TransferProgress &a, const TransferProgress &b)
    {
        return a.fileName == b.fileName && a.bytesTransferred == b.bytesTransferred
            && a.totalBytes == b.totalBytes;
    }
    friend bool operator!=(const TransferProgress &a, const TransferProgress &b) { return !(a == b); }
};

Q_DECLARE_METATYPE(TransferProgress)
