#pragma once

#include "FerrolinkKit/TransferSite.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <exception>
#include <optional>

// The sites document: site definitions carried from one installation to another, as a JSON
// envelope with a format mark, a version, the export date and the sites; never any secret.
// A bare array of site records (the site file) is read as well.
namespace SiteDocument {

inline const QString formatIdentifier = QStringLiteral("com.halvane.ferrolink.sites");
inline constexpr qint64 currentVersion = 1;
inline const QString fileExtension = QStringLiteral("orvosites");

// The document's top-level object.
struct Envelope {
    QString format;
    qint64 version = 0;
    QDateTime exportedAt;
    std::optional<QString> exportedBy;
    QList<TransferSite> sites;
};

class DocumentError : public std::exception {
public:
    enum class Kind {
        UnrecognizedFormat,
        NoValidSites,
    };

    explicit DocumentError(Kind kind) : m_kind(kind) {}

    Kind kind() const { return m_kind; }
    QString description() const;
    QString recoverySuggestion() const;
    const char *what() const noexcept override;

    friend bool operator==(const DocumentError &a, const DocumentError &b) { return a.m_kind == b.m_kind; }
    friend size_t qHash(const DocumentError &error, size_t seed = 0) { return ::qHash(int(error.m_kind), seed); }

private:
    Kind m_kind;
};

// The document's bytes: pretty-printed JSON with sorted keys, dated now in whole UTC seconds.
// The sites are written as given, invalid ones included; "exportedBy" only when given.
QByteArray encode(const QList<TransferSite> &sites, const std::optional<QString> &exportedBy = std::nullopt);
// The usable sites, in document order; throws DocumentError. Changes nothing.
QList<TransferSite> decode(const QByteArray &data);
// "<display name>.orvosites" for one site, "Ferrolink Sites.orvosites" otherwise.
QString suggestedFilename(const QList<TransferSite> &sites);

// The valid sites of a list; throws NoValidSites when none is. Logs how many were dropped.
QList<TransferSite> validated(const QList<TransferSite> &sites);
// Each of / \ : * ? " < > | becomes "-"; then trimmed; "Site" when nothing is left.
QString sanitizedFileName(const QString &text);

} // namespace SiteDocument
