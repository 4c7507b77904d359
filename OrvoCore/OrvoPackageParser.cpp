/*
 * Builds a package from XML events in one pass. Package-level elements are handled here and the
 * others go to the canvas rules object, which also holds the text buffer both sides share. Each
 * closing output element turns the state gathered in that object into a finished canvas and clears
 * it for the next. The package itself is assembled after the events end, and a parser error throws
 * instead of giving a partial result.
 */
#include "OrvoCore/OrvoPackageParser.h"

#include "OrvoCore/OrvoInputFile.h"
#include "OrvoCore/OrvoPathText.h"
#include "OrvoCore/OrvoXmlEvents.h"
#include "OrvoCore/OrvoXmlValues.h"

OrvoPackage OrvoPackageParser::parse(const QUrl &contentsOf)
{
    if (!contentsOf.isLocalFile())
        throw ParseError::cannotOpen();
    const OrvoInputFile file = OrvoInputFile::read(contentsOf.toLocalFile());
    // Only an oversized file passes its own reason on; other read failures become the general
    // cannot-open error. A successful read leaves failure() at CannotOpen, so this test can come
    // before ok().
    if (file.failure() == OrvoInputFile::Failure::TooLarge)
        throw ParseError::parserFailed(file.reason());
    if (!file.ok())
        throw ParseError::cannotOpen();
    return parse(file.bytes(), contentsOf);
}

OrvoPackage OrvoPackageParser::parse(const QByteArray &data, const QUrl &sourceURL)
{
    // Set before the events run, because each canvas takes it as its id while parsing.
    this->sourceURL = sourceURL;
    OrvoXmlEvents events;
    attach(events);
    return finish(events.run(data));
}

void OrvoPackageParser::attach(OrvoXmlEvents &events)
{
    events.elementStarted = [this](const QString &name, const OrvoXmlEvents::Attributes &attributes) {
        // Text restarts at every start tag, so an element that has children keeps only what
        // follows the last start tag inside it.
        canvas.currentText.clear();
        elementStarted(name, attributes);
    };
    events.charactersFound = [this](const QString &text) { canvas.currentText += text; };
    events.elementEnded = [this](const QString &name) { elementEnded(name); };
}

OrvoPackage OrvoPackageParser::finish(const std::optional<QString> &parserError)
{
    if (parserError)
        throw ParseError::parserFailed(*parserError);
    return result();
}

namespace {

// The file's own name: the last path component without its extension.
QString nameFromURL(const std::optional<QUrl> &url)
{
    if (!url)
        return QString();
    // "/jobs/Prints.v2.xml" gives "Prints.v2": only the last extension goes.
    return OrvoPathText::deletingPathExtension(OrvoPathText::lastPathComponent(url->path()));
}

} // namespace

const QSet<QString> &OrvoPackageParser::packageHandledKeys()
{
    static const QSet<QString> keys{QStringLiteral("data"), QStringLiteral("package"), QStringLiteral("output"),
                                    QStringLiteral("price"), QStringLiteral("quantity")};
    return keys;
}

void OrvoPackageParser::elementStarted(const QString &name, const QHash<QString, QString> &attributes)
{
    const auto nameIt = attributes.constFind(QStringLiteral("name"));
    const auto plucodeIt = attributes.constFind(QStringLiteral("plucode"));
    if (name == QLatin1String("data")) {
        // In a package file `data` names the package, never a canvas.
        if (nameIt != attributes.constEnd())
            pkgName = *nameIt;
        if (plucodeIt != attributes.constEnd())
            pkgPlucode = *plucodeIt;
    } else if (name == QLatin1String("package")) {
        inPackage = true;
        const auto idIt = attributes.constFind(QStringLiteral("id"));
        // The id is a fallback for an empty name. A data element named "Spring" before a package
        // with id "7" gives "Spring"; without that name the result is "7".
        if (pkgName.isEmpty() && idIt != attributes.constEnd())
            pkgName = *idIt;
        // Tests presence, not content: an empty plucode already taken from data still keeps this
        // one out.
        if (!pkgPlucode && plucodeIt != attributes.constEnd())
            pkgPlucode = *plucodeIt;
    } else if (name == QLatin1String("price")) {
        inPriceBlock = true;
        priceHadTiers = false;
    } else if (name == QLatin1String("quantity")) {
        if (inPriceBlock) {
            const auto startIt = attributes.constFind(QStringLiteral("start"));
            // A missing start, or one that yields no integer, counts as 1.
            currentPriceStart = startIt == attributes.constEnd() ? 1 : OrvoXmlValues::integer(*startIt).value_or(1);
        }
    } else {
        canvas.elementStarted(name, attributes);
    }
}

