#pragma once

class QWidget;

// Windows that make room for their texts.
namespace KitLayout {

// Makes the window as tall as its layout needs at its present width (wrapped texts counted at
// that width), when it is not already; it never shrinks it. For a dialog whose content grows
// while it shows (a note appears, the font grows): Qt raises only the minimum size then, which
// does not count wrapped lines, so the new text would be squeezed and cut.
void growToFit(QWidget *window);

} // namespace KitLayout
