/*
 * Holds a border's switch, clipping flag, colour and width, by default off, black and zero wide.
 * Equality compares every field exactly, even for disabled borders, so a NaN width equals nothing.
 */
#pragma once

#include "OrvoCore/OrvoColor.h"

// A box border.
struct OrvoBorderAttrs {
    bool enabled = false;
    bool clipsContent = false;
    OrvoColor color = OrvoColor::black();
    double width = 0;

    OrvoBorderAttrs() = default;
    OrvoBorderAttrs(bool enabled, bool clipsContent, OrvoColor color, double width)
        : enabled(enabled), clipsContent(clipsContent), color(std::move(color)), width(width) {}

    friend bool operator==(const OrvoBorderAttrs &a, const OrvoBorderAttrs &b)
    {
        return a.enabled == b.enabled && a.clipsContent == b.clipsContent && a.color == b.color
            && a.width == b.width;
    }
};
