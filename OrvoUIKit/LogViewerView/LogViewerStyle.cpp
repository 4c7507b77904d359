/*
 * Keeps a style on a widget as a dynamic property and finds it again by walking up the parents, so
 * the nearest one wins.
 */
#include "OrvoUIKit/LogViewerView/LogViewerStyle.h"

#include "OrvoUIKit/KitPalette.h"
#include "OrvoUIKit/LogViewerView/LogViewerView.h"

#include <QVariant>
#include <QWidget>

namespace {

constexpr char property[] = "orvoLogViewerStyle";

} // namespace

QColor LogViewerStyle::resolvedErrorColor() const
{
    return errorColor.value_or(KitPalette::red());
}

QColor LogViewerStyle::resolvedInfoColor() const
{
    return infoColor.value_or(KitPalette::blue());
}

QColor LogViewerStyle::resolvedDebugColor() const
{
    return debugColor.value_or(KitPalette::gray());
}

const LogViewerStyle &LogViewerStyle::standard()
{
    static const LogViewerStyle style;
    return style;
}

void setLogViewerStyle(QWidget *scope, const LogViewerStyle &style)
{
    // Stored before the viewers are told, so a lookup made from applyStyle finds the new style.
    scope->setProperty(property, QVariant::fromValue(style));
    if (auto *viewer = qobject_cast<LogViewerView *>(scope))
        viewer->applyStyle();
    // findChildren searches all depths but leaves out scope itself, which is why scope is checked
    // separately above.
    for (LogViewerView *viewer : scope->findChildren<LogViewerView *>())
        viewer->applyStyle();
}

LogViewerStyle logViewerStyle(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        const QVariant value = w->property(property);
        // A widget without the property gives an invalid value and the walk goes on; a style with
        // every field absent still ends it.
        if (value.canConvert<LogViewerStyle>())
            return value.value<LogViewerStyle>();
    }
    return LogViewerStyle::standard();
}
