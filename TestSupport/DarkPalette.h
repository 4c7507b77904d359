/*
 * Builds a fixed palette in two passes, one colour per role for every state and then a grey for
 * disabled text, and returns it by value for the caller to apply.
 */
#pragma once

// The dark colour scheme the screenshot programs render with, one for all of them, so that every
// view is judged against the same colours.

#include <QColor>
#include <QPalette>

namespace TestSupport {

inline QPalette darkPalette()
{
    // Shared values: text serves four roles and control backs both buttons and tooltips, so an
    // edit here shifts them together.
    const QColor text(0xe8, 0xe8, 0xea);
    const QColor control(0x3a, 0x3a, 0x3e);
    const QColor disabled(0x7a, 0x7a, 0x80);
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2e));
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, QColor(0x1f, 0x1f, 0x22));
    p.setColor(QPalette::AlternateBase, QColor(0x33, 0x33, 0x37));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, control);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(0x2f, 0x6f, 0xd6));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(0x5a, 0x9c, 0xff));
    p.setColor(QPalette::PlaceholderText, QColor(0x8a, 0x8a, 0x90));
    p.setColor(QPalette::ToolTipBase, control);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Mid, QColor(0x46, 0x46, 0x48));
    p.setColor(QPalette::Light, QColor(0x50, 0x50, 0x54));
    p.setColor(QPalette::Midlight, QColor(0x42, 0x42, 0x46));
    p.setColor(QPalette::Dark, QColor(0x19, 0x19, 0x1b));
    p.setColor(QPalette::Shadow, QColor(0x0a, 0x0a, 0x0a));
    // setColor without a group writes the active, inactive and disabled groups alike, so this loop
    // must come last or the grey would be overwritten. Other roles, such as PlaceholderText, keep
    // one colour in all three.
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled);
    return p;
}

} // namespace TestSupport
