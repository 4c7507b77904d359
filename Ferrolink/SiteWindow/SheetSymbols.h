#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

// The symbols of the site editor and the sheets: the kit's own (SymbolIcon) and the few more
// these views need ("eye", "server.rack", "arrow.down.circle", …), drawn the same way as vector
// glyphs in one colour. An unknown name gives a null icon.
namespace SheetSymbols {

QIcon icon(const QString &symbol, const QColor &color);

} // namespace SheetSymbols
