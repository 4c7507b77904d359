/*
 * Edits an XML layout template as plain text, so that whatever lies outside an edited spot goes
 * back as it was read. A whole-file operation checks the values it is given, reads the source into
 * one string, splices new text into it and writes the result through a temporary file. Layers are
 * addressed by their zero-based position in the lists OrvoLayerScanner returns. Those lists hold
 * offsets into the string, which go stale once it changes, so each editing pass scans again.
 * Failures are thrown as SerializerError before the destination has been replaced.
 */
#include "OrvoCore/OrvoTemplateSerializer.h"

#include "OrvoCore/OrvoInputFile.h"
#include "OrvoCore/OrvoLayerScanner.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringEncoder>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace OrvoTemplateSerializer {

// --- errors -----------------------------------------------------------------------------------

SerializerError SerializerError::cannotReadSource(QString path, std::optional<QString> underlying)
{
    SerializerError error(Kind::CannotReadSource);
    error.m_path = std::move(path);
    error.m_underlying = std::move(underlying);
    error.finish();
    return error;
}

// Takes a count and an index, not two counts: with 3 layers found, indexes 0 to 2 are valid and
// index 3 is already a mismatch.
SerializerError SerializerError::layerCountMismatch(qint64 found, qint64 requestedMaxIndex)
{
    SerializerError error(Kind::LayerCountMismatch);
    error.m_found = found;
    error.m_requestedMaxIndex = requestedMaxIndex;
    error.finish();
    return error;
}

SerializerError SerializerError::writeFailed(QString path, QString underlying)
{
    SerializerError error(Kind::WriteFailed);
    error.m_path = std::move(path);
    error.m_underlying = std::move(underlying);
    error.finish();
    return error;
}

SerializerError SerializerError::regexInitFailed()
{
    SerializerError error(Kind::RegexInitFailed);
    error.finish();
    return error;
}

SerializerError SerializerError::invalidValue(QString field, QString detail)
{
    SerializerError error(Kind::InvalidValue);
    error.m_field = std::move(field);
    error.m_underlying = std::move(detail);
    error.finish();
    return error;
}

// Builds the message once, as UTF-8 bytes that what() can point into. Each factory must call it
// after filling in its fields, because description() reads them.
void SerializerError::finish()
{
    m_what = description().toUtf8();
}

// RegexInitFailed leaves the switch and shares the return at the end, so the function yields text
// for that kind without a default label.
QString SerializerError::description() const
{
    switch (m_kind) {
    case Kind::CannotReadSource:
        return QStringLiteral("Could not read source XML at ") + m_path
            + (m_underlying ? QStringLiteral(": ") + *m_underlying : QString());
    case Kind::LayerCountMismatch:
        return QStringLiteral("XML has %1 <layer> elements but edit references index %2")
            .arg(m_found)
            .arg(m_requestedMaxIndex);
    case Kind::WriteFailed:
        return QStringLiteral("Failed to write ") + m_path + QStringLiteral(": ") + m_underlying.value_or(QString());
    case Kind::RegexInitFailed:
        break;
    case Kind::InvalidValue:
        return QStringLiteral("Cannot write ") + m_field + QStringLiteral(": ") + m_underlying.value_or(QString());
    }
    return QStringLiteral("Internal: frame-attribute regex failed to compile");
}

// The pointer leads into m_what, so it is valid only while this error object lives. Nothing is
// formatted here, which keeps the function fit for noexcept.
const char *SerializerError::what() const noexcept
{
    return m_what.constData();
}

// An empty optional means that the element is left alone. An optional holding an empty string is a
// real edit that empties the element's text.
TextboxEdits::TextboxEdits(std::optional<QString> string, std::optional<QString> fontName,
                           std::optional<double> fontSize, std::optional<OrvoColor> color,
                           std::optional<QString> textAlignment, std::optional<double> rotation,
                           std::optional<OrvoShadowAttrs> shadow, std::optional<OrvoBorderAttrs> border,
                           std::optional<OrvoBackgroundAttrs> background)
    : string(std::move(string)), fontName(std::move(fontName)), fontSize(fontSize), color(std::move(color)),
      textAlignment(std::move(textAlignment)), rotation(rotation), shadow(std::move(shadow)),
      border(std::move(border)), background(std::move(background))
{
}

// Follows the same rule as TextboxEdits: only the optionals that are set are applied. The value of
// stringFormat ends up in the element named "string".
StampEdits::StampEdits(std::optional<QString> key, std::optional<QString> stringFormat,
                       std::optional<QString> prefixString, std::optional<bool> hideExtension,
                       std::optional<bool> hideImageNumber, std::optional<QString> fontName,
                       std::optional<double> fontSize, std::optional<OrvoColor> color,
                       std::optional<QString> textAlignment, std::optional<double> rotation,
                       std::optional<OrvoShadowAttrs> shadow, std::optional<OrvoBorderAttrs> border,
                       std::optional<OrvoBackgroundAttrs> background)
    : key(std::move(key)), stringFormat(std::move(stringFormat)), prefixString(std::move(prefixString)),
      hideExtension(hideExtension), hideImageNumber(hideImageNumber), fontName(std::move(fontName)),
      fontSize(fontSize), color(std::move(color)), textAlignment(std::move(textAlignment)), rotation(rotation),
      shadow(std::move(shadow)), border(std::move(border)), background(std::move(background))
{
}

