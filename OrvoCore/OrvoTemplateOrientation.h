#pragma once

// A template file's orientation, told by the suffix of its name; Neutral when it has none.
enum class OrvoTemplateOrientation {
    Landscape,
    Portrait,
    Neutral,
};
