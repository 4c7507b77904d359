/*
 * Holds a photo's details and builds display rows from a property list of metadata.
 * rowsFromMetadataFile reads the file, takes the extra rows from its top level, then passes
 * text-only maps to compositeRowsFrom and colorRowsFrom. Those two look up fixed keys and keep no
 * state, so they can be used on any map of texts. A missing or unsuitable part leaves its list
 * empty without disturbing the others.
 */
#include "OrvoCore/UnifiedPhotoInfo.h"

#include "OrvoCore/PropertyListReader.h"

#include <utility>

// Inside the parentheses each name means the parameter, not the field it shares its name with.
// Code added to the body would also see the parameters, several of them already moved from.
UnifiedPhotoInfo::UnifiedPhotoInfo(QString title, std::optional<QString> subtitle,
                                   std::optional<Dimensions> dimensions, std::optional<qint64> fileSize,
                                   std::optional<QString> fileType, std::optional<QDateTime> capturedDate,
                                   std::optional<QDateTime> modifiedDate, std::optional<double> duration,
                                   bool isRaw, Rows extraRows, Rows compositeRows, Rows colorRows)
    : title(std::move(title)), subtitle(std::move(subtitle)), dimensions(dimensions), fileSize(fileSize),
      fileType(std::move(fileType)), capturedDate(std::move(capturedDate)),
      modifiedDate(std::move(modifiedDate)), duration(duration), isRaw(isRaw),
      extraRows(std::move(extraRows)), compositeRows(std::move(compositeRows)),
      colorRows(std::move(colorRows))
{
}

namespace {

// Compares the stored type rather than asking whether it converts: a QVariant holding a number or
// a flag would convert to text too, but does not count as text here.
bool isText(const QVariant &value)
{
    return value.typeId() == QMetaType::QString;
}

bool isDictionary(const QVariant &value)
{
    return value.typeId() == QMetaType::QVariantMap;
}

QMap<QString, QString> textEntries(const QVariantMap &dictionary)
{
    QMap<QString, QString> texts;
    for (auto it = dictionary.cbegin(); it != dictionary.cend(); ++it) {
        if (isText(it.value()))
            texts.insert(it.key(), it.value().toString());
    }
    return texts;
}

} // namespace

UnifiedPhotoInfo::MetadataRows UnifiedPhotoInfo::rowsFromMetadataFile(const QUrl &url)
{
    MetadataRows result;
    if (!url.isLocalFile())
        return result;
    const auto root = PropertyListReader::readFile(url.toLocalFile());
    if (!root || !isDictionary(*root))
        return result;
    const QVariantMap dictionary = root->toMap();

    // A missing key, a value of another kind and an empty text are treated alike: no row.
    const auto nonEmptyText = [&](const QString &key) -> std::optional<QString> {
        const auto it = dictionary.constFind(key);
        if (it == dictionary.cend() || !isText(*it))
            return std::nullopt;
        QString text = it->toString();
        if (text.isEmpty())
            return std::nullopt;
        return text;
    };
    const QString comma = QStringLiteral(",");
    // A comma only switches the label to the plural; the list is not split. A code of "A1,B2"
    // gives the single row "Codes" with "A1,B2".
    if (auto email = nonEmptyText(QStringLiteral("email")))
        result.extraRows.append({email->contains(comma) ? QStringLiteral("Emails") : QStringLiteral("Email"), *email});
    if (auto code = nonEmptyText(QStringLiteral("code")))
        result.extraRows.append({code->contains(comma) ? QStringLiteral("Codes") : QStringLiteral("Code"), *code});
    if (auto account = nonEmptyText(QStringLiteral("account")))
        result.extraRows.append({QStringLiteral("Account"), *account});
    if (auto location = nonEmptyText(QStringLiteral("locationid")))
        result.extraRows.append({QStringLiteral("Location"), *location});

    // Two layouts are read: template entries nested under this key, or lying directly at the top
    // level. If the key holds something other than a dictionary, the top level is used as well.
    // Colour rows come only from the nested layout.
    const auto composite = dictionary.constFind(QStringLiteral("compositeMetaData"));
    if (composite != dictionary.cend() && isDictionary(*composite)) {
        const QVariantMap inner = composite->toMap();
        result.compositeRows = compositeRowsFrom(textEntries(inner));
        const auto settings = inner.constFind(QStringLiteral("colorSettings"));
        if (settings != inner.cend() && isDictionary(*settings)) {
            const QVariantMap colours = settings->toMap();
            const QMap<QString, QString> texts = textEntries(colours);
            // Colour settings count as a whole: textEntries drops values that are not text, so the
            // sizes differ if there was even one. Eight settings with one stored as a real leave
            // seven texts, and no colour rows are made.
            if (texts.size() == colours.size())
                result.colorRows = colorRowsFrom(texts);
        }
    } else {
        result.compositeRows = compositeRowsFrom(textEntries(dictionary));
    }
    return result;
}

UnifiedPhotoInfo::Rows UnifiedPhotoInfo::compositeRowsFrom(const QMap<QString, QString> &from)
{
    const auto subfolder = from.constFind(QStringLiteral("template_subfolder"));
    // The subfolder decides whether there are composite rows at all: without it, a title or
    // adjustments are ignored.
    if (subfolder == from.cend() || subfolder->isEmpty())
        return {};
    Rows rows;
    const auto title = from.constFind(QStringLiteral("template_title"));
    // The subfolder stands in only for a missing title; a title that is present but empty is shown
    // empty.
    rows.append({QStringLiteral("Template"), title != from.cend() ? *title : *subfolder});
    // The table sets the order of the rows, which the map, sorted by key, would not give.
    static const std::pair<const char *, const char *> adjustments[] = {
        {"adjustment_scale", "Scale"},
        {"adjustment_offsetX", "Offset X"},
        {"adjustment_offsetY", "Offset Y"},
    };
    for (const auto &[key, label] : adjustments) {
        const auto it = from.constFind(QLatin1String(key));
        if (it != from.cend())
            rows.append({QLatin1String(label), *it});
    }
    return rows;
}

UnifiedPhotoInfo::Rows UnifiedPhotoInfo::colorRowsFrom(const QMap<QString, QString> &from)
{
    static const std::pair<const char *, const char *> table[] = {
        {"autoEnhance", "Auto Enhance"}, {"subjectOnly", "Subject Only"}, {"brightness", "Brightness"},
        {"contrast", "Contrast"},        {"saturation", "Saturation"},    {"warmth", "Warmth"},
        {"shadows", "Shadows"},          {"highlights", "Highlights"},
    };
    Rows rows;
    // Rows follow the table's order, and keys outside it are ignored. A missing setting has no
    // row, while an empty text still gets one.
    for (const auto &[key, label] : table) {
        const auto it = from.constFind(QLatin1String(key));
        if (it != from.cend())
            rows.append({QLatin1String(label), *it});
    }
    return rows;
}
