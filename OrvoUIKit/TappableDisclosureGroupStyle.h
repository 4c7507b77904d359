#pragma once

// Where the chevron of a TappableDisclosureGroup stands in its header row.
struct TappableDisclosureGroupStyle {
    enum class ChevronPlacement { Leading, Trailing };

    ChevronPlacement placement = ChevronPlacement::Leading;

    friend bool operator==(const TappableDisclosureGroupStyle &, const TappableDisclosureGroupStyle &) = default;
};