void OrvoPackageParser::elementEnded(const QString &name)
{
    const QString text = canvas.elementText();
    // Must come first: inside a destination the canvas rules take every end tag, so an inner
    // element named output can't finish the canvas early.
    if (canvas.inDestination) {
        canvas.destinationElementEnded(name, text);
        return;
    }
    if (inPriceBlock && name == QLatin1String("quantity")) {
        // A quantity with start 10 and text "4.50" becomes the tier {10, "4.50"}; tiers keep file
        // order and duplicates.
        prices.append(OrvoPackagePrice{currentPriceStart, text});
        priceHadTiers = true;
        // Otherwise the tier's amount would still be in the buffer when the enclosing price ends.
        canvas.currentText.clear();
        return;
    }
    if (inPriceBlock && name == QLatin1String("price")) {
        // The text of a price that held tiers is dropped.
        if (!priceHadTiers && !text.isEmpty())
            flatPrice = text;
        inPriceBlock = false;
        canvas.currentText.clear();
        return;
    }
    // The shared rules get the name before the tests below; true means they have dealt with it.
    if (canvas.sharedElementEnded(name, text))
        return;
    if (name == QLatin1String("output")) {
        canvas.inOutput = false;
        finishCanvas();
    } else if (name == QLatin1String("package")) {
        inPackage = false;
    } else if (canvas.inOutput && !OrvoCanvasRules::canvasHandledKeys().contains(name) && !text.isEmpty()) {
        canvas.canvasExtras.append({name, text});
    } else if (inPackage && !canvas.inOutput && !packageHandledKeys().contains(name) && !text.isEmpty()) {
        packageExtras.append({name, text});
    }
}

void OrvoPackageParser::finishCanvas()
{
    OrvoCanvas made;
    made.id = sourceURL.value_or(QUrl());
    made.name = canvas.canvasName.isEmpty() ? QStringLiteral("(unnamed canvas)") : canvas.canvasName;
    made.canvasURL = canvas.canvasURLAttr;
    made.templates = canvas.templates;
    made.whatToPrint = canvas.whatToPrint;
    made.photoEffect = canvas.photoEffect;
    made.destinations = canvas.destinations;
    made.extras = canvas.canvasExtras;
    collectedCanvases.append(made);

    // The same rules object serves the next output, which would inherit these templates,
    // destinations and extras if they stayed.
    canvas.canvasName.clear();
    canvas.whatToPrint.clear();
    canvas.photoEffect.clear();
    canvas.canvasURLAttr.reset();
    canvas.templates.clear();
    canvas.destinations.clear();
    canvas.canvasExtras.clear();
}

OrvoPackage OrvoPackageParser::result() const
{
    OrvoPackage result;
    result.id = sourceURL.value_or(QUrl());
    // Last fallback, when neither data nor package gave a name.
    result.name = pkgName.isEmpty() ? nameFromURL(sourceURL) : pkgName;
    result.plucode = pkgPlucode;
    result.prices = prices;
    result.flatPrice = flatPrice;
    result.extras = packageExtras;
    result.canvases = collectedCanvases;
    return result;
}