namespace {

// Templates are small; a source beyond this is refused rather than read whole into memory.
constexpr qint64 maximumSourceBytes = 32 * 1024 * 1024;

// "\b" and "\w" by Unicode properties, as the editor's patterns were written for; "(*ANY)"
// lets "(?m)^" start a line after any line terminator.
QRegularExpression pattern(const QString &text)
{
    // Compiled once per thread: an edit of every layer applies the same few patterns to each.
    thread_local QHash<QString, QRegularExpression> compiled;
    // An invalid pattern is cached like a valid one, so callers test isValid() on what they get
    // back.
    auto it = compiled.constFind(text);
    if (it == compiled.constEnd()) {
        if (compiled.size() >= 64) // element names come from callers; keep the cache small
            compiled.clear();
        it = compiled.insert(text, QRegularExpression(text, QRegularExpression::UseUnicodePropertiesOption));
    }
    // Returned by value. The copy shares its compiled data and stays usable when a later call
    // clears the cache.
    return *it;
}

// For a URL that is not local this gives the whole URL, which serves error messages; callers must
// test isLocalFile() before opening the result.
QString localPath(const QUrl &url)
{
    return url.isLocalFile() ? url.toLocalFile() : url.toString();
}

// Returns the complete text or throws; a caller never sees part of a file.
QString readSource(const QUrl &source)
{
    const QString path = localPath(source);
    if (!source.isLocalFile())
        throw SerializerError::cannotReadSource(path, QStringLiteral("Not a local file"));
    const OrvoInputFile file = OrvoInputFile::read(path, maximumSourceBytes);
    if (!file.ok())
        throw SerializerError::cannotReadSource(path, file.reason());
    // Keep a byte-order mark as text, so that it is written back as it was.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(file.bytes());
    // Malformed bytes decode to replacement characters, which would then be written back over the
    // original bytes. Hence a decoding error ends the operation.
    if (decoder.hasError())
        throw SerializerError::cannotReadSource(path, QStringLiteral("The file is not valid UTF-8 text"));
    return text;
}

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// New files get what the process's umask leaves of 0666, as any other file it creates.
mode_t newFileMode()
{
    // The mask is read from /proc because umask() can report it only by setting a new one, which
    // would briefly affect files created by other threads.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                // The six characters of "Umask:" are skipped and the rest is read as octal. A mask
                // of 0022 gives 0666 & ~0022 = 0644.
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return mode_t(0666 & ~mask);
            }
        }
    }
    // Used when the mask cannot be read; it is the result a mask of 0022 would give.
    return 0644;
}

// Writes the whole text beside the destination and renames it into place, so a reader sees
// the old file or the new one. Only a regular file (after links) or a missing path is
// replaced: a pipe, a device or a folder stays as it is.
void writeDestination(const QUrl &destination, const QString &text)
{
    const QString path = localPath(destination);
    if (!destination.isLocalFile())
        throw SerializerError::writeFailed(path, QStringLiteral("Not a local file"));
    // Without flags the encoder adds no byte-order mark of its own, so a mark appears only if the
    // text still holds the one readSource() kept.
    QStringEncoder encoder(QStringConverter::Utf8);
    const QByteArray bytes = encoder.encode(text);
    // Encoding comes before any file work, so text with an unpaired surrogate fails without
    // leaving a temporary file.
    if (encoder.hasError())
        throw SerializerError::writeFailed(path, QStringLiteral("The text cannot be encoded as UTF-8."));

    // Written through a link to its target, as an edit of the file the link names.
    QString target = path;
    const QFileInfo info(path);
    // Renaming onto the link's own path would replace the link and leave its target unchanged.
    // exists() follows the link, so the path is resolved only when the target is there.
    if (info.isSymLink() && info.exists())
        target = info.canonicalFilePath();
    const QByteArray targetName = QFile::encodeName(target);
    struct stat existing {};
    mode_t mode = 0;
    // stat() follows links and separates three cases: something exists, nothing exists (ENOENT),
    // or the path cannot be examined, which is reported as an error.
    if (::stat(targetName.constData(), &existing) == 0) {
        if (!S_ISREG(existing.st_mode))
            throw SerializerError::writeFailed(path, QStringLiteral("It isn't a regular file."));
        // The rename brings in a new file, so the old permission bits have to be carried over. The
        // mask 07777 also keeps the set-user-ID, set-group-ID and sticky bits.
        mode = existing.st_mode & 07777;
    } else if (errno == ENOENT) {
        mode = newFileMode();
    } else {
        throw SerializerError::writeFailed(path, systemText(errno));
    }

    const QFileInfo targetInfo(target);
    // The temporary file sits in the target's own folder because rename() cannot cross file
    // systems. For /a/t.xml the template is /a/.t.xml.XXXXXX.
    QByteArray temporary = QFile::encodeName(targetInfo.absolutePath() + QStringLiteral("/.")
                                             + targetInfo.fileName() + QStringLiteral(".XXXXXX"));
    // mkostemp() overwrites the six X characters in place, so from here on `temporary` holds the
    // real name. O_CLOEXEC keeps the descriptor out of programs started while the file is open.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        throw SerializerError::writeFailed(path, systemText(errno));
    // The error number is passed by value, so errno is read before close() and unlink() can change
    // it. The lambda always throws, so code after a call to it is not reached.
    const auto failWith = [&](int error) {
        ::close(fd);
        ::unlink(temporary.constData());
        throw SerializerError::writeFailed(path, systemText(error));
    };
    // mkostemp() creates the file readable and writable by its owner only. fchmod() ignores the
    // umask, which is why newFileMode() has to apply it itself.
    if (::fchmod(fd, mode) != 0)
        failWith(errno);
    qsizetype done = 0;
    while (done < bytes.size()) {
        // write() may take fewer bytes than offered, so the loop carries on from `done` until
        // everything is out. An interrupted call is simply repeated.
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failWith(errno);
        // A write that accepts nothing would keep the loop running forever, so it counts as an
        // input/output error.
        if (n == 0)
            failWith(EIO);
        done += n;
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the final name
    // pointing at an empty or partial file.
    if (::fsync(fd) != 0)
        failWith(errno);
    // close() can still report a delayed write error. failWith() is not used here because it would
    // close the same descriptor a second time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        throw SerializerError::writeFailed(path, systemText(error));
    }
    // Up to this call the destination has not been touched. If the rename fails, the old file
    // remains and only the temporary one is removed.
    if (::rename(temporary.constData(), targetName.constData()) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        throw SerializerError::writeFailed(path, systemText(error));
    }
}

