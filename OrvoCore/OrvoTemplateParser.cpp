/*
 * Turns template XML into an OrvoTemplate through start, text and end callbacks. parse reads the
 * bytes, attaches the callbacks and runs the events; attributes are taken when an element opens
 * and its text when it closes. Both gather in the current and pending members until a closing
 * "layer" lets finishLayer build one concrete layer from them. Bad values inside the XML fall back
 * to defaults, whereas an unreadable file or a failed run throws OrvoParseError. The free
 * functions above the reader convert sizes, rectangles and colours, and loadTemplate turns the
 * parse error into an absent result.
 */
#include "OrvoCore/OrvoTemplateParser.h"

#include "OrvoCore/OrvoInputFile.h"
#include "OrvoCore/OrvoXmlEvents.h"
#include "OrvoCore/OrvoXmlValues.h"

#include <QFileInfo>
#include <QTextBoundaryFinder>

// --- errors -----------------------------------------------------------------------------------

// --- value forms ------------------------------------------------------------------------------

namespace {

// Spaces and braces dropped, split at commas, empty pieces dropped; each piece a number.
std::optional<QList<double>> numberList(const QString &text, qsizetype count)
{
    // Removing the braces flattens any nesting, so "{{10, 20}, {300, 40}}" becomes "10,20,300,40".
    // How the braces were grouped is therefore not checked, only the number of pieces.
    QString bare = text;
    bare.remove(QLatin1Char(' ')).remove(QLatin1Char('{')).remove(QLatin1Char('}'));
    // Empty pieces do not count: "{5,,7}" still yields two numbers and passes as a size.
    const QStringList pieces = bare.split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (pieces.size() != count)
        return std::nullopt;
    QList<double> numbers;
    for (const QString &piece : pieces) {
        const std::optional<double> value = OrvoXmlValues::number(piece);
        if (!value)
            return std::nullopt;
        numbers.append(*value);
    }
    return numbers;
}

// An optional sign and one or more hexadecimal digits, as a signed integer.
std::optional<int> hexPair(const QString &text)
{
    // Reads digits from the left, multiplying by 16 each time: "1F" gives 1 * 16 + 15 = 31. Text
    // that is empty or holds just a sign has no digits and is rejected after the sign has been
    // passed.
    qsizetype i = 0;
    int sign = 1;
    if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-'))) {
        sign = text.at(i) == QLatin1Char('-') ? -1 : 1;
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    int value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return std::nullopt;
        // Tested before the multiplication so that the int cannot overflow: the largest value let
        // through, 0xFFFFFF, grows to at most 0xFFFFFFF with one more digit.
        if (value > 0xFFFFFF)
            return std::nullopt;
        value = value * 16 + digit;
    }
    return sign * value;
}

// Used on the two ends of the text only. A "#" or blank between digits stays in place and later
// makes hexPair fail.
bool isColorTrimCharacter(QChar c)
{
    return c == QLatin1Char('#') || c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')
        || c == QLatin1Char('\r');
}

} // namespace

std::optional<QSizeF> parseSize(const QString &text)
{
    const std::optional<QList<double>> numbers = numberList(text, 2);
    if (!numbers)
        return std::nullopt;
    return QSizeF(numbers->at(0), numbers->at(1));
}

// The four numbers are taken as x, y, width and height, the order of the QRectF constructor.
std::optional<QRectF> parseRect(const QString &text)
{
    const std::optional<QList<double>> numbers = numberList(text, 4);
    if (!numbers)
        return std::nullopt;
    return QRectF(numbers->at(0), numbers->at(1), numbers->at(2), numbers->at(3));
}

std::optional<OrvoColor> colorFromHex(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isColorTrimCharacter(text.at(start)))
        ++start;
    while (end > start && isColorTrimCharacter(text.at(end - 1)))
        --end;
    const QString hex = text.mid(start, end - start);

    // Count what a reader sees as characters, so a combining mark does not pass as a digit.
    QStringList characters;
    // The finder starts at position 0 and toNextBoundary returns -1 after the end, so each piece
    // runs from the previous boundary to the current one. Empty text gives no pieces and fails the
    // count below.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, hex);
    qsizetype previous = 0;
    while (finder.toNextBoundary() != -1) {
        characters.append(hex.mid(previous, finder.position() - previous));
        previous = finder.position();
    }
    // Only six or eight characters pass, which also guarantees that the pair loop can read i + 1.
    // A three-digit short form is rejected.
    if (characters.size() != 6 && characters.size() != 8)
        return std::nullopt;

    QList<double> components;
    for (qsizetype i = 0; i < characters.size(); i += 2) {
        const std::optional<int> value = hexPair(characters.at(i) + characters.at(i + 1));
        if (!value)
            return std::nullopt;
        // Scales a byte to the unit range: "#FF8000" gives 255, 128 and 0, hence 1.0, about 0.502
        // and 0.0.
        components.append(*value / 255.0);
    }
    // Six digits carry no alpha, so the colour is made fully opaque. OrvoColor gets four
    // components either way.
    if (components.size() == 3)
        components.append(1.0);
    return OrvoColor(OrvoColor::Space::SRGB, components);
}

