#pragma once

#include "FerrolinkKit/TransferSite.h"

#include <QList>
#include <QString>
#include <QStringList>

// The sites document as the open and save dialogs see it: "*.orvosites" is read and written,
// a plain "*.json" (such as the application's own site file) is read as well.
struct SitesFile {
    QList<TransferSite> sites;

    // Larger documents are not read at all; a real one is a few kilobytes.
    static constexpr qint64 maximumSize = 16 * 1024 * 1024;

    // Name filters of the open dialog: the sites document first, then JSON.
    static QStringList readableNameFilters();
    // Name filter of the save dialog: the sites document only.
    static QStringList writableNameFilters();

    // Reads the document at path, links followed. Only a regular file of at most maximumSize
    // bytes is read: anything else (a folder, a pipe, a device) is refused as
    // SiteDocument::DocumentError unrecognizedFormat, and a larger file as
    // SitesFileError::tooLarge, without reading from it. Throws SitesFileError when the file
    // cannot be opened or read, and the decoder's DocumentError.
    static SitesFile read(const QString &path);
    // The bytes that read() would decode, with the same refusals.
    static QByteArray readData(const QString &path);
    // Writes the document (no exporting application) atomically; throws SitesFileError.
    void write(const QString &path) const;

    // Writes the sites into a folder of their own, "SiteExports/<UUID>", inside a folder only
    // this user can enter (see privateTemporaryRoot), and returns the document's path. The
    // folders are made 0700. Throws SitesFileError (nothing is left behind) or the encoder's.
    static QString writeTemporaryExport(const QList<TransferSite> &sites);
    // Removes the folder of a document that writeTemporaryExport made, with what is in it.
    // Refuses (false) anything else: a path outside "SiteExports", or a folder there that is a
    // symbolic link or is not ours. Links inside the folder are removed, never followed.
    static bool removeTemporaryExport(const QString &documentPath);

    // $XDG_RUNTIME_DIR when it is a real folder of this user that no one else may enter; else a
    // folder made once per process with mkdtemp in the temporary folder, removed with what is in
    // it when the process ends.
    static QString privateTemporaryRoot();
    // privateTemporaryRoot()/SiteExports, where every temporary export gets its folder.
    static QString temporaryExportsFolder();
};
