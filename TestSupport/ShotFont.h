#pragma once

// The font option of the screenshot programs: "--font-size=<points>" lays every view out at that
// application font size, as a user's larger desktop font (a 12-14 pt default is common) would.

#include <QApplication>
#include <QFont>
#include <QStringList>

namespace TestSupport {

inline void applyFontSize(const QStringList &arguments)
{
    const QString option = QStringLiteral("--font-size=");
    for (const QString &argument : arguments) {
        if (!argument.startsWith(option))
            continue;
        bool ok = false;
        const qreal points = argument.mid(option.size()).toDouble(&ok);
        if (ok && points > 0) {
            QFont font = QApplication::font();
            font.setPointSizeF(points);
            QApplication::setFont(font);
        }
    }
}

} // namespace TestSupport