std::optional<OrvoTemplate> loadTemplate(const QString &atPath)
{
    if (atPath.isEmpty() || !QFileInfo::exists(atPath))
        return std::nullopt;
    try {
        // A new parser for each call matters, because layers and size are never cleared by parse.
        // Only OrvoParseError is caught here; another exception type would reach the caller.
        OrvoTemplateParser parser;
        return parser.parse(QUrl::fromLocalFile(atPath));
    } catch (const OrvoTemplateParser::OrvoParseError &) {
        return std::nullopt;
    }
}

// --- the reader -------------------------------------------------------------------------------

OrvoTemplate OrvoTemplateParser::parse(const QUrl &contentsOf)
{
    if (!contentsOf.isLocalFile())
        throw OrvoParseError::cannotOpen();
    const OrvoInputFile file = OrvoInputFile::read(contentsOf.toLocalFile());
    // Checked before the general failure test so that a file over the limit is reported with the
    // reader's own reason instead of the plain cannot-open error.
    if (file.failure() == OrvoInputFile::Failure::TooLarge)
        throw OrvoParseError::parserFailed(file.reason());
    if (!file.ok())
        throw OrvoParseError::cannotOpen();
    OrvoXmlEvents events;
    // The callbacks must be in place before run, which delivers the content through them. They
    // capture this parser, and events is local to this call, so they do not outlive it.
    attach(events);
    // An error discards the layers gathered so far from the caller's view: the throw comes before
    // result, so no partial template is returned.
    if (const std::optional<QString> error = events.run(file.bytes()))
        throw OrvoParseError::parserFailed(*error);
    return result();
}

void OrvoTemplateParser::attach(OrvoXmlEvents &events)
{
    events.elementStarted = [this](const QString &name, const OrvoXmlEvents::Attributes &attributes) {
        elementStarted(name, attributes);
    };
    // Text is appended, not assigned, so an element's content may arrive in several pieces and
    // still be whole when the element ends.
    events.charactersFound = [this](const QString &text) { currentText += text; };
    events.elementEnded = [this](const QString &name) { elementEnded(name); };
}

void OrvoTemplateParser::elementStarted(const QString &name, const QHash<QString, QString> &attributes)
{
    // Starting any element drops the text gathered before it, such as the indentation between
    // siblings. An element with children therefore sees only what followed the last start tag,
    // which suits "layer", whose own text is not used.
    currentText.clear();
    // Keeps a missing attribute apart from one that is present but empty. The callers below choose
    // the default for each case.
    const auto attribute = [&attributes](const char *key) -> std::optional<QString> {
        const auto it = attributes.constFind(QLatin1String(key));
        if (it == attributes.constEnd())
            return std::nullopt;
        return *it;
    };

    if (name == QLatin1String("layout")) {
        if (const std::optional<QString> text = attribute("size")) {
            // A malformed size leaves the member as it was, which is 0 by 0 unless an earlier
            // "layout" set it.
            if (const std::optional<QSizeF> parsed = parseSize(*text))
                size = *parsed;
        }
    } else if (name == QLatin1String("layer")) {
        // Stored as an optional because a layer without a type is dropped by finishLayer.
        // Unreadable frames become an empty rectangle and unreadable z-indexes become 0, but the
        // layer itself is kept.
        currentLayerType = attribute("type");
        const std::optional<QString> frameText = attribute("frame");
        const std::optional<QRectF> frame = frameText ? parseRect(*frameText) : std::nullopt;
        currentLayerFrame = frame.value_or(QRectF());
        const std::optional<QString> zindexText = attribute("zindex");
        currentLayerZindex = zindexText ? OrvoXmlValues::integer(*zindexText).value_or(0) : 0;

        // Each layer starts from defaults, or values of the previous one would leak into it. A new
        // per-layer member needs a reset here too. The pending members need none, since opening a
        // shadow, border or background assigns every pending value that its closing tag uses.
        currentFilepath.reset();
        currentKey.reset();
        currentString.reset();
        currentFontName.reset();
        // Zero stands for "no size given"; finishLayer replaces it with 16.
        currentFontSize = 0;
        currentColor.reset();
        currentGravity = OrvoGravity::Fill;
        currentHasMovableFrame = false;
        currentHasReplaceableContent = false;
        currentTextAlignment.reset();
        currentHideExtension = false;
        currentHideImageNumber = false;
        currentPrefixString.reset();
        currentExcludeFromPrintToFile = false;
        currentExcludeFromPrintToPrinter = false;
        currentRotation = 0;
        currentAutorotate = false;
        currentTextOpacity = 1;
        currentShadow.reset();
        currentBorder.reset();
        currentBackground.reset();
    } else if (name == QLatin1String("font")) {
        // The size is an attribute and is taken now, while the font name is the element's text and
        // is stored in elementEnded.
        if (const std::optional<QString> text = attribute("size")) {
            if (const std::optional<double> value = OrvoXmlValues::number(*text))
                currentFontSize = *value;
        }
    } else if (name == QLatin1String("shadow")) {
        // The flag that completes a shadow is the element's text, known only at the closing tag.
        // The attributes wait in the pending members until then; border and background work the
        // same way.
        const std::optional<QString> blur = attribute("blur");
        pendingShadowBlur = blur ? OrvoXmlValues::number(*blur).value_or(0) : 0;
        const std::optional<QString> color = attribute("color");
        pendingShadowColor = color ? colorFromHex(*color) : std::nullopt;
        const std::optional<QString> offset = attribute("offset");
        pendingShadowOffset = (offset ? parseSize(*offset) : std::nullopt).value_or(QSizeF(0, 0));
    } else if (name == QLatin1String("border")) {
        pendingBorderClipsContent = OrvoXmlValues::flag(attribute("clipsContent").value_or(QStringLiteral("no")));
        const std::optional<QString> color = attribute("color");
        pendingBorderColor = color ? colorFromHex(*color) : std::nullopt;
        const std::optional<QString> width = attribute("width");
        pendingBorderWidth = width ? OrvoXmlValues::number(*width).value_or(0) : 0;
    } else if (name == QLatin1String("background")) {
        const std::optional<QString> color = attribute("color");
        pendingBackgroundColor = color ? colorFromHex(*color) : std::nullopt;
    }
}

