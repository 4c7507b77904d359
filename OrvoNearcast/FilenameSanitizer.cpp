#include "OrvoNearcast/FilenameSanitizer.h"

#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/TextBytes.h"

#include <QDir>
#include <QStringDecoder>
#include <QUuid>

#include <cerrno>
#include <sys/stat.h>

namespace FilenameSanitizer {

namespace {

constexpr int maxBytes = NearcastProtocol::maxFilenameBytes;

bool isControl(char16_t c)
{
    return c <= 0x1F || c == 0x7F;
}

bool isForbidden(char16_t c)
{
    switch (c) {
    case u'/': case u'\\': case u':': case u'*': case u'?': case u'"': case u'<': case u'>': case u'|': case 0:
        return true;
    default:
        return false;
    }
}

// Tab and the Unicode space separators; line breaks are not trimmed.
bool isTrimmedSpace(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

bool isDotName(const QString &name)
{
    return name.isEmpty() || name == QLatin1StringView(".") || name == QLatin1StringView("..");
}

// Stem and extension at the last dot that is not the first character.
std::pair<QString, QString> splitExtension(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return {name, QString()};
    return {name.left(dot), name.mid(dot)};
}

// stem + suffix + extension within the byte limit; the suffix always survives whole, so that
// candidates stay distinct from each other and from the taken name.
QString withSuffix(const QString &name, const QString &suffix)
{
    const auto [stem, extension] = splitExtension(name);
    const qsizetype budget = maxBytes - TextBytes::utf8Length(suffix);
    const qsizetype extensionBytes = TextBytes::utf8Length(extension);
    if (extensionBytes < budget) {
        const QString keptStem = TextBytes::cutToUTF8Bytes(stem, budget - extensionBytes);
        if (!keptStem.isEmpty() || stem.isEmpty())
            return keptStem + suffix + extension;
    }
    // An extension that leaves no room: keep the start of the whole name, then the suffix.
    return TextBytes::cutToUTF8Bytes(name, budget) + suffix;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

QString Failure::description() const
{
    return m_case == Case::unusable ? QStringLiteral("Unusable filename.")
                                    : QStringLiteral("The filename's percent-encoding is invalid.");
}

const char *Failure::what() const noexcept
{
    return m_case == Case::unusable ? "Unusable filename." : "The filename's percent-encoding is invalid.";
}

size_t qHash(const Failure &failure, size_t seed) noexcept
{
    return ::qHash(static_cast<int>(failure.failureCase()), seed);
}

QString sanitize(const QString &name)
{
    const qsizetype separator = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    const QString component = name.mid(separator + 1);
    if (isDotName(component))
        throw Failure(Failure::Case::unusable);

    QString cleaned;
    cleaned.reserve(component.size());
    for (QChar c : component) {
        if (isControl(c.unicode()))
            continue;
        cleaned.append(isForbidden(c.unicode()) ? QChar(u'_') : c);
    }
    if (cleaned.isEmpty())
        throw Failure(Failure::Case::unusable);

    qsizetype begin = 0;
    qsizetype end = cleaned.size();
    while (begin < end && isTrimmedSpace(cleaned[begin]))
        ++begin;
    while (end > begin && isTrimmedSpace(cleaned[end - 1]))
        --end;
    const QString trimmed = cleaned.mid(begin, end - begin);
    if (isDotName(trimmed))
        throw Failure(Failure::Case::unusable);

    // A single grapheme cluster longer than the limit cuts to nothing, and ".." followed by a
    // long dot-with-marks cluster cuts to ".."; neither may reach the file system.
    const QString result = truncate(trimmed, maxBytes);
    if (isDotName(result))
        throw Failure(Failure::Case::unusable);
    return result;
}

std::optional<QString> percentDecoded(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray bytes;
    bytes.reserve(utf8.size());
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        if (utf8[i] != '%') {
            bytes.append(utf8[i]);
            continue;
        }
        if (i + 2 >= utf8.size())
            return std::nullopt;
        const int high = hexValue(utf8[i + 1]);
        const int low = hexValue(utf8[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.append(char(high * 16 + low));
        i += 2;
    }
    // A leading BOM is kept as a character rather than silently dropped.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString decoded = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return decoded;
}

QString sanitizePercentEncoded(const QString &percentEncoded)
{
    const std::optional<QString> decoded = percentDecoded(percentEncoded);
    if (!decoded)
        throw Failure(Failure::Case::undecodable);
    return sanitize(*decoded);
}

QString truncate(const QString &name, int limit)
{
    if (TextBytes::utf8Length(name) <= limit)
        return name;
    const auto [stem, extension] = splitExtension(name);
    if (!extension.isEmpty()) {
        const qsizetype extensionBytes = TextBytes::utf8Length(extension);
        if (extensionBytes < limit) {
            const QString keptStem = TextBytes::cutToUTF8Bytes(stem, limit - extensionBytes);
            if (!keptStem.isEmpty())
                return keptStem + extension;
        }
    }
    return TextBytes::cutToUTF8Bytes(name, limit);
}

bool itemExists(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0)
        return true;
    return false; // ENOENT, and any error that cannot tell
}

QString numberedName(const QString &name, int n)
{
    return withSuffix(name, QStringLiteral("-%1").arg(n));
}

QString randomSuffixName(const QString &name)
{
    const QString hex = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper();
    return withSuffix(name, QLatin1Char('-') + hex);
}

QString uniqueName(const QString &name, const QString &folder, const ExistsCheck &exists)
{
    const QDir dir(folder);
    if (!exists(dir.filePath(name)))
        return name;
    for (int n = 2; n <= 10000; ++n) {
        const QString candidate = numberedName(name, n);
        if (!exists(dir.filePath(candidate)))
            return candidate;
    }
    // Random names are checked too; a taken one is drawn again a bounded number of times.
    QString candidate;
    for (int attempt = 0; attempt < 64; ++attempt) {
        candidate = randomSuffixName(name);
        if (!exists(dir.filePath(candidate)))
            break;
    }
    return candidate;
}

} // namespace FilenameSanitizer
