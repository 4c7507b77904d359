#pragma once

#include <QColor>
#include <QMetaType>

#include <optional>

class QWidget;

// How a containing view themes the log viewer. Every field is optional; an absent one leaves
// the viewer's own default. Set on any ancestor of the viewer with setLogViewerStyle().
struct LogViewerStyle {
    enum class ColorScheme { Light, Dark };

    std::optional<QColor> background;
    std::optional<ColorScheme> colorScheme;
    std::optional<QColor> tint;
    std::optional<QColor> errorColor;
    std::optional<QColor> infoColor;
    std::optional<QColor> debugColor;

    QColor resolvedErrorColor() const;
    QColor resolvedInfoColor() const;
    QColor resolvedDebugColor() const;

    // Every field absent.
    static const LogViewerStyle &standard();

    friend bool operator==(const LogViewerStyle &, const LogViewerStyle &) = default;
};

Q_DECLARE_METATYPE(LogViewerStyle)

// Gives scope and everything inside it the style; viewers already inside follow at once.
void setLogViewerStyle(QWidget *scope, const LogViewerStyle &style);
// The style of the nearest ancestor (or widget itself) that has one, else the standard style.
LogViewerStyle logViewerStyle(const QWidget *widget);
