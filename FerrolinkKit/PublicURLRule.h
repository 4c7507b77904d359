#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <stdexcept>

// Which servers publish their files on the web, and where. Keyed by the site's host name.
struct PublicURLRule {
    QStringList hosts;          // compared without regard to letter case
    QString publicBase;         // absolute address of the web roots; "/" and the path follow
    QStringList webRoots;       // absolute folders on the server shown at publicBase
    QString directoryIndexBase; // listing page up to and including the query key for the folder
    QString directoryIndexRoot; // folder (relative to the web root) that the listing page lists

    friend bool operator==(const PublicURLRule &, const PublicURLRule &) = default;

    // Every key is required and must have its exact type; there are no defaults.
    class DecodingError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    QJsonObject toJson() const;
    static PublicURLRule fromJson(const QJsonObject &object); // throws DecodingError
};
