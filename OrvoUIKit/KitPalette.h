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
