#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>

// The symbols of the site pane ("arrow.up", "eject", "folder.badge.plus", …) as icons in one
// colour, drawn as vector glyphs so they read the same on every icon theme and palette. Names
// the kit's SymbolIcon draws come from there; an unknown name gives a null icon.
namespace PaneSymbols {

QIcon icon(const QString &symbol, const QColor &color);

// Every name icon() draws here (the kit's own names not included).
QStringList names();

} // namespace PaneSymbols
