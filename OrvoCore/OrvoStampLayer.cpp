/*
 * Works out the text a stamp prints. The layer's key, compared without case, picks a value from
 * the print context; dates and times are formatted in the system locale, and file names can lose
 * their number or extension or be split into parts. The prefix is added last, and only when there
 * is a value, so a stamp without one gives no text at all.
 */
#include "OrvoCore/OrvoStampLayer.h"

#include "OrvoCore/OrvoPathText.h"

#include <QLocale>
#include <QRegularExpression>

namespace {

const QString shortDatePattern = QStringLiteral("MM-dd-yyyy");
const QString abrevDatePattern = QStringLiteral("EEE, MMM d, yyyy");
const QString longDatePattern = QStringLiteral("EEEE, MMMM d, yyyy");
const QString timePattern = QStringLiteral("h:mm:ss aa");

// Qt's spelling of the few TR 35 patterns a stamp uses. "Ap" is the locale's own AM/PM text;
// "h" next to it counts hours 1 to 12.
QString qtPattern(const QString &tr35)
{
    if (tr35 == abrevDatePattern)
        return QStringLiteral("ddd, MMM d, yyyy");
    if (tr35 == longDatePattern)
        return QStringLiteral("dddd, MMMM d, yyyy");
    if (tr35 == timePattern)
        return QStringLiteral("h:mm:ss Ap");
    // The short date is spelt the same for Qt and passes unchanged; a new pattern whose letters
    // differ needs its own case above.
    return tr35;
}

// A formatter of its own for every call: the user's locale and time zone as they are now.
QString formatted(const QDateTime &moment, const QString &tr35)
{
    // The moment may be in UTC, as in the shared empty context, so it is converted before
    // formatting.
    return QLocale::system().toString(moment.toLocalTime(), qtPattern(tr35));
}

std::optional<QString> fileNameValue(const OrvoStampLayer &layer, const QString &name)
{
    const QString extension = OrvoPathText::pathExtension(name);
    const QString base = OrvoPathText::deletingPathExtension(name);
    if (layer.hideImageNumber) {
        // Matches only a final underscore and digits: "Smith_2024_0042.jpg" becomes
        // "Smith_2024.jpg", or "Smith_2024" when the extension is hidden too.
        static const QRegularExpression imageNumber(QStringLiteral("_[0-9]+$"));
        const QRegularExpressionMatch match = imageNumber.match(base);
        if (match.hasMatch()) {
            const QString stem = base.left(match.capturedStart());
            if (layer.hideExtension)
                return stem;
            return extension.isEmpty() ? stem : stem + QLatin1Char('.') + extension;
        }
    }
    // Also reached when the number should be hidden but the name has none.
    return layer.hideExtension ? base : name;
}

std::optional<QString> customPart(const QString &lowerKey, const std::optional<QString> &name)
{
    if (!name)
        return std::nullopt;
    // Empty pieces count, so in "Smith__3.jpg" part b is the empty text and part c is "3".
    const QStringList pieces = OrvoPathText::deletingPathExtension(*name).split(QLatin1Char('_'));
    QString letter = lowerKey;
    // Expects the key already lowered. A key without the underscore keeps its prefix and fails the
    // length test below.
    letter.remove(QStringLiteral("customfilenamepart_"));
    static const QString letters = QStringLiteral("abcde");
    if (letter.size() != 1 || !letters.contains(letter.at(0)))
        return std::nullopt;
    // The letter's place is the piece's index: for "Smith_Anna_3.jpg", b is 1 and gives "Anna",
    // while e is 4, past the three pieces, and gives nothing.
    const qsizetype index = letters.indexOf(letter.at(0));
    if (index >= pieces.size())
        return std::nullopt;
    return pieces.at(index);
}

} // namespace

std::optional<QString> OrvoStampLayer::dateFormat(const QString &style)
{
    // Style names are compared with case, unlike the stamp's key.
    if (style == QLatin1String("shortDate"))
        return shortDatePattern;
    if (style == QLatin1String("abrevDate"))
        return abrevDatePattern;
    if (style == QLatin1String("longDate"))
        return longDatePattern;
    return std::nullopt;
}

QString OrvoStampLayer::timeFormat()
{
    return timePattern;
}

std::optional<QString> OrvoStampLayer::renderedText(const OrvoStampContext &context) const
{
    const QString lowerKey = key.toLower();
    std::optional<QString> value;
    if (lowerKey == QLatin1String("filename")) {
        if (context.filename)
            value = fileNameValue(*this, *context.filename);
    } else if (lowerKey == QLatin1String("date")) {
        // A format that names no known style is printed as it stands, so a date stamp can carry
        // fixed text.
        if (const std::optional<QString> pattern = dateFormat(stringFormat))
            value = formatted(context.now, *pattern);
        else
            value = stringFormat;
    } else if (lowerKey == QLatin1String("time")) {
        value = formatted(context.now, timePattern);
    } else if (lowerKey == QLatin1String("groupcode")) {
        value = context.groupCode;
    } else if (lowerKey == QLatin1String("packagename") || lowerKey.startsWith(QLatin1String("package"))) {
        value = context.packageName;
    } else if (lowerKey.startsWith(QLatin1String("template"))) {
        value = context.templateName;
    } else if (lowerKey.startsWith(QLatin1String("customfilenamepart"))) {
        value = customPart(lowerKey, context.filename);
    }
    // An absent value drops the prefix too, but a present, empty one still prints the prefix
    // alone.
    if (!value)
        return std::nullopt;
    return prefixString + *value;
}