// --- checks of what is about to be written -----------------------------------------------------

// The first character XML 1.0 cannot carry in text: C0 controls other than tab, line feed and
// carriage return, U+FFFE, U+FFFF, and a surrogate without its partner.
std::optional<char32_t> forbiddenCharacter(const QString &text)
{
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < 0x20) {
            if (c != u'\t' && c != u'\n' && c != u'\r')
                return c;
        } else if (c == 0xFFFE || c == 0xFFFF) {
            return c;
        } else if (QChar::isHighSurrogate(c)) {
            // A high surrogate is accepted only with a low one directly after it; at the end of
            // the text it has no partner and is returned.
            if (i + 1 >= size || !QChar::isLowSurrogate(text.at(i + 1).unicode()))
                return c;
            // Steps over the low half of a valid pair. U+1F600 is stored as D83D DE00, and without
            // this step DE00 would be reported as unpaired.
            ++i;
        } else if (QChar::isLowSurrogate(c)) {
            return c;
        }
    }
    return std::nullopt;
}

// Throws for the first character that cannot be written. escapedText() does not filter such
// characters, so text has to pass here before it is used.
void checkText(const QString &field, const QString &text)
{
    if (const std::optional<char32_t> c = forbiddenCharacter(text)) {
        // Pads to at least four hexadecimal digits: a vertical tab, 0x0B, is reported as U+000B.
        const QString code = QStringLiteral("%1").arg(uint(*c), 4, 16, QLatin1Char('0')).toUpper();
        throw SerializerError::invalidValue(field, QStringLiteral("it holds U+%1, which XML cannot carry.").arg(code));
    }
}

void checkNumber(const QString &field, double value)
{
    if (!std::isfinite(value))
        throw SerializerError::invalidValue(field, QStringLiteral("it is not a finite number."));
}

// Only NaN and the infinities are refused. A finite component outside 0 to 1 passes, and
// colorByte() clamps it later.
void checkColor(const QString &field, const OrvoColor &color)
{
    for (double component : color.components()) {
        if (!std::isfinite(component))
            throw SerializerError::invalidValue(field, QStringLiteral("a component is not a finite number."));
    }
}

// Each value of the frame as written must be a finite number whose rounded value fits a signed
// 64-bit integer.
void checkFrame(const QString &field, const QRectF &frame)
{
    // frameString() writes the normalized rectangle, whose numbers can differ from those given: x
    // 10 with width -4 becomes x 6 with width 4. The sum may leave the range even when both parts
    // are in it, so both forms are tested.
    const QRectF standard = frame.normalized();
    for (double value : {frame.x(), frame.y(), frame.width(), frame.height(), standard.x(), standard.y(),
                         standard.width(), standard.height()}) {
        const double rounded = std::round(value);
        // The limits are not symmetric: 2^63 is one more than the largest qint64, while -2^63 is
        // exactly the smallest.
        if (!std::isfinite(value) || rounded >= 9223372036854775808.0 || rounded < -9223372036854775808.0)
            throw SerializerError::invalidValue(field, QStringLiteral("it has no whole-number form."));
    }
}

void checkShadow(const QString &field, const OrvoShadowAttrs &shadow)
{
    checkNumber(field + QStringLiteral(" blur"), shadow.blur);
    checkColor(field + QStringLiteral(" color"), shadow.color);
    checkNumber(field + QStringLiteral(" offset"), shadow.offset.width());
    checkNumber(field + QStringLiteral(" offset"), shadow.offset.height());
}

void checkBorder(const QString &field, const OrvoBorderAttrs &border)
{
    checkColor(field + QStringLiteral(" color"), border.color);
    checkNumber(field + QStringLiteral(" width"), border.width);
}

// Gives error messages a name such as "fontSize of layer 2", with the zero-based index from the
// caller's map.
QString fieldOf(const char *name, qint64 layer)
{
    return QStringLiteral("%1 of layer %2").arg(QLatin1String(name)).arg(layer);
}

// Checks just the fields that are set. It has to stay in step with applyTextboxEdits(): a new
// text, number or color field needs its check here, since the functions that write it do not
// refuse bad values.
void checkEdits(const TextboxEdits &e, qint64 layer)
{
    if (e.string)
        checkText(fieldOf("string", layer), *e.string);
    if (e.fontName)
        checkText(fieldOf("fontName", layer), *e.fontName);
    if (e.fontSize)
        checkNumber(fieldOf("fontSize", layer), *e.fontSize);
    if (e.color)
        checkColor(fieldOf("color", layer), *e.color);
    if (e.textAlignment)
        checkText(fieldOf("textAlignment", layer), *e.textAlignment);
    if (e.rotation)
        checkNumber(fieldOf("rotation", layer), *e.rotation);
    if (e.shadow)
        checkShadow(fieldOf("shadow", layer), *e.shadow);
    if (e.border)
        checkBorder(fieldOf("border", layer), *e.border);
    if (e.background)
        checkColor(fieldOf("background", layer), e.background->color);
}

