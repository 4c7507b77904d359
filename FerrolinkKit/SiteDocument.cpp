/*
 * Writes site lists as a JSON document and reads them back. decode() parses the bytes, tries the
 * envelope shape through envelopeOf(), falls back to a bare array through sitesOf(), and passes
 * either result to validated(). Within the reader a misfit is thrown as NotThisShape, which
 * decode() turns into a DocumentError for the caller. A record that cannot be decoded rejects the
 * whole document, while one that decodes but is not valid is merely dropped. The file name helpers
 * at the end stand apart from this path.
 */
#include "FerrolinkKit/SiteDocument.h"

#include "OrvoLog/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cmath>

namespace SiteDocument {

namespace {

const QString category = QStringLiteral("transmit");

// Thrown inside the reader when a candidate shape does not fit; never leaves this file.
struct NotThisShape {};

QString isoDate(const QDateTime &when)
{
    // The Z in the pattern is quoted text, not a computed zone, so the time must be converted to
    // UTC first.
    return when.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

// An internet date-time with whole seconds and a zone ("Z" or ±hh:mm); no fractions.
std::optional<QDateTime> parseDate(const QString &text)
{
    static const QRegularExpression form(QStringLiteral(
        "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:\\d{2})$"));
    // The pattern is checked first because Qt's ISO parser accepts more forms, such as fractions
    // of a second.
    if (!form.match(text).hasMatch())
        return std::nullopt;
    const QDateTime when = QDateTime::fromString(text, Qt::ISODate);
    // The pattern checks digits only: month 13 passes it and is refused here.
    if (!when.isValid())
        return std::nullopt;
    // The offset is folded in: 12:00:00+02:00 becomes 10:00:00 UTC.
    return when.toUTC();
}

// A JSON number that is a whole number within 64 bits.
std::optional<qint64> integerOf(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    // The smallest 64-bit value doubles as the "not an integer" answer. For 1.5 it comes back and
    // differs from the number itself, so nothing is returned; for a real -2^63 the two are equal
    // and the value is accepted.
    const qint64 asInteger = value.toInteger(std::numeric_limits<qint64>::min());
    if (asInteger != std::numeric_limits<qint64>::min() || value.toDouble() == double(asInteger))
        return asInteger;
    return std::nullopt;
}

// All or nothing: the first record that fails to decode rejects the array. An empty array passes
// here and is refused later by validated().
QList<TransferSite> sitesOf(const QJsonArray &array)
{
    QList<TransferSite> sites;
    sites.reserve(array.size());
    for (const QJsonValue &element : array) {
        try {
            sites << TransferSite::fromJson(element);
        } catch (const TransferSite::DecodingError &) {
            throw NotThisShape{};
        }
    }
    return sites;
}

// Checks types only. Whether the format mark is the right one is left to decode(), and keys not
// named here are ignored.
Envelope envelopeOf(const QJsonDocument &document)
{
    if (!document.isObject())
        throw NotThisShape{};
    const QJsonObject object = document.object();
    const QJsonValue format = object.value(QStringLiteral("format"));
    const QJsonValue version = object.value(QStringLiteral("version"));
    const QJsonValue exportedAt = object.value(QStringLiteral("exportedAt"));
    const QJsonValue exportedBy = object.value(QStringLiteral("exportedBy"));
    const QJsonValue sites = object.value(QStringLiteral("sites"));

    Envelope envelope;
    if (!format.isString())
        throw NotThisShape{};
    envelope.format = format.toString();
    const auto number = integerOf(version);
    if (!number)
        throw NotThisShape{};
    envelope.version = *number;
    const auto when = exportedAt.isString() ? parseDate(exportedAt.toString()) : std::nullopt;
    if (!when)
        throw NotThisShape{};
    envelope.exportedAt = *when;
    // Absent and null both mean no exporter; a value of another type, such as a number, rejects
    // the envelope.
    if (exportedBy.isString())
        envelope.exportedBy = exportedBy.toString();
    else if (!exportedBy.isUndefined() && !exportedBy.isNull())
        throw NotThisShape{};
    if (!sites.isArray())
        throw NotThisShape{};
    envelope.sites = sitesOf(sites.toArray());
    return envelope;
}

} // namespace

QString DocumentError::description() const
{
    switch (m_kind) {
    case Kind::UnrecognizedFormat:
        return QStringLiteral("This isn\u2019t a Ferrolink sites file.");
    case Kind::NoValidSites:
        return QStringLiteral("This file contains no usable sites.");
    }
    return {};
}

QString DocumentError::recoverySuggestion() const
{
    switch (m_kind) {
    case Kind::UnrecognizedFormat:
        return QStringLiteral("Choose a file exported from Ferrolink (.orvosites), or the app\u2019s own Sites.json.");
    case Kind::NoValidSites:
        return QStringLiteral("A site needs at least a host name and a username.");
    }
    return {};
}

const char *DocumentError::what() const noexcept
{
    // Returns string literals, so nothing is allocated and the noexcept promise holds. These are
    // terse texts for logs; description() has the wording for people.
    return m_kind == Kind::UnrecognizedFormat ? "unrecognized sites document" : "no usable sites";
}

// Validity is not checked here, so a list without one valid site gives a document that decode()
// refuses with NoValidSites.
QByteArray encode(const QList<TransferSite> &sites, const std::optional<QString> &exportedBy)
{
    QJsonArray array;
    for (const TransferSite &site : sites)
        array.append(site.toJson());
    QJsonObject envelope;
    envelope.insert(QStringLiteral("format"), formatIdentifier);
    envelope.insert(QStringLiteral("version"), currentVersion);
    envelope.insert(QStringLiteral("exportedAt"), isoDate(QDateTime::currentDateTimeUtc()));
    if (exportedBy)
        envelope.insert(QStringLiteral("exportedBy"), *exportedBy);
    envelope.insert(QStringLiteral("sites"), array);
    // QJsonObject keeps its keys sorted, so the text comes out with sorted keys.
    return QJsonDocument(envelope).toJson(QJsonDocument::Indented);
}

QList<TransferSite> decode(const QByteArray &data)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    // Empty input is a parse error as well and ends here.
    if (parseError.error != QJsonParseError::NoError)
        throw DocumentError(DocumentError::Kind::UnrecognizedFormat);

