/*
 * Splits opening a document in two: read() turns an error met while reading into a stored value,
 * and sites() later raises that error again or decodes the kept bytes, so the caller handles every
 * failure in one place, when it asks for the sites.
 */
#include "Ferrolink/Shell/OpenedDocument.h"

#include "Ferrolink/Shell/SitesFile.h"
#include "Ferrolink/Shell/SitesFileError.h"
#include "FerrolinkKit/SiteDocument.h"

OpenedDocument OpenedDocument::read(const QString &path)
{
    OpenedDocument document{path};
    try {
        document.data = SitesFile::readData(path);
    } catch (const SitesFileError &error) {
        document.failure = error.isTooLarge() ? Failure::TooLarge : Failure::Unreadable;
        // sites() rebuilds the too-large error from the path alone, so no reason is kept for it.
        if (!error.isTooLarge())
            document.reason = error.reason();
    } catch (const SiteDocument::DocumentError &) {
        document.failure = Failure::NotADocument;
    }
    return document;
}

QList<TransferSite> OpenedDocument::sites() const
{
    switch (failure) {
    case Failure::Unreadable:
        throw SitesFileError(SitesFileError::Operation::Read, path, reason);
    case Failure::NotADocument:
        throw SiteDocument::DocumentError(SiteDocument::DocumentError::Kind::UnrecognizedFormat);
    case Failure::TooLarge:
        throw SitesFileError::tooLarge(path);
    case Failure::None:
        break;
    }
    return SiteDocument::decode(data);
}
