#pragma once

// The colours a view actually drew, read back from a picture of it: for tests that check that a
// text or a symbol can be read on what it is drawn on, whatever colour the code meant to use.
// Render with QFont::NoAntialias so that glyph pixels carry the pen's own colour.

#include <QColor>
#include <QHash>
#include <QImage>
#include <QRect>
#include <QWidget>

#include <cmath>
#include <utility>

namespace TestSupport {

// The WCAG contrast ratio of two opaque colours (1 to 21).
inline double contrastOf(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// In an area of an image (in its pixels): the colour most of its pixels have, taken for the
// background, and the one that stands out most from it, taken for the ink.
inline std::pair<QColor, QColor> backgroundAndInk(const QImage &image, const QRect &area)
{
    QHash<QRgb, int> counts;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    QColor ink(background);
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (contrastOf(QColor(it.key()), QColor(background)) > contrastOf(ink, QColor(background)))
            ink = QColor(it.key());
    }
    return {QColor(background), ink};
}

// The same for a widget inside a picture of its window taken with window->grab().
inline std::pair<QColor, QColor> backgroundAndInk(const QImage &windowImage, const QWidget *window, const QWidget *widget)
{
    const qreal ratio = windowImage.devicePixelRatio();
    const QRect rect(widget->mapTo(window, QPoint(0, 0)), widget->size());
    return backgroundAndInk(windowImage, QRect((rect.topLeft() * ratio), (rect.size() * ratio)));
}

} // namespace TestSupport
