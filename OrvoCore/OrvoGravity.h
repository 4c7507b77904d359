#pragma once

#include <QString>

#include <optional>

// How a graphic fills its frame.
enum class OrvoGravity {
    Fill,
    ResizeAspect,
    ResizeAspectFill,
};

// The file's word for a gravity, compared without case and untrimmed; anything else, the
// empty text and no text give Fill.
OrvoGravity orvoGravityFromXmlValue(const std::optional<QString> &xmlValue);