// Counterpart of applyStampEdits(). The two hide flags need no check because they can only become
// "yes" or "no".
void checkEdits(const StampEdits &e, qint64 layer)
{
    if (e.key)
        checkText(fieldOf("key", layer), *e.key);
    if (e.stringFormat)
        checkText(fieldOf("stringFormat", layer), *e.stringFormat);
    if (e.prefixString)
        checkText(fieldOf("prefixString", layer), *e.prefixString);
    if (e.fontName)
        checkText(fieldOf("fontName", layer), *e.fontName);
    if (e.fontSize)
        checkNumber(fieldOf("fontSize", layer), *e.fontSize);
    if (e.color)
        checkColor(fieldOf("color", layer), *e.color);
    if (e.textAlignment)
        checkText(fieldOf("textAlignment", layer), *e.textAlignment);
    if (e.rotation)
        checkNumber(fieldOf("rotation", layer), *e.rotation);
    if (e.shadow)
        checkShadow(fieldOf("shadow", layer), *e.shadow);
    if (e.border)
        checkBorder(fieldOf("border", layer), *e.border);
    if (e.background)
        checkColor(fieldOf("background", layer), e.background->color);
}

template <typename Map>
void checkCount(const Map &map, qsizetype found)
{
    // lastKey() may not be called on an empty map, and a map without edits places no demand on the
    // layer count.
    if (map.isEmpty())
        return;
    // QMap keeps its keys sorted, so testing the last one covers them all. If every key is
    // negative the test passes, and the editing loops then skip them.
    const qint64 largest = map.lastKey();
    if (largest >= found)
        throw SerializerError::layerCountMismatch(found, largest);
}

qint64 roundedForFrame(double value)
{
    // Beyond what a 64-bit integer holds there is no integer form: clamp instead of trapping.
    if (std::isnan(value))
        return 0;
    // std::round() takes halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    const double rounded = std::round(value);
    if (rounded >= 9223372036854775808.0)
        return std::numeric_limits<qint64>::max();
    if (rounded < -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(rounded);
}

// Maps 0 to 1 onto 0 to 255 with rounding, so 0.5 gives 127.5 and then 128. Clamping happens
// before the cast, because converting a double that does not fit an int is undefined: 1.2 gives
// 306 and is cut to 255.
int colorByte(double component)
{
    if (std::isnan(component))
        return 0;
    const double scaled = std::round(component * 255.0);
    return scaled < 0 ? 0 : scaled > 255 ? 255 : static_cast<int>(scaled);
}

QString yesNo(bool flag)
{
    return flag ? QStringLiteral("yes") : QStringLiteral("no");
}

// Name and text go in exactly as given, so the caller must have escaped the text.
QString simpleElement(const QString &name, const QString &text)
{
    return QLatin1Char('<') + name + QLatin1Char('>') + text + QStringLiteral("</") + name + QLatin1Char('>');
}

// The first match of the simple-element pattern of `name`, replaced; nothing when missing.
bool replaceSimpleElement(QString &layerText, const QString &name, const QString &text)
{
    // The name is matched literally, even if it holds characters with a meaning in a regular
    // expression.
    const QString escapedName = QRegularExpression::escape(name);
    // Matches only a start tag without attributes, followed by text without nested tags. For
    // "color" this finds the color element and passes over the color attributes of shadow and
    // border.
    const QRegularExpression re = pattern(QLatin1Char('<') + escapedName + QStringLiteral(">[^<]*</") + escapedName
                                          + QLatin1Char('>'));
    const QRegularExpressionMatch match = re.match(layerText);
    if (!re.isValid() || !match.hasMatch())
        return false;
    // Replaces by position rather than by pattern, so a sequence such as \1 in the user's text
    // stays literal instead of being read as a group reference.
    layerText.replace(match.capturedStart(), match.capturedLength(), simpleElement(name, text));
    return true;
}

// Expects text that is already escaped, because both branches write it unchanged.
void replaceOrInsert(QString &layerText, const QString &name, const QString &text)
{
    if (!replaceSimpleElement(layerText, name, text))
        layerText = insertChildElement(layerText, name, text);
}

// Puts the captured start tag back, so the size and other attributes survive and only the text
// between the tags changes. It escapes the name itself, and a layer without a font element is left
// as it is.
void replaceFontName(QString &layerText, const QString &name)
{
    const QRegularExpression re = pattern(QStringLiteral("(<font\\b[^>]*>)[^<]*(</font>)"));
    const QRegularExpressionMatch match = re.match(layerText);
    if (!re.isValid() || !match.hasMatch())
        return;
    layerText.replace(match.capturedStart(), match.capturedLength(),
                      match.captured(1) + escapedText(name) + match.captured(2));
}

// Inserts `line` before the first `</layer>` line, one level deeper than that line.
QString insertBeforeLayerEnd(const QString &layerText, const QString &line)
{
    const QRegularExpression re = pattern(QStringLiteral("(*ANY)(?m)^([ \\t]*)</layer>"));
    const QRegularExpressionMatch match = re.match(layerText);
    // The closing tag must have only spaces or tabs before it on its line. If no such line exists
    // the layer comes back unchanged and the new element is not added.
    if (!re.isValid() || !match.hasMatch())
        return layerText;
    QString result = layerText;
    // Inserts at the start of the closing line, whose own indentation then follows the new text.
    // If that line is indented by 8 spaces, the new one gets 12.
    result.insert(match.capturedStart(), match.captured(1) + QStringLiteral("    ") + line + QLatin1Char('\n'));
    return result;
}

// Finds where new layers go: capturedStart() is the beginning of the closing layout line and
// captured(1) its indentation. It throws when there is no such line, so callers may use the match
// without testing it.
QRegularExpressionMatch layoutEndLine(const QString &text)
{
    const QRegularExpression re = pattern(QStringLiteral("(*ANY)(?m)^([ \\t]*)</layout>"));
    if (!re.isValid())
        throw SerializerError::regexInitFailed();
    QRegularExpressionMatch match = re.match(text);
    if (!match.hasMatch())
        throw SerializerError::regexInitFailed();
    return match;
}

// Yields a full line such as one with frame "{{0, 0}, {100, 50}}" and zindex "3". The type is
// written unescaped, so it must be a plain literal like those passed in this file.
QString layerStartLine(const QString &indent, const char *type, const QRectF &frame, qint64 zindex)
{
    return indent + QStringLiteral("<layer type=\"") + QLatin1String(type) + QStringLiteral("\" frame=\"")
        + frameString(frame) + QStringLiteral("\" zindex=\"") + QString::number(zindex) + QStringLiteral("\">\n");
}

// The text must be escaped by the caller, whereas fontLine() escapes the font name on its own.
QString childLine(const QString &indent, const QString &name, const QString &text)
{
    return indent + simpleElement(name, text) + QLatin1Char('\n');
}

QString fontLine(const QString &indent, double size, const QString &fontName)
{
    return indent + QStringLiteral("<font size=\"") + numberString(size) + QStringLiteral("\">")
        + escapedText(fontName) + QStringLiteral("</font>\n");
}

// Fixed indentation of a new layer and of its children, for the functions that build their block
// before the source has been read.
const QString eight = QStringLiteral("        ");
const QString twelve = QStringLiteral("            ");

} // namespace

