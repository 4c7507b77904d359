#pragma once

#include "OrvoCore/OrvoBackgroundAttrs.h"
#include "OrvoCore/OrvoBorderAttrs.h"
#include "OrvoCore/OrvoColor.h"
#include "OrvoCore/OrvoShadowAttrs.h"

#include <QByteArray>
#include <QMap>
#include <QRectF>
#include <QString>
#include <QUrl>

#include <exception>
#include <optional>

// Edits template files in place, as text: each operation reads the whole file, changes chosen
// stretches and writes the whole result atomically to the destination (which may be the
// source). Everything outside the changed stretches keeps its bytes. Layers are addressed by
// position: layer i is the (i+1)-th `<layer …>…</layer>` stretch, whatever its type.
namespace OrvoTemplateSerializer {

class SerializerError : public std::exception {
public:
    enum class Kind {
        CannotReadSource,
        LayerCountMismatch,
        WriteFailed,
        RegexInitFailed,
        InvalidValue,
    };

    static SerializerError cannotReadSource(QString path, std::optional<QString> underlying);
    static SerializerError layerCountMismatch(qint64 found, qint64 requestedMaxIndex);
    static SerializerError writeFailed(QString path, QString underlying);
    static SerializerError regexInitFailed();
    // A value with no form in a template that reads back: a character XML cannot carry, a
    // number that is not finite or out of range. `field` names it, `detail` says why.
    static SerializerError invalidValue(QString field, QString detail);

    Kind kind() const { return m_kind; }
    // The source (cannotReadSource) or destination (writeFailed) path.
    QString path() const { return m_path; }
    // The refused value's name (invalidValue).
    QString field() const { return m_field; }
    // The reading or writing error's description.
    std::optional<QString> underlying() const { return m_underlying; }
    qint64 found() const { return m_found; }
    qint64 requestedMaxIndex() const { return m_requestedMaxIndex; }

    QString description() const;
    // These errors carry no suggestion.
    QString recoverySuggestion() const { return QString(); }
    const char *what() const noexcept override;

private:
    explicit SerializerError(Kind kind) : m_kind(kind) {}
    void finish();

    Kind m_kind;
    QString m_path;
    QString m_field;
    std::optional<QString> m_underlying;
    qint64 m_found = 0;
    qint64 m_requestedMaxIndex = 0;
    QByteArray m_what;
};

// Optional edits of one text-box layer; an absent field leaves its property as it is.
struct TextboxEdits {
    std::optional<QString> string;
    std::optional<QString> fontName;
    std::optional<double> fontSize;
    std::optional<OrvoColor> color;
    std::optional<QString> textAlignment;
    std::optional<double> rotation;
    std::optional<OrvoShadowAttrs> shadow;
    std::optional<OrvoBorderAttrs> border;
    std::optional<OrvoBackgroundAttrs> background;

    TextboxEdits() = default;
    TextboxEdits(std::optional<QString> string, std::optional<QString> fontName, std::optional<double> fontSize,
                 std::optional<OrvoColor> color, std::optional<QString> textAlignment,
                 std::optional<double> rotation, std::optional<OrvoShadowAttrs> shadow,
                 std::optional<OrvoBorderAttrs> border, std::optional<OrvoBackgroundAttrs> background);

    friend bool operator==(const TextboxEdits &, const TextboxEdits &) = default;
};

// Optional edits of one stamp layer; an absent field leaves its property as it is.
struct StampEdits {
    std::optional<QString> key;
    std::optional<QString> stringFormat;
    std::optional<QString> prefixString;
    std::optional<bool> hideExtension;
    std::optional<bool> hideImageNumber;
    std::optional<QString> fontName;
    std::optional<double> fontSize;
    std::optional<OrvoColor> color;
    std::optional<QString> textAlignment;
    std::optional<double> rotation;
    std::optional<OrvoShadowAttrs> shadow;
    std::optional<OrvoBorderAttrs> border;
    std::optional<OrvoBackgroundAttrs> background;