void OrvoTemplateParser::elementEnded(const QString &name)
{
    // Blanks and line breaks around the value are dropped, so a value may stand on its own line in
    // the XML.
    const QString text = currentText.trimmed();

    if (name == QLatin1String("layer")) {
        finishLayer();
    } else if (name == QLatin1String("filepath")) {
        currentFilepath = text;
    } else if (name == QLatin1String("key")) {
        currentKey = text;
    } else if (name == QLatin1String("string")) {
        currentString = text;
    } else if (name == QLatin1String("font")) {
        currentFontName = text;
    } else if (name == QLatin1String("color")) {
        // An unreadable colour leaves this absent, and finishLayer then uses black, just as if the
        // element were missing.
        currentColor = colorFromHex(text);
    } else if (name == QLatin1String("gravity")) {
        currentGravity = orvoGravityFromXmlValue(text);
    } else if (name == QLatin1String("hasMovableFrame")) {
        currentHasMovableFrame = OrvoXmlValues::flag(text);
    } else if (name == QLatin1String("hasReplaceableContent")) {
        currentHasReplaceableContent = OrvoXmlValues::flag(text);
    } else if (name == QLatin1String("textAlignment")) {
        currentTextAlignment = text;
    } else if (name == QLatin1String("hideExtension")) {
        currentHideExtension = OrvoXmlValues::flag(text);
    } else if (name == QLatin1String("hideImageNumber")) {
        currentHideImageNumber = OrvoXmlValues::flag(text);
    } else if (name == QLatin1String("prefixString")) {
        currentPrefixString = text;
    } else if (name == QLatin1String("excludeFromPrintToFile")) {
        currentExcludeFromPrintToFile = OrvoXmlValues::flag(text);
    } else if (name == QLatin1String("excludeFromPrintToPrinter")) {
        currentExcludeFromPrintToPrinter = OrvoXmlValues::flag(text);
    } else if (name == QLatin1String("rotation")) {
        // The fallback must match the reset in elementStarted: 0 for rotation, but 1 for
        // textOpacity, where 0 would hide the text.
        currentRotation = OrvoXmlValues::number(text).value_or(0);
    } else if (name == QLatin1String("autorotate")) {
        currentAutorotate = OrvoXmlValues::flag(text);
    } else if (name == QLatin1String("textOpacity")) {
        currentTextOpacity = OrvoXmlValues::number(text).value_or(1);
    } else if (name == QLatin1String("shadow")) {
        // The value is set even when the flag reads false, so a layer can tell a shadow that is
        // switched off from one that was never mentioned. A missing or unreadable colour becomes
        // black here and for borders, but white for backgrounds.
        currentShadow = OrvoShadowAttrs(OrvoXmlValues::flag(text), pendingShadowBlur,
                                        pendingShadowColor.value_or(OrvoColor::black()), pendingShadowOffset);
    } else if (name == QLatin1String("border")) {
        currentBorder = OrvoBorderAttrs(OrvoXmlValues::flag(text), pendingBorderClipsContent,
                                        pendingBorderColor.value_or(OrvoColor::black()), pendingBorderWidth);
    } else if (name == QLatin1String("background")) {
        currentBackground = OrvoBackgroundAttrs(OrvoXmlValues::flag(text),
                                                pendingBackgroundColor.value_or(OrvoColor::white()));
    }
}

