/*
 * Gathers templates, destinations, print options and extras from element starts and ends that a
 * reader passes in. A start opens a state flag and clears the scratch fields of that element; the
 * ends of its children fill them, and its own end appends the finished entry to a list. The reader
 * must add characters to currentText, and must choose between destinationElementEnded() and
 * sharedElementEnded() by looking at inDestination.
 */
#include "OrvoCore/OrvoCanvasRules.h"

#include "OrvoCore/OrvoXmlValues.h"

const QSet<QString> &OrvoCanvasRules::knownDestKeys()
{
    static const QSet<QString> keys{QStringLiteral("queue"), QStringLiteral("model"),    QStringLiteral("papersize"),
                                    QStringLiteral("gravity"), QStringLiteral("copies"), QStringLiteral("filepath")};
    return keys;
}

const QSet<QString> &OrvoCanvasRules::canvasHandledKeys()
{
    // These names never become canvas extras, even with text; `layout` is listed just to be
    // skipped, as no rule here reads it.
    static const QSet<QString> keys{QStringLiteral("output"),      QStringLiteral("template"),
                                    QStringLiteral("destination"), QStringLiteral("layout"),
                                    QStringLiteral("whattoprint"), QStringLiteral("photoEffect"),
                                    QStringLiteral("filepath")};
    return keys;
}

bool OrvoCanvasRules::elementStarted(const QString &name, const Attributes &attributes)
{
    if (name == QLatin1String("output")) {
        inOutput = true;
        const auto nameIt = attributes.constFind(QStringLiteral("name"));
        // An earlier non-empty name is kept. The url below is tested for presence instead, so a
        // first url="" also blocks later ones.
        if (canvasName.isEmpty() && nameIt != attributes.constEnd())
            canvasName = *nameIt;
        const auto urlIt = attributes.constFind(QStringLiteral("url"));
        if (!canvasURLAttr && urlIt != attributes.constEnd())
            canvasURLAttr = *urlIt;
        return true;
    }
    if (name == QLatin1String("template")) {
        inTemplate = true;
        // A missing id gives an empty role, which finishTemplate() sorts out once the path is
        // known.
        currentTemplateRole = attributes.value(QStringLiteral("id"));
        currentTemplateFilepath.clear();
        return true;
    }
    if (name == QLatin1String("destination")) {
        inDestination = true;
        const auto typeIt = attributes.constFind(QStringLiteral("type"));
        // A missing and an unknown type both leave the kind unset, and the destination's end then
        // falls back to Filepath.
        currentDestKind = typeIt == attributes.constEnd() ? std::nullopt : OrvoCanvasDestination::fromString(*typeIt);
        // Cleared at each start so that a destination without, say, a `queue` does not inherit the
        // previous one's.
        currentDestQueue.reset();
        currentDestModel.reset();
        currentDestPaper.reset();
        currentDestGravity.reset();
        currentDestCopies.reset();
        currentDestFilepath.reset();
        currentDestExtras.clear();
        return true;
    }
    return false;
}

void OrvoCanvasRules::destinationElementEnded(const QString &name, const QString &text)
{
    if (name == QLatin1String("queue")) {
        currentDestQueue = text;
    } else if (name == QLatin1String("model")) {
        currentDestModel = text;
    } else if (name == QLatin1String("papersize")) {
        currentDestPaper = text;
    } else if (name == QLatin1String("gravity")) {
        currentDestGravity = text;
    } else if (name == QLatin1String("copies")) {
        currentDestCopies = OrvoXmlValues::integer(text);
    } else if (name == QLatin1String("filepath")) {
        // An open template claims the path even when a destination is open too.
        if (inTemplate)
            currentTemplateFilepath = text;
        else
            currentDestFilepath = text;
    } else if (name == QLatin1String("destination")) {
        OrvoCanvasDestination destination;
        // The id is made here, not read from the file, so parsing the same document twice gives
        // different ids.
        destination.id = QUuid::createUuid();
        destination.kind = currentDestKind.value_or(OrvoCanvasDestination::Kind::Filepath);
        destination.queue = currentDestQueue;
        destination.model = currentDestModel;
        destination.papersize = currentDestPaper;
        destination.gravity = currentDestGravity;
        destination.copies = currentDestCopies;
        destination.filepath = currentDestFilepath;
        destination.extras = currentDestExtras;
        destinations.append(destination);
        // From here on, element ends go to the canvas-level rules again.
        inDestination = false;
        currentDestKind.reset();
    } else if (!knownDestKeys().contains(name) && !text.isEmpty()) {
        currentDestExtras.append({name, text});
    }
    // Keeps a child's text out of its parent's: inside a destination, <a>x<b>y</b>z</a> ends a
    // with "z", not "yz".
    currentText.clear();
}

bool OrvoCanvasRules::sharedElementEnded(const QString &name, const QString &text)
{
    if (name == QLatin1String("filepath") && inTemplate) {
        currentTemplateFilepath = text;
    } else if (name == QLatin1String("template")) {
        finishTemplate();
        inTemplate = false;
    } else if (name == QLatin1String("whattoprint")) {
        whatToPrint = text;
    } else if (name == QLatin1String("photoEffect")) {
        photoEffect = text;
    } else {
        // Tells the reader that the name is still unhandled, so it can close `output` or record an
        // extra.
        return false;
    }
    return true;
}

void OrvoCanvasRules::recordCanvasExtra(const QString &name, const QString &text)
{
    if (!canvasHandledKeys().contains(name) && !text.isEmpty())
        canvasExtras.append({name, text});
}

// An id alone is enough to keep a template, with an empty path. A path without an id is kept under
// "(unnamed)", and a template with neither is dropped.
void OrvoCanvasRules::finishTemplate()
{
    QString role;
    if (!currentTemplateRole.isEmpty())
        role = currentTemplateRole;
    else if (currentTemplateFilepath.isEmpty())
        return;
    else
        role = QStringLiteral("(unnamed)");
    templates.append(OrvoCanvasTemplate{QUuid::createUuid(), role, currentTemplateFilepath});
}
