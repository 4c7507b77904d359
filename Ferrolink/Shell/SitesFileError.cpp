/*
 * Keeps one file failure in two forms. The constructor builds the log line with the full path,
 * while description and recoverySuggestion make the user's texts when asked. tooLarge goes through
 * the same constructor and then sets a flag, which selects wording of its own.
 */
#include "Ferrolink/Shell/SitesFileError.h"

#include "Ferrolink/Shell/SitesFile.h"
#include "FerrolinkKit/SiteDocument.h"

#include <QFileInfo>

namespace {

// "16 MiB": the limit as the user reads it.
QString limitText()
{
    return QStringLiteral("%1 MiB").arg(SitesFile::maximumSize / (1024 * 1024));
}

} // namespace

SitesFileError::SitesFileError(Operation operation, QString path, QString reason)
    : m_operation(operation), m_path(std::move(path)), m_reason(std::move(reason))
{
    const char *verb = m_operation == Operation::Read ? "reading " : m_operation == Operation::Write ? "writing " : "writing the temporary export ";
    // Uses the members, since the parameters were moved from. The bytes are stored because what()
    // returns a pointer into them, which must outlast the call.
    m_what = QByteArray(verb) + m_path.toUtf8() + ": " + m_reason.toUtf8();
}

SitesFileError SitesFileError::tooLarge(QString path)
{
    SitesFileError error(Operation::Read, std::move(path), QStringLiteral("larger than ") + limitText());
    error.m_tooLarge = true;
    return error;
}

QString SitesFileError::description() const
{
    const QString name = QFileInfo(m_path).fileName();
    // Tested before the switch: a file that is too large also has the operation Read and would
    // otherwise get the general read text.
    if (m_tooLarge)
        return QStringLiteral("The file \u201C%1\u201D is too large: a sites file can be at most %2.")
            .arg(name, limitText());
    switch (m_operation) {
    case Operation::Read:
        return QStringLiteral("The file \u201C%1\u201D couldn\u2019t be read: %2").arg(name, m_reason);
    case Operation::Write:
        return QStringLiteral("The file \u201C%1\u201D couldn\u2019t be saved: %2").arg(name, m_reason);
    case Operation::TemporaryExport:
        return QStringLiteral("The sites couldn\u2019t be prepared for sending: %1").arg(m_reason);
    }
    return {};
}

std::optional<QString> SitesFileError::recoverySuggestion() const
{
    if (m_operation == Operation::Write)
        return QStringLiteral("Choose another folder, or check that there is room on the disk.");
    if (m_tooLarge)
        return SiteDocument::DocumentError(SiteDocument::DocumentError::Kind::UnrecognizedFormat).recoverySuggestion();
    return std::nullopt;
}
