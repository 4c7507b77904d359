#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

// The few system symbols the kit shows ("trash", "chevron.right", …), drawn as vector glyphs in
// one colour at any size, so that tints and coloured chips look the same on every desktop and
// icon theme. An unknown name gives a null icon.
namespace SymbolIcon {

QIcon icon(const QString &symbol, const QColor &color);

// Every name icon() draws.
QStringList names();

} // namespace SymbolIcon
