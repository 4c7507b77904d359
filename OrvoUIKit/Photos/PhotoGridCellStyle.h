#pragma once

// The three looks of a grid cell.
enum class PhotoGridCellStyle {
    Plain,
    Matted,
    Polaroid,
};
