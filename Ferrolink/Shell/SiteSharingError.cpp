/*
 * Turns a caught exception into the text of an alert. The constructor asks textsOf for a
 * description and a suggestion, then joins the parts that hold text. textsOf goes by the object's
 * run-time type, so an error passed as std::exception still gives its own texts.
 */
#include "Ferrolink/Shell/SiteSharingError.h"

#include "Ferrolink/Shell/SitesFileError.h"
#include "FerrolinkKit/SiteDocument.h"
#include "FerrolinkKit/TransferError.h"
#include "OrvoNearcast/NearcastError.h"

#include <QStringList>

#include <optional>

namespace {

struct Texts {
    QString description;
    std::optional<QString> recoverySuggestion;
};

// The user-facing texts of the error types that have them; the general text otherwise.
Texts textsOf(const std::exception &error)
{
    if (const auto *document = dynamic_cast<const SiteDocument::DocumentError *>(&error))
        return {document->description(), document->recoverySuggestion()};
    if (const auto *file = dynamic_cast<const SitesFileError *>(&error))
        return {file->description(), file->recoverySuggestion()};
    if (const auto *transfer = dynamic_cast<const TransferError *>(&error))
        return {transfer->description(), transfer->recoverySuggestion()};
    // This type gives a description only, so its alert is a single paragraph.
    if (const auto *nearcast = dynamic_cast<const NearcastError *>(&error))
        return {nearcast->description(), std::nullopt};
    return {QString::fromUtf8(error.what()), std::nullopt};
}

} // namespace

SiteSharingError::SiteSharingError(const std::exception &error) : id(QUuid::createUuid())
{
    const Texts texts = textsOf(error);
    QStringList parts;
    if (!texts.description.isEmpty())
        parts << texts.description;
    // An absent or empty suggestion is left out, so a lone description gets no trailing blank
    // line. With both parts empty, the message is empty.
    if (texts.recoverySuggestion && !texts.recoverySuggestion->isEmpty())
        parts << *texts.recoverySuggestion;
    message = parts.join(QStringLiteral("\n\n"));
}

QString SiteSharingError::title()
{
    return QStringLiteral("Couldn\u2019t Share Sites");
}

QString SiteSharingError::plainText(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}
