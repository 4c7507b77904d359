#pragma once

#include <QtGlobal>

// Column arithmetic of the photo grid, free of any widget.
struct PhotoGridColumnLayout {
    qint64 columnCount = 1;
    double columnWidth = 0; // width of the slot a cell sits in
    double cellWidth = 0;   // width of the cell itself (less than the slot for fixed adaptive cells)
    double gridWidth = 0;   // n × slot + (n − 1) × spacing
    double leadingMargin = 0; // where the grid starts inside the available width

    // Bounded layout: n columns of min(width, maximumCellSize), never more columns than items,
    // at least one; the grid is centred. A non-positive minimum + spacing gives one column.
    static PhotoGridColumnLayout columnLayout(double availableWidth, double maximumCellSize,
                                              double minimumCellSize, double spacing, qint64 itemCount);
    // Adaptive layout: as many columns of at least minimumCellSize as fit, sharing the width;
    // with fixedCellSize each cell is exactly minimumCellSize wide, centred in its slot.
    static PhotoGridColumnLayout adaptiveLayout(double availableWidth, double minimumCellSize, double spacing,
                                                bool fixedCellSize);
};
