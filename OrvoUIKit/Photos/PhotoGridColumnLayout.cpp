/*
 * Turns an available width into a column count, slot width and margins. Both layouts take their
 * count from fittingColumns(); the bounded one then limits it by the items and centres the grid,
 * while the adaptive one shares out the full width.
 */
#include "OrvoUIKit/Photos/PhotoGridColumnLayout.h"

#include <algorithm>
#include <cmath>

namespace {

// Columns of minimum width m that fit into W with spacing s; at least 1 and a sane number
// even for degenerate inputs.
qint64 fittingColumns(double W, double m, double s)
{
    const double divisor = m + s;
    if (!(divisor > 0) || !std::isfinite(W))
        return 1;
    // n columns need n * m + (n - 1) * s, which fits while n <= (W + s) / (m + s): for W = 320, m
    // = 100, s = 10 that is 330 / 110 = 3.
    const double f = (W + s) / divisor;
    if (!std::isfinite(f) || f < 1)
        return 1;
    return qint64(std::min(f, 100000.0));
}

} // namespace

PhotoGridColumnLayout PhotoGridColumnLayout::columnLayout(double W, double M, double m, double s, qint64 itemCount)
{
    PhotoGridColumnLayout layout;
    const qint64 k = fittingColumns(W, m, s);
    const qint64 c = std::max<qint64>(itemCount, 1);
    const qint64 n = std::min(c, k);
    double w = (W - double(n - 1) * s) / double(n);
    // With those numbers and M = 90, three columns shrink from 100 to 90, the grid is 290 wide and
    // the margin 15.
    w = std::min(w, M);
    w = std::max(w, 0.0);
    layout.columnCount = n;
    layout.columnWidth = w;
    layout.cellWidth = w;
    layout.gridWidth = double(n) * w + double(n - 1) * s;
    layout.leadingMargin = std::max((W - layout.gridWidth) * 0.5, 0.0);
    return layout;
}

PhotoGridColumnLayout PhotoGridColumnLayout::adaptiveLayout(double W, double m, double s, bool fixedCellSize)
{
    PhotoGridColumnLayout layout;
    const qint64 n = fittingColumns(W, m, s);
    const double slot = std::max((W - double(n - 1) * s) / double(n), 0.0);
    layout.columnCount = n;
    layout.columnWidth = slot;
    layout.cellWidth = fixedCellSize ? m : slot;
    layout.gridWidth = double(n) * slot + double(n - 1) * s;
    layout.leadingMargin = 0;
    return layout;
}
