#pragma once

#include "OrvoCore/OrvoColor.h"

#include <QSizeF>

// A text shadow. Present but disabled differs from absent (an optional of this).
struct OrvoShadowAttrs {
    bool enabled = false;
    double blur = 0;
    OrvoColor color = OrvoColor::black();
    QSizeF offset{0, 0};

    OrvoShadowAttrs() = default;
    OrvoShadowAttrs(bool enabled, double blur, OrvoColor color, QSizeF offset)
        : enabled(enabled), blur(blur), color(std::move(color)), offset(offset) {}

    // Exact floating-point comparison (QSizeF's own is fuzzy): NaN equals nothing.
    friend bool operator==(const OrvoShadowAttrs &a, const OrvoShadowAttrs &b)
    {
        return a.enabled == b.enabled && a.blur == b.blur && a.color == b.color
            && a.offset.width() == b.offset.width() && a.offset.height() == b.offset.height();
    }
};
