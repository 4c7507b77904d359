/*
 * Pairs an on/off flag with a fill colour; the default is off and white, and equality compares the
 * colour even when both are off.
 */
#pragma once

#include "OrvoCore/OrvoColor.h"

// A box background.
struct OrvoBackgroundAttrs {
    bool enabled = false;
    OrvoColor color = OrvoColor::white();

    OrvoBackgroundAttrs() = default;
    OrvoBackgroundAttrs(bool enabled, OrvoColor color) : enabled(enabled), color(std::move(color)) {}

    friend bool operator==(const OrvoBackgroundAttrs &a, const OrvoBackgroundAttrs &b)
    {
        return a.enabled == b.enabled && a.color == b.color;
    }
};
