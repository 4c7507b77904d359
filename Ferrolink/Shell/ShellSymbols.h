#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

// The symbols of the main window that the kit's SymbolIcon does not draw ("lock.fill",
// "network", "plus", "ellipsis.circle", "externaldrive.badge.wifi", "sidebar.left",
// "square.and.arrow.down", "dot.radiowaves.left.and.right"), drawn the same way: vector glyphs on
// a 16 × 16 grid in one colour. Any other name is passed on to SymbolIcon.
namespace ShellSymbols {

QIcon icon(const QString &symbol, const QColor &color);

} // namespace ShellSymbols
