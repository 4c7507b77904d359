#pragma once

#include "OrvoCore/OrvoColor.h"
#include "OrvoCore/OrvoTemplate.h"
#include "OrvoCore/OrvoXmlParseError.h"

#include <QByteArray>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QUrl>

#include <exception>
#include <optional>

class OrvoXmlEvents;

// Reads a template file into an OrvoTemplate. Lenient: unreadable values take their defaults,
// unknown elements and layer types are ignored. One reader reads one file; its state carries
// over into a second read.
class OrvoTemplateParser {
public:
    struct Document {
        static constexpr const char *cannotOpenText = "Could not open XML file";
    };
    using OrvoParseError = OrvoXmlParseError<Document>;

    OrvoTemplateParser() = default;

    // Throws OrvoParseError.
    OrvoTemplate parse(const QUrl &contentsOf);

private:
    void attach(OrvoXmlEvents &events);
    void elementStarted(const QString &name, const QHash<QString, QString> &attributes);
    void elementEnded(const QString &name);
    void finishLayer();
    OrvoTemplate result() const { return OrvoTemplate{size, layers}; }

    QSizeF size{0, 0};
    QList<OrvoLayer> layers;
    std::optional<QString> currentLayerType;
    QRectF currentLayerFrame;
    qint64 currentLayerZindex = 0;
    std::optional<QString> currentFilepath;
    std::optional<QString> currentKey;
    std::optional<QString> currentString;
    std::optional<QString> currentFontName;
    double currentFontSize = 0;
    std::optional<OrvoColor> currentColor;
    OrvoGravity currentGravity = OrvoGravity::Fill;
    bool currentHasMovableFrame = false;
    bool currentHasReplaceableContent = false;
    std::optional<QString> currentTextAlignment;
    bool currentHideExtension = false;
    bool currentHideImageNumber = false;
    std::optional<QString> currentPrefixString;
    bool currentExcludeFromPrintToFile = false;
    bool currentExcludeFromPrintToPrinter = false;
    double currentRotation = 0;
    bool currentAutorotate = false;
    double currentTextOpacity = 1;
    double pendingShadowBlur = 0;
    std::optional<OrvoColor> pendingShadowColor;
    QSizeF pendingShadowOffset{0, 0};
    std::optional<OrvoShadowAttrs> currentShadow;
    bool pendingBorderClipsContent = false;
    std::optional<OrvoColor> pendingBorderColor;
    double pendingBorderWidth = 0;
    std::optional<OrvoBorderAttrs> currentBorder;
    std::optional<OrvoColor> pendingBackgroundColor;
    std::optional<OrvoBackgroundAttrs> currentBackground;
    QString currentText;
};

// The template at a path, read by a fresh reader; absent for an empty path, a missing file or
// any reading error.
std::optional<OrvoTemplate> loadTemplate(const QString &atPath);

// "{w, h}" (spaces and braces dropped, then two comma-separated numbers).
std::optional<QSizeF> parseSize(const QString &text);
// "{{x, y}, {w, h}}" (spaces and braces dropped, then four comma-separated numbers).
std::optional<QRectF> parseRect(const QString &text);
// "#RRGGBB" or "#RRGGBBAA" ("#" and blanks around it ignored) as an sRGB colour.
std::optional<OrvoColor> colorFromHex(const QString &text);
