#pragma once

#include "OrvoCore/OrvoBackgroundAttrs.h"
#include "OrvoCore/OrvoBorderAttrs.h"
#include "OrvoCore/OrvoColor.h"
#include "OrvoCore/OrvoShadowAttrs.h"
#include "OrvoCore/OrvoStampContext.h"

#include <QRectF>
#include <QString>

#include <optional>

// A text box whose text is computed from its key at print time.
struct OrvoStampLayer {
    QRectF frame;
    qint64 zindex = 0;
    QString key;
    QString stringFormat;
    QString prefixString;
    bool hideExtension = false;
    bool hideImageNumber = false;
    QString fontName = QStringLiteral("Helvetica");
    double fontSize = 16;
    OrvoColor color = OrvoColor::black();
    QString textAlignment = QStringLiteral("left");
    double textOpacity = 1;
    double rotation = 0;
    bool autorotate = false;
    bool excludeFromPrintToFile = false;
    bool excludeFromPrintToPrinter = false;
    std::optional<OrvoShadowAttrs> shadow;
    std::optional<OrvoBorderAttrs> border;
    std::optional<OrvoBackgroundAttrs> background;

    // The prefix followed by the value the key selects; absent when that value is absent.
    std::optional<QString> renderedText(const OrvoStampContext &context) const;

    // The date pattern (Unicode TR 35) of a style name: "shortDate", "abrevDate", "longDate".
    static std::optional<QString> dateFormat(const QString &style);
    // The time stamp's pattern (Unicode TR 35).
    static QString timeFormat();
};