    StampEdits() = default;
    StampEdits(std::optional<QString> key, std::optional<QString> stringFormat, std::optional<QString> prefixString,
               std::optional<bool> hideExtension, std::optional<bool> hideImageNumber,
               std::optional<QString> fontName, std::optional<double> fontSize, std::optional<OrvoColor> color,
               std::optional<QString> textAlignment, std::optional<double> rotation,
               std::optional<OrvoShadowAttrs> shadow, std::optional<OrvoBorderAttrs> border,
               std::optional<OrvoBackgroundAttrs> background);

    friend bool operator==(const StampEdits &, const StampEdits &) = default;
};

// --- whole-file operations (throw SerializerError; nothing is written on failure) ------------
//
// Every text, number, colour and frame is checked before anything is written: a value with no
// form that reads back fails with invalidValue. The source must be a regular file; the
// destination a regular file or a missing path, replaced as a whole.

// File paths (by layer stretch), z-indexes and frames (by layer start tag carrying that
// attribute), text-box and stamp edits (by layer stretch), in that order; then writes the
// destination, also when nothing changed. Keys below 0 change nothing.
void applyEdits(const QUrl &source, const QUrl &destination, const QMap<qint64, QRectF> &frames,
                const QMap<qint64, QString> &filepaths, const QMap<qint64, qint64> &zindexes,
                const QMap<qint64, TextboxEdits> &textboxEdits, const QMap<qint64, StampEdits> &stampEdits);
void applyFrameEdits(const QUrl &source, const QUrl &destination, const QMap<qint64, QRectF> &frames);

// A new last layer, placed before the first line that begins (after blanks) with `</layout>`.
void addGraphicLayer(const QUrl &source, const QUrl &destination, const QRectF &frame, qint64 zindex,
                     const QString &filepath, bool hasMovableFrame, bool hasReplaceableContent);
void addImageLayer(const QUrl &source, const QUrl &destination, const QRectF &frame, qint64 zindex,
                   const QString &key, const QString &filepath);
// `color` is written as given (escaped), e.g. hexColorString()'s "#RRGGBBAA".
void addTextboxLayer(const QUrl &source, const QUrl &destination, const QRectF &frame, qint64 zindex,
                     const QString &string, const QString &fontName, double fontSize, const QString &color,
                     const QString &textAlignment);
void addStampLayer(const QUrl &source, const QUrl &destination, const QRectF &frame, qint64 zindex,
                   const QString &key, const QString &stringFormat, const QString &fontName, double fontSize,
                   const QString &color, const QString &textAlignment);
// Inserts a finished block at the start of the `</layout>` line.
void insertBeforeLayoutEnd(const QString &block, const QUrl &source, const QUrl &destination);
// Cuts layer stretch `index` with its indentation and the line feed after it. A negative
// index fails like one past the end.
void removeLayer(const QUrl &source, const QUrl &destination, qint64 index);

// --- building blocks (pure text, never fail) ---------------------------------------------------

QString applyTextboxEdits(const TextboxEdits &edits, const QString &layerText);
QString applyStampEdits(const StampEdits &edits, const QString &layerText);

// "{{x, y}, {w, h}}" of the normalised rectangle, each value rounded half away from zero.
// Values with no integer form are clamped: NaN as 0, beyond the 64-bit range to its ends (the
// file operations refuse such frames before they get here).
QString frameString(const QRectF &rect);
// A whole value below 10^9 in magnitude as an integer, else "%.15g" in the C locale.
QString numberString(double value);
// "#RRGGBBAA" of the stored components (grey and alpha for two); NaN components count as 0.
QString hexColorString(const OrvoColor &color);
QString setFontSize(const QString &layerText, double size);
QString insertChildElement(const QString &layerText, const QString &name, const QString &text);
QString replaceOrInsertElement(const QString &layerText, const QString &name, const QString &element);
QString shadowElementString(const OrvoShadowAttrs &shadow);
QString borderElementString(const OrvoBorderAttrs &border);
QString backgroundElementString(const OrvoBackgroundAttrs &background);

// "&" → "&amp;", then "<" → "&lt;", then ">" → "&gt;", and a carriage return as "&#13;" (a
// reader turns a raw one into a line feed); quotes stay.
QString escapedText(const QString &text);

} // namespace OrvoTemplateSerializer