// --- text forms ---------------------------------------------------------------------------------

QString escapedText(const QString &text)
{
    // Meant for text between tags. Quotes are left alone, so the result does not suit an attribute
    // value.
    QString result = text;
    // The ampersand must come first. Done later, it would also escape the ampersands of the
    // entities just produced, and a less-than sign would read back as the characters "&lt;".
    result.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    result.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    result.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    // An XML parser turns a raw carriage return into a line feed; written as a character reference
    // it survives being read again.
    result.replace(QLatin1Char('\r'), QStringLiteral("&#13;"));
    return result;
}

QString frameString(const QRectF &rect)
{
    const QRectF standard = rect.normalized();
    return QStringLiteral("{{%1, %2}, {%3, %4}}")
        .arg(roundedForFrame(standard.x()))
        .arg(roundedForFrame(standard.y()))
        .arg(roundedForFrame(standard.width()))
        .arg(roundedForFrame(standard.height()));
}

// Whole values below 1e9 in magnitude are written without a fraction, so 12.0 gives "12"; the
// bound also keeps the cast well inside the integer range. Others get up to 15 significant digits,
// which hides binary noise: 0.1 + 0.2 gives "0.3".
QString numberString(double value)
{
    if (std::isfinite(value) && value == std::round(value) && std::fabs(value) < 1e9)
        return QString::number(static_cast<qint64>(value));
    QString text = QString::number(value, 'g', 15);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

// Two components are read as gray and alpha, four or more as red, green, blue and alpha; any other
// count keeps the defaults, opaque black. {1, 0.5, 0, 1} gives "#FF8000FF" and {0.5, 1} gives
// "#808080FF".
QString hexColorString(const OrvoColor &color)
{
    const QList<double> &c = color.components();
    double red = 0, green = 0, blue = 0, alpha = 1;
    if (c.size() >= 4) {
        red = c[0];
        green = c[1];
        blue = c[2];
        alpha = c[3];
    } else if (c.size() == 2) {
        red = green = blue = c[0];
        alpha = c[1];
    }
    return QStringLiteral("#%1%2%3%4")
        .arg(colorByte(red), 2, 16, QLatin1Char('0'))
        .arg(colorByte(green), 2, 16, QLatin1Char('0'))
        .arg(colorByte(blue), 2, 16, QLatin1Char('0'))
        .arg(colorByte(alpha), 2, 16, QLatin1Char('0'))
        .toUpper();
}

// The on/off state is the element's text and the rest are attributes, so a disabled shadow keeps
// its blur, color and offset. The numbers and hex digits contain nothing that needs escaping.
QString shadowElementString(const OrvoShadowAttrs &shadow)
{
    return QStringLiteral("<shadow blur=\"") + numberString(shadow.blur) + QStringLiteral("\" color=\"")
        + hexColorString(shadow.color) + QStringLiteral("\" offset=\"{") + numberString(shadow.offset.width())
        + QStringLiteral(", ") + numberString(shadow.offset.height()) + QStringLiteral("}\">")
        + yesNo(shadow.enabled) + QStringLiteral("</shadow>");
}

QString borderElementString(const OrvoBorderAttrs &border)
{
    return QStringLiteral("<border clipsContent=\"") + yesNo(border.clipsContent) + QStringLiteral("\" color=\"")
        + hexColorString(border.color) + QStringLiteral("\" width=\"") + numberString(border.width)
        + QStringLiteral("\">") + yesNo(border.enabled) + QStringLiteral("</border>");
}

QString backgroundElementString(const OrvoBackgroundAttrs &background)
{
    return QStringLiteral("<background color=\"") + hexColorString(background.color) + QStringLiteral("\">")
        + yesNo(background.enabled) + QStringLiteral("</background>");
}

// --- per-layer building blocks -----------------------------------------------------------------

QString insertChildElement(const QString &layerText, const QString &name, const QString &text)
{
    // The text must arrive escaped, and insertBeforeLayerEnd() decides the position and
    // indentation.
    return insertBeforeLayerEnd(layerText, simpleElement(name, text));
}

// `element` is complete markup that takes the place of the first match, attributes included, so an
// attribute missing from it is lost.
QString replaceOrInsertElement(const QString &layerText, const QString &name, const QString &element)
{
    const QString escapedName = QRegularExpression::escape(name);
    // The word boundary lets attributes follow the name while keeping "shadow" from matching a
    // longer word such as "shadowed".
    const QRegularExpression re = pattern(QLatin1Char('<') + escapedName + QStringLiteral("\\b[^>]*>[^<]*</")
                                          + escapedName + QLatin1Char('>'));
    const QRegularExpressionMatch match = re.match(layerText);
    if (re.isValid() && match.hasMatch()) {
        QString result = layerText;
        result.replace(match.capturedStart(), match.capturedLength(), element);
        return result;
    }
    return insertBeforeLayerEnd(layerText, element);
}

// Works in two steps: it overwrites an existing size attribute, or else adds one to the first font
// start tag. Without a font element the layer is returned unchanged.
QString setFontSize(const QString &layerText, double size)
{
    const QString number = numberString(size);
    QString result = layerText;
    // The class [^>]* keeps the search inside the start tag, and the two groups hold what
    // surrounds the old number so that it can be put back.
    const QRegularExpression sizeAttribute = pattern(QStringLiteral("(<font\\b[^>]*\\bsize=\")[^\"]*(\")"));
    const QRegularExpressionMatch match = sizeAttribute.match(result);
    if (sizeAttribute.isValid() && match.hasMatch()) {
        result.replace(match.capturedStart(), match.capturedLength(), match.captured(1) + number + match.captured(2));
        return result;
    }
    const QRegularExpression startTag = pattern(QStringLiteral("<font\\b([^>]*)>"));
    const QRegularExpressionMatch tag = startTag.match(result);
    if (!startTag.isValid() || !tag.hasMatch())
        return result;
    QString attributes = tag.captured(1);
    // Trims spaces and tabs from both ends, so the rebuilt tag has single spaces around the old
    // attributes. Attributes read as '  bold="1" ' come out as 'bold="1" size="14"'.
    qsizetype from = 0;
    qsizetype to = attributes.size();
    while (from < to && (attributes.at(from) == QLatin1Char(' ') || attributes.at(from) == QLatin1Char('\t')))
        ++from;
    while (to > from && (attributes.at(to - 1) == QLatin1Char(' ') || attributes.at(to - 1) == QLatin1Char('\t')))
        --to;
    attributes = attributes.mid(from, to - from);
    const QString replacement = attributes.isEmpty()
        ? QStringLiteral("<font size=\"") + number + QStringLiteral("\">")
        : QStringLiteral("<font ") + attributes + QStringLiteral(" size=\"") + number + QStringLiteral("\">");
    result.replace(tag.capturedStart(), tag.capturedLength(), replacement);
    return result;
}

// Works on the text of one layer, each step on the result of the one before. New elements go in
// just before the closing tag, so the order of these steps is also the order in which missing
// elements appear.
QString applyTextboxEdits(const TextboxEdits &edits, const QString &layerText)
{
    QString text = layerText;
    // The result is ignored on purpose: a layer without a string element does not gain one. The
    // two font edits likewise change only a font element that is present.
    if (edits.string)
        replaceSimpleElement(text, QStringLiteral("string"), escapedText(*edits.string));
    if (edits.fontName)
        replaceFontName(text, *edits.fontName);
    if (edits.fontSize)
        text = setFontSize(text, *edits.fontSize);
    if (edits.color)
        replaceOrInsert(text, QStringLiteral("color"), hexColorString(*edits.color));
    if (edits.textAlignment)
        replaceOrInsert(text, QStringLiteral("textAlignment"), escapedText(*edits.textAlignment));
    if (edits.rotation)
        replaceOrInsert(text, QStringLiteral("rotation"), numberString(*edits.rotation));
    if (edits.shadow)
        text = replaceOrInsertElement(text, QStringLiteral("shadow"), shadowElementString(*edits.shadow));
    if (edits.border)
        text = replaceOrInsertElement(text, QStringLiteral("border"), borderElementString(*edits.border));
    if (edits.background)
        text = replaceOrInsertElement(text, QStringLiteral("background"), backgroundElementString(*edits.background));
    return text;
}

// Differs from applyTextboxEdits() in that a missing string element is inserted. Font name and
// size still need an existing font element.
QString applyStampEdits(const StampEdits &edits, const QString &layerText)
{
    QString text = layerText;
    if (edits.key)
        replaceOrInsert(text, QStringLiteral("key"), escapedText(*edits.key));
    if (edits.stringFormat)
        replaceOrInsert(text, QStringLiteral("string"), escapedText(*edits.stringFormat));
    if (edits.prefixString)
        replaceOrInsert(text, QStringLiteral("prefixString"), escapedText(*edits.prefixString));
    if (edits.hideExtension)
        replaceOrInsert(text, QStringLiteral("hideExtension"), yesNo(*edits.hideExtension));
    if (edits.hideImageNumber)
        replaceOrInsert(text, QStringLiteral("hideImageNumber"), yesNo(*edits.hideImageNumber));
    if (edits.fontName)
        replaceFontName(text, *edits.fontName);
    if (edits.fontSize)
        text = setFontSize(text, *edits.fontSize);
    if (edits.color)
        replaceOrInsert(text, QStringLiteral("color"), hexColorString(*edits.color));
    if (edits.textAlignment)
        replaceOrInsert(text, QStringLiteral("textAlignment"), escapedText(*edits.textAlignment));
    if (edits.rotation)
        replaceOrInsert(text, QStringLiteral("rotation"), numberString(*edits.rotation));
    if (edits.shadow)
        text = replaceOrInsertElement(text, QStringLiteral("shadow"), shadowElementString(*edits.shadow));
    if (edits.border)
        text = replaceOrInsertElement(text, QStringLiteral("border"), borderElementString(*edits.border));
    if (edits.background)
        text = replaceOrInsertElement(text, QStringLiteral("background"), backgroundElementString(*edits.background));
    return text;
}

// --- whole-file operations -----------------------------------------------------------------------

namespace {

// Replaces each mapped layer stretch by `edit` of its text. The result is built in one pass,
// so editing every layer of a large file costs as much as copying it once.
template <typename Map, typename Edit>
void editStretches(QString &text, const Map &map, Edit edit)
{
    if (map.isEmpty())
        return;
    // The spans refer to `text` as it is now, and `text` stays unmodified until the loop is done.
    // A replacement of another length therefore does not shift the spans still to come.
    const QList<OrvoLayerScanner::Span> stretches = OrvoLayerScanner::layerStretches(text);
    // Must run before the loop, which uses the keys as list positions without a further test.
    checkCount(map, stretches.size());
    QString result;
    qsizetype copied = 0;
    // Starts at the first key that is not negative. Keys ascend, and the copying relies on the
    // spans ascending with them: for spans 10-20 and 30-40 it takes 0-10, the first edit, 20-30,
    // the second edit, and then the rest.
    for (auto it = map.lowerBound(0); it != map.constEnd(); ++it) {
        const OrvoLayerScanner::Span span = stretches.at(qsizetype(it.key()));
        const QString stretch = text.mid(span.start, span.end - span.start);
        const std::optional<QString> edited = edit(it.value(), stretch);
        // A skipped layer does not move `copied`, so its original text is taken along with the
        // next piece.
        if (!edited || *edited == stretch)
            continue;
        // The buffer is allocated at the first real change, with an eighth to spare: 8000
        // characters reserve 9000.
        if (result.isNull())
            result.reserve(text.size() + text.size() / 8);
        result.append(QStringView(text).mid(copied, span.start - copied));
        result.append(*edited);
        copied = span.end;
    }
    // Still null when no layer changed; the text then stays as it is without being copied.
    if (result.isNull())
        return;
    result.append(QStringView(text).mid(copied));
    text = std::move(result);
}

// Swaps attribute values by the same one-pass copying as editStretches(). The number of matches
// for this attribute is what the keys are checked against, and the output of `value` goes in
// unescaped, so it must not contain quotes or markup.
template <typename Map, typename Value>
void editAttributes(QString &text, const Map &map, const QString &attribute, Value value)
{
    if (map.isEmpty())
        return;
    const QList<OrvoLayerScanner::AttributeMatch> matches = OrvoLayerScanner::layerAttributes(text, attribute);
    checkCount(map, matches.size());
    QString result;
    result.reserve(text.size() + text.size() / 8);
    qsizetype copied = 0;
    for (auto it = map.lowerBound(0); it != map.constEnd(); ++it) {
        const OrvoLayerScanner::Span span = matches.at(qsizetype(it.key())).value;
        result.append(QStringView(text).mid(copied, span.start - copied));
        result.append(value(it.value()));
        copied = span.end;
    }
    result.append(QStringView(text).mid(copied));
    text = std::move(result);
}

// Runs before the source is read, so one bad value stops the whole operation. The zindexes are
// absent because every qint64 can be written.
void checkAll(const QMap<qint64, QRectF> &frames, const QMap<qint64, QString> &filepaths,
              const QMap<qint64, TextboxEdits> &textboxEdits, const QMap<qint64, StampEdits> &stampEdits)
{
    // Keys below 0 change nothing, so what they carry is never written.
    for (auto it = frames.lowerBound(0); it != frames.constEnd(); ++it)
        checkFrame(fieldOf("frame", it.key()), it.value());
    for (auto it = filepaths.lowerBound(0); it != filepaths.constEnd(); ++it)
        checkText(fieldOf("filepath", it.key()), it.value());
    for (auto it = textboxEdits.lowerBound(0); it != textboxEdits.constEnd(); ++it)
        checkEdits(it.value(), it.key());
    for (auto it = stampEdits.lowerBound(0); it != stampEdits.constEnd(); ++it)
        checkEdits(it.value(), it.key());
}

} // namespace

// Applies all edits to one string in memory and writes once, so an exception in any pass leaves
// the destination alone. The source is read completely first, which lets both URLs name the same
// file. Inserted text is escaped and cannot introduce tags, so layer indexes keep their meaning
// from pass to pass.
void applyEdits(const QUrl &source, const QUrl &destination, const QMap<qint64, QRectF> &frames,
                const QMap<qint64, QString> &filepaths, const QMap<qint64, qint64> &zindexes,
                const QMap<qint64, TextboxEdits> &textboxEdits, const QMap<qint64, StampEdits> &stampEdits)
{
    checkAll(frames, filepaths, textboxEdits, stampEdits);
    QString text = readSource(source);

    editStretches(text, filepaths, [](const QString &path, const QString &stretch) -> std::optional<QString> {
        const QRegularExpression re = pattern(QStringLiteral("<filepath>[^<]*</filepath>"));
        if (!re.isValid())
            throw SerializerError::regexInitFailed();
        const QRegularExpressionMatch match = re.match(stretch);
        // A layer without a filepath element is passed over; only an index beyond the last layer
        // is an error.
        if (!match.hasMatch())
            return std::nullopt;
        QString edited = stretch;
        edited.replace(match.capturedStart(), match.capturedLength(),
                       simpleElement(QStringLiteral("filepath"), escapedText(path)));
        return edited;
    });
    // Both attributes are made of digits, signs, braces, commas and spaces, so they fit between
    // quotes without escaping.
    editAttributes(text, zindexes, QStringLiteral("zindex"), [](qint64 value) { return QString::number(value); });
    editAttributes(text, frames, QStringLiteral("frame"), [](const QRectF &frame) { return frameString(frame); });
    editStretches(text, textboxEdits, [](const TextboxEdits &edits, const QString &stretch) -> std::optional<QString> {
        return applyTextboxEdits(edits, stretch);
    });
    editStretches(text, stampEdits, [](const StampEdits &edits, const QString &stretch) -> std::optional<QString> {
        return applyStampEdits(edits, stretch);
    });

    writeDestination(destination, text);
}

void applyFrameEdits(const QUrl &source, const QUrl &destination, const QMap<qint64, QRectF> &frames)
{
    applyEdits(source, destination, frames, {}, {}, {}, {});
}

// The block is inserted as markup, without escaping, and should end with a line feed; otherwise
// the closing layout tag would continue its last line.
void insertBeforeLayoutEnd(const QString &block, const QUrl &source, const QUrl &destination)
{
    checkText(QStringLiteral("block"), block);
    QString text = readSource(source);
    const QRegularExpressionMatch line = layoutEndLine(text);
    text.insert(line.capturedStart(), block);
    writeDestination(destination, text);
}

// Takes its indentation from the closing layout line, which is why the source is read before the
// block is built. With 4 spaces there, the layer gets 8 and its children 12.
void addGraphicLayer(const QUrl &source, const QUrl &destination, const QRectF &frame, qint64 zindex,
                     const QString &filepath, bool hasMovableFrame, bool hasReplaceableContent)
{
    checkFrame(QStringLiteral("frame"), frame);
    checkText(QStringLiteral("filepath"), filepath);
    QString text = readSource(source);
    const QRegularExpressionMatch line = layoutEndLine(text);
    const QString indent = line.captured(1);
    const QString outer = indent + QStringLiteral("    ");
    const QString inner = indent + QStringLiteral("        ");
    QString block = layerStartLine(outer, "graphic", frame, zindex);
    block += childLine(inner, QStringLiteral("filepath"), escapedText(filepath));
    // A flag is written only when it is true; for false the element is left out rather than
    // written as "no".
    if (hasMovableFrame)
        block += childLine(inner, QStringLiteral("hasMovableFrame"), QStringLiteral("yes"));
    if (hasReplaceableContent)
        block += childLine(inner, QStringLiteral("hasReplaceableContent"), QStringLiteral("yes"));
    block += outer + QStringLiteral("</layer>\n");
    text.insert(line.capturedStart(), block);
    writeDestination(destination, text);
}

// The fields are checked here although insertBeforeLayoutEnd() checks the whole block again,
// because an error found here names the field concerned.
void addImageLayer(const QUrl &source, const QUrl &destination, const QRectF &frame, qint64 zindex,
                   const QString &key, const QString &filepath)
{
    checkFrame(QStringLiteral("frame"), frame);
    checkText(QStringLiteral("key"), key);
    checkText(QStringLiteral("filepath"), filepath);
    QString block = layerStartLine(eight, "image", frame, zindex);
    block += childLine(twelve, QStringLiteral("key"), escapedText(key));
    block += childLine(twelve, QStringLiteral("filepath"), escapedText(filepath));
    block += eight + QStringLiteral("</layer>\n");
    insertBeforeLayoutEnd(block, source, destination);
}

void addTextboxLayer(const QUrl &source, const QUrl &destination, const QRectF &frame, qint64 zindex,
                     const QString &string, const QString &fontName, double fontSize, const QString &color,
                     const QString &textAlignment)
{
    checkFrame(QStringLiteral("frame"), frame);
    checkText(QStringLiteral("string"), string);
    checkText(QStringLiteral("fontName"), fontName);
    checkNumber(QStringLiteral("fontSize"), fontSize);
    checkText(QStringLiteral("color"), color);
    checkText(QStringLiteral("textAlignment"), textAlignment);
    QString block = layerStartLine(eight, "textbox", frame, zindex);
    block += childLine(twelve, QStringLiteral("string"), escapedText(string));
    block += fontLine(twelve, fontSize, fontName);
    // The color is text in this function and is written as given, apart from escaping;
    // hexColorString() is not involved.
    block += childLine(twelve, QStringLiteral("color"), escapedText(color));
    block += childLine(twelve, QStringLiteral("textAlignment"), escapedText(textAlignment));
    block += eight + QStringLiteral("</layer>\n");
    insertBeforeLayoutEnd(block, source, destination);
}

// The children appear in a fixed order, with stringFormat stored in the string element, where
// applyStampEdits() looks for it.
void addStampLayer(const QUrl &source, const QUrl &destination, const QRectF &frame, qint64 zindex,
                   const QString &key, const QString &stringFormat, const QString &fontName, double fontSize,
                   const QString &color, const QString &textAlignment)
{
    checkFrame(QStringLiteral("frame"), frame);
    checkText(QStringLiteral("key"), key);
    checkText(QStringLiteral("stringFormat"), stringFormat);
    checkText(QStringLiteral("fontName"), fontName);
    checkNumber(QStringLiteral("fontSize"), fontSize);
    checkText(QStringLiteral("color"), color);
    checkText(QStringLiteral("textAlignment"), textAlignment);
    QString block = layerStartLine(eight, "stamp", frame, zindex);
    block += childLine(twelve, QStringLiteral("key"), escapedText(key));
    block += childLine(twelve, QStringLiteral("string"), escapedText(stringFormat));
    block += fontLine(twelve, fontSize, fontName);
    block += childLine(twelve, QStringLiteral("color"), escapedText(color));
    block += childLine(twelve, QStringLiteral("textAlignment"), escapedText(textAlignment));
    block += eight + QStringLiteral("</layer>\n");
    insertBeforeLayoutEnd(block, source, destination);
}

void removeLayer(const QUrl &source, const QUrl &destination, qint64 index)
{
    QString text = readSource(source);
    const QList<OrvoLayerScanner::Span> stretches = OrvoLayerScanner::layerStretches(text);
    // A negative index is an error here, unlike in the maps given to applyEdits(), where negative
    // keys are skipped.
    if (index < 0 || index >= stretches.size())
        throw SerializerError::layerCountMismatch(stretches.size(), index);
    qsizetype start = stretches.at(index).start;
    qsizetype end = stretches.at(index).end;
    // Extends the cut over the layer's indentation and, below, over one line feed after it.
    // Removing only the layer itself would leave a line of blanks behind.
    while (start > 0 && (text.at(start - 1) == QLatin1Char(' ') || text.at(start - 1) == QLatin1Char('\t')))
        --start;
    if (end < text.size() && text.at(end) == QLatin1Char('\n'))
        ++end;
    text.remove(start, end - start);
    writeDestination(destination, text);
}

} // namespace OrvoTemplateSerializer
