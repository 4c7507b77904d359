#pragma once

#include "OrvoCore/OrvoPackage.h"
#include "OrvoCore/OrvoCanvasRules.h"
#include "OrvoCore/OrvoXmlParseError.h"

#include <QByteArray>
#include <QUrl>

#include <exception>
#include <optional>

class OrvoXmlEvents;

// Reads a package file: the package's name, PLU code, prices and extras, and one canvas per
// `output` element by the canvas reader's rules. Lenient like the canvas reader. One reader
// reads one document; create one per file.
class OrvoPackageParser {
public:
    struct Document {
        static constexpr const char *cannotOpenText = "Could not open package XML";
    };
    using ParseError = OrvoXmlParseError<Document>;

    OrvoPackageParser() = default;

    // Throws ParseError. The URL becomes the result's id and names it when the file does not.
    OrvoPackage parse(const QUrl &contentsOf);
    OrvoPackage parse(const QByteArray &data, const QUrl &sourceURL);

private:
    void attach(OrvoXmlEvents &events);
    OrvoPackage finish(const std::optional<QString> &parserError);
    void elementStarted(const QString &name, const QHash<QString, QString> &attributes);
    void elementEnded(const QString &name);
    OrvoPackage result() const;
    void finishCanvas();

    static const QSet<QString> &packageHandledKeys();

    std::optional<QUrl> sourceURL;
    QString pkgName;
    std::optional<QString> pkgPlucode;
    QList<OrvoPackagePrice> prices;
    std::optional<QString> flatPrice;
    OrvoCanvasRules::Extras packageExtras;
    bool inPackage = false;
    bool inPriceBlock = false;
    bool priceHadTiers = false;
    qint64 currentPriceStart = 1;
    QList<OrvoCanvas> collectedCanvases;
    OrvoCanvasRules canvas;
};
