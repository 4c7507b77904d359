#pragma once

#include <QColor>
#include <QFont>

class QWidget;

// The few named colours and fonts the kit's views share.
namespace KitPalette {

QColor red();
QColor orange();
QColor green();
QColor blue();
QColor gray();

// Readable warning and error texts. Every warning or error text takes its colour from here, so
// that it keeps at least minimumContrast against the background it is drawn on, in light and
// dark palettes alike; the plain orange and red above are for symbols and tints.
constexpr double minimumContrast = 4.5;
// Symbols that carry meaning (a lock, a state) keep at least this much.
constexpr double minimumSymbolContrast = 3.0;
QColor warningText(const QColor &background);
QColor errorText(const QColor &background);
// The colour nearest to tint (same hue and saturation, lightness moved) that reaches the minimum
// contrast against background.
QColor readableOn(const QColor &tint, const QColor &background, double minimum = minimumContrast);
// What a widget is drawn on: its parent's own painting behind it (a group box's fill, a tinted
// card) over the window's background, as the most common colour there. Styles draw some fills
// from images, which no palette colour tells; this asks the painting itself.
QColor backgroundBehind(const QWidget *widget);
// The WCAG contrast ratio of two opaque colours (1 to 21).
double contrastRatio(const QColor &a, const QColor &b);
// color laid over background (color's alpha counts; the result is opaque).
QColor over(const QColor &color, const QColor &background);

// Text drawn quieter than the body: the widget's text colour at reduced strength.
QColor secondary(const QWidget *widget);

// Relative to the widget's font: caption and caption2 smaller, headline bold.
QFont caption(const QWidget *widget, bool bold = false);
QFont caption2(const QWidget *widget, bool bold = false);
QFont headline(const QWidget *widget);
QFont monospaced(const QWidget *widget, qreal scale = 1.0);

// Sets the text colour of a label-like widget.
void setTextColor(QWidget *widget, const QColor &color);

} // namespace KitPalette
