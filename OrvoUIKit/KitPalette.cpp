#include "OrvoUIKit/KitPalette.h"

#include <QFontDatabase>
#include <QPalette>
#include <QWidget>

namespace KitPalette {

QColor red() { return QColor(0xE5, 0x39, 0x35); }
QColor orange() { return QColor(0xEF, 0x8A, 0x00); }
QColor green() { return QColor(0x2E, 0xB8, 0x4B); }
QColor blue() { return QColor(0x1E, 0x6F, 0xE0); }
QColor gray() { return QColor(0x8E, 0x8E, 0x93); }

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

void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

} // namespace KitPalette
