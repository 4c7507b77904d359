#pragma once

// For widget tests that lay a window out at a user's larger desktop font.

#include <QApplication>
#include <QFont>
#include <QScopeGuard>

namespace TestSupport {

// Lays out every widget made from here on at this application font size (0: the default font),
// until the guard it returns goes out of scope.
[[nodiscard]] inline auto appFontOfSize(qreal points)
{
    const QFont appFont = QApplication::font();
    if (points > 0) {
        QFont larger = appFont;
        larger.setPointSizeF(points);
        QApplication::setFont(larger);
    }
    return qScopeGuard([appFont] { QApplication::setFont(appFont); });
}

} // namespace TestSupport
