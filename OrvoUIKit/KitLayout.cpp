/*
 * Raises a window's height to what its layout asks for at the present width, within the window's
 * maximum; without a window or layout it does nothing.
 */
#include "OrvoUIKit/KitLayout.h"

#include <QLayout>
#include <QWidget>

namespace KitLayout {

void growToFit(QWidget *window)
{
    QLayout *layout = window ? window->layout() : nullptr;
    if (!layout)
        return;
    // Applies pending layout changes first, so the heights read below count new content.
    layout->activate();
    const int width = window->width();
    int needed = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
    needed = qMax(needed, layout->totalMinimumSize().height());
    needed = qMin(needed, window->maximumHeight());
    if (window->height() < needed)
        window->resize(width, needed);
}

} // namespace KitLayout
