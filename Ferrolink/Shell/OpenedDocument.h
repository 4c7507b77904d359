#pragma once

#include "FerrolinkKit/TransferSite.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>

// A sites document the application was asked to open (a file argument of a launch, handed over
// to the running copy when one runs), read at once: the program that opened it may remove the
// file as soon as the launch has ended, and the import may come much later. Holds the bytes, or
// why they could not be read.
struct OpenedDocument {
    enum class Failure {
        None,
        // The file could not be opened or read; reason says why.
        Unreadable,
        // Not a regular file.
        NotADocument,
        // Larger than SitesFile::maximumSize.
        TooLarge,
    };

    QString path;
    QByteArray data;
    Failure failure = Failure::None;
    QString reason;

    // Reads the file now, with the limits and refusals of SitesFile::read.
    static OpenedDocument read(const QString &path);
    // The document's sites. Throws what reading met (SitesFileError, SiteDocument::DocumentError)
    // or the decoder's DocumentError.
    QList<TransferSite> sites() const;

    friend bool operator==(const OpenedDocument &, const OpenedDocument &) = default;
};

Q_DECLARE_METATYPE(OpenedDocument)