    Envelope envelope;
    try {
        envelope = envelopeOf(document);
    } catch (const NotThisShape &) {
        // Not an envelope: perhaps the site file's bare array.
        if (!document.isArray())
            throw DocumentError(DocumentError::Kind::UnrecognizedFormat);
        QList<TransferSite> sites;
        try {
            sites = sitesOf(document.array());
        } catch (const NotThisShape &) {
            throw DocumentError(DocumentError::Kind::UnrecognizedFormat);
        }
        // A bare array carries no format mark or version, so only the site records themselves are
        // checked. An empty array "[]" gets this far and ends in NoValidSites.
        return validated(sites);
    }

    if (envelope.format != formatIdentifier)
        throw DocumentError(DocumentError::Kind::UnrecognizedFormat);
    // A newer version is not refused: it is read by the same rules as version 1, provided that the
    // fields known here still fit.
    if (envelope.version >= 2) {
        Log::shared().info(category, QStringLiteral("Importing a v%1 sites file on a v%2 reader; unknown fields ignored.")
                                         .arg(envelope.version)
                                         .arg(currentVersion));
    }
    return validated(envelope.sites);
}

QList<TransferSite> validated(const QList<TransferSite> &sites)
{
    QList<TransferSite> kept;
    kept.reserve(sites.size());
    for (const TransferSite &site : sites) {
        if (site.isValid())
            kept << site;
    }
    // Also thrown for an empty list. It comes before the log line, so a list that loses every site
    // reports the error alone.
    if (kept.isEmpty())
        throw DocumentError(DocumentError::Kind::NoValidSites);
    // With five sites of which three are valid, two are logged as skipped.
    const qsizetype dropped = sites.size() - kept.size();
    if (dropped > 0) {
        Log::shared().info(category,
                           QStringLiteral("Skipped %1 incomplete site(s) while importing.").arg(dropped));
    }
    return kept;
}

QString suggestedFilename(const QList<TransferSite> &sites)
{
    // Only a single site lends its name, cleaned because it may hold characters that file systems
    // refuse: "Web: test" gives "Web- test.orvosites". An empty list gets the general name too.
    const QString base = sites.size() == 1 ? sanitizedFileName(sites.first().displayName())
                                           : QStringLiteral("Ferrolink Sites");
    return base + QLatin1Char('.') + fileExtension;
}

QString sanitizedFileName(const QString &text)
{
    static const QString unsafe = QStringLiteral("/\\:*?\"<>|");
    QString result = text;
    for (QChar &c : result) {
        if (unsafe.contains(c))
            c = QLatin1Char('-');
    }
    // Whitespace and line breaks go from both ends (QString::trimmed knows both).
    result = result.trimmed();
    // Replaced characters still count as text: "///" becomes "---", and only blank or empty input
    // falls back to "Site".
    return result.isEmpty() ? QStringLiteral("Site") : result;
}

} // namespace SiteDocument