// Runs when "layer" closes, after its child elements have filled the current members. Layers are
// appended in closing order and not sorted by z-index.
void OrvoTemplateParser::finishLayer()
{
    if (!currentLayerType)
        return;
    const QString &type = *currentLayerType;
    // A missing, zero or negative size becomes 16, so text layers always get a positive one.
    const double fontSize = currentFontSize > 0 ? currentFontSize : 16;
    const QString fontName = currentFontName.value_or(QStringLiteral("Helvetica"));
    const OrvoColor color = currentColor.value_or(OrvoColor::black());
    const QString alignment = currentTextAlignment.value_or(QStringLiteral("left"));

    // Type names are compared exactly, including case. A name that matches no branch falls through
    // and appends nothing.
    if (type == QLatin1String("graphic")) {
        OrvoGraphicLayer layer;
        layer.frame = currentLayerFrame;
        layer.zindex = currentLayerZindex;
        layer.filepath = currentFilepath.value_or(QString());
        layer.gravity = currentGravity;
        layer.hasMovableFrame = currentHasMovableFrame;
        layer.hasReplaceableContent = currentHasReplaceableContent;
        layers.append(std::move(layer));
    } else if (type == QLatin1String("image")) {
        // An image takes just its frame, z-index, key and path. Other elements found inside it
        // were parsed but are dropped here.
        OrvoImageLayer layer;
        layer.frame = currentLayerFrame;
        layer.zindex = currentLayerZindex;
        layer.key = currentKey.value_or(QString());
        layer.filepath = currentFilepath.value_or(QString());
        layers.append(std::move(layer));
    } else if (type == QLatin1String("textbox")) {
        OrvoTextboxLayer layer;
        layer.frame = currentLayerFrame;
        layer.zindex = currentLayerZindex;
        // The same "string" element serves two layer types: literal text here, but the
        // stringFormat of a stamp further down.
        layer.string = currentString.value_or(QString());
        layer.fontName = fontName;
        layer.fontSize = fontSize;
        layer.color = color;
        layer.textAlignment = alignment;
        layer.textOpacity = currentTextOpacity;
        layer.rotation = currentRotation;
        layer.autorotate = currentAutorotate;
        layer.excludeFromPrintToFile = currentExcludeFromPrintToFile;
        layer.excludeFromPrintToPrinter = currentExcludeFromPrintToPrinter;
        layer.hasMovableFrame = currentHasMovableFrame;
        layer.hasReplaceableContent = currentHasReplaceableContent;
        layer.shadow = currentShadow;
        layer.border = currentBorder;
        layer.background = currentBackground;
        layers.append(std::move(layer));
    } else if (type == QLatin1String("node")) {
        OrvoNodeLayer layer;
        layer.frame = currentLayerFrame;
        layer.zindex = currentLayerZindex;
        layer.filepath = currentFilepath.value_or(QString());
        layer.key = currentKey.value_or(QString());
        layers.append(std::move(layer));
    } else if (type == QLatin1String("stamp")) {
        // A stamp has no members for the movable-frame and replaceable-content flags, so those are
        // ignored. The prefix and the two hide flags, in turn, reach no other layer type.
        OrvoStampLayer layer;
        layer.frame = currentLayerFrame;
        layer.zindex = currentLayerZindex;
        layer.key = currentKey.value_or(QString());
        layer.stringFormat = currentString.value_or(QString());
        layer.prefixString = currentPrefixString.value_or(QString());
        layer.hideExtension = currentHideExtension;
        layer.hideImageNumber = currentHideImageNumber;
        layer.fontName = fontName;
        layer.fontSize = fontSize;
        layer.color = color;
        layer.textAlignment = alignment;
        layer.textOpacity = currentTextOpacity;
        layer.rotation = currentRotation;
        layer.autorotate = currentAutorotate;
        layer.excludeFromPrintToFile = currentExcludeFromPrintToFile;
        layer.excludeFromPrintToPrinter = currentExcludeFromPrintToPrinter;
        layer.shadow = currentShadow;
        layer.border = currentBorder;
        layer.background = currentBackground;
        layers.append(std::move(layer));
    }
}
