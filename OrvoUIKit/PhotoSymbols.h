#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

// The symbols of the photo views ("chevron.left", "chevron.right", "arrow.counterclockwise",
// "photo"), drawn as vector glyphs in one colour, so they look alike on every icon theme.
// An unknown name gives a null icon.
namespace PhotoSymbols {

QIcon icon(const QString &symbol, const QColor &color);
QStringList names();

} // namespace PhotoSymbols
