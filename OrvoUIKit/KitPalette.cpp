/*
 * Derives legible colours and scaled fonts from widgets and palettes. A caller can sample what
 * lies behind a widget with backgroundBehind and pass that colour to readableOn, which flattens
 * its inputs with over and searches for a lightness that satisfies contrastRatio. Nothing is
 * cached here, so results have to be asked for again after a palette, font or parent changes.
 */
#include "OrvoUIKit/KitPalette.h"

#include <QFontDatabase>
#include <QHash>
#include <QImage>
#include <QPalette>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace KitPalette {

QColor red() { return QColor(0xE5, 0x39, 0x35); }
QColor orange() { return QColor(0xEF, 0x8A, 0x00); }
QColor green() { return QColor(0x2E, 0xB8, 0x4B); }
QColor blue() { return QColor(0x1E, 0x6F, 0xE0); }
QColor gray() { return QColor(0x8E, 0x8E, 0x93); }

// Alpha is ignored, so a translucent colour has to go through over first. The order of the
// arguments does not matter: black and white give (1 + 0.05) / (0 + 0.05) = 21 either way.
double contrastRatio(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The background's own alpha is not read; it counts as opaque. Black at alpha 0.5 over white gives
// 0 * 0.5 + 1 * 0.5 = 0.5 in each channel.
QColor over(const QColor &color, const QColor &background)
{
    const double a = color.alphaF();
    const auto mix = [a](double top, double bottom) { return top * a + bottom * (1.0 - a); };
    return QColor::fromRgbF(float(mix(color.redF(), background.redF())), float(mix(color.greenF(), background.greenF())),
                            float(mix(color.blueF(), background.blueF())));
}

QColor readableOn(const QColor &tint, const QColor &background, double minimum)
{
    // Both colours are made opaque before measuring, the background on white and then the tint on
    // that result.
    const QColor base = over(background, Qt::white);
    const QColor start = over(tint, base);
    // A margin over the minimum: the colour is rounded to 8 bits per channel afterwards.
    const double wanted = minimum + 0.1;
    if (contrastRatio(start, base) >= wanted)
        return start;
    const QColor hsl = start.toHsl();
    // Moves towards whichever extreme contrasts more. On white, black gives 21 and white gives 1,
    // so the colour is darkened.
    const bool darken = contrastRatio(Qt::black, base) >= contrastRatio(Qt::white, base);
    // The least change of lightness that reaches the contrast; the ratio grows monotonically
    // as the lightness moves away from the background's.
    double near = hsl.lightnessF();
    double far = darken ? 0.0 : 1.0;
    // Each step halves the range between near, which fails the contrast, and far, which passes it
    // or is the untried extreme. Returning far therefore keeps the passing side. If no lightness
    // tried passes, far stays at 0 or 1 and the result is black or white.
    for (int step = 0; step < 24; ++step) {
        const double middle = (near + far) / 2;
        const QColor candidate = QColor::fromHslF(hsl.hslHueF(), hsl.hslSaturationF(), float(middle)).toRgb();
        if (contrastRatio(candidate, base) >= wanted)
            far = middle;
        else
            near = middle;
    }
    return QColor::fromHslF(hsl.hslHueF(), hsl.hslSaturationF(), float(far)).toRgb();
}

QColor backgroundBehind(const QWidget *widget)
{
    const QWidget *parent = widget->parentWidget();
    // A window has no parent painting behind it, and a widget without area would give an empty
    // image, in which pixel(0, 0) below does not exist.
    if (!parent || widget->isWindow() || widget->width() <= 0 || widget->height() <= 0)
        return widget->palette().color(QPalette::Window);
    // The parent alone, without its children: the frame or fill it draws, over the window colour.
    QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // The region is in the parent's coordinates, and its top left corner lands on the image's
    // origin. Leaving out DrawChildren keeps the widget itself and its siblings out of the sample.
    // The cast is needed because render is not const.
    const_cast<QWidget *>(parent)->render(&image, QPoint(), QRegion(widget->geometry()),
                                          QWidget::DrawWindowBackground);
    QHash<QRgb, int> counts;
    QRgb most = image.pixel(0, 0);
    int mostCount = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // The running maximum makes a second pass over the hash unnecessary; on a tie, the
            // colour that reached the count first stays.
            const int count = ++counts[line[x]];
            if (count > mostCount) {
                mostCount = count;
                most = line[x];
            }
        }
    }
    // The image holds premultiplied pixels while over expects plain channels. Where the parent
    // painted nothing, alpha is 0 and the window colour comes out unchanged.
    return over(QColor::fromRgba(qUnpremultiply(most)), parent->palette().color(QPalette::Window));
}

QColor warningText(const QColor &background) { return readableOn(orange(), background); }
QColor errorText(const QColor &background) { return readableOn(red(), background); }

QColor secondary(const QWidget *widget)
{
    QColor color = widget->palette().color(QPalette::WindowText);
    color.setAlphaF(0.6f);
    return color;
}

namespace {

QFont scaled(const QWidget *widget, qreal scale, bool bold)
{
    QFont font = widget->font();
    // A font sized in pixels reports a point size of -1, so its pixel size is scaled instead, with
    // a floor of 8: 20 px at 0.85 gives 17, while 9 px at 0.78 rounds to 7 and becomes 8.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * scale);
    else
        font.setPixelSize(qMax(8, qRound(font.pixelSize() * scale)));
    font.setBold(bold);
    return font;
}

} // namespace

QFont caption(const QWidget *widget, bool bold) { return scaled(widget, 0.85, bold); }
QFont caption2(const QWidget *widget, bool bold) { return scaled(widget, 0.78, bold); }
QFont headline(const QWidget *widget) { return scaled(widget, 1.0, true); }

QFont monospaced(const QWidget *widget, qreal scale)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFont base = widget->font();
    if (base.pointSizeF() > 0)
        font.setPointSizeF(base.pointSizeF() * scale);
    return font;
}

// Labels, text views and buttons draw their text from different palette roles, so all three are
// set. No colour group is named, so the disabled state takes this colour too.
void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

} // namespace KitPalette
