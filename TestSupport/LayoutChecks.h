#pragma once

// Whether a window shows all of its texts: for tests that lay a window out at a larger font.

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QWidget>

namespace TestSupport {

// The part of the widget that its ancestors hide, up to the window, as a reason; empty when none
// does. Content that a scroll area scrolls stays within reach and counts as shown.
inline QString clippedBy(const QWidget *widget, const QWidget *window)
{
    QRect shown = widget->rect();
    const QWidget *child = widget;
    for (const QWidget *parent = widget->parentWidget(); parent && child != window;
         child = parent, parent = parent->parentWidget()) {
        const auto *area = qobject_cast<const QAbstractScrollArea *>(parent->parentWidget());
        if (area && area->viewport() == parent)
            return {};
        shown.translate(child->pos());
        if (!parent->rect().contains(shown)) {
            const QRect inside = shown.intersected(parent->rect());
            return QStringLiteral("%1x%2 of its %3x%4 px lie outside %5")
                .arg(shown.width() - inside.width()).arg(shown.height() - inside.height())
                .arg(shown.width()).arg(shown.height())
                .arg(parent->objectName().isEmpty() ? QString::fromLatin1(parent->metaObject()->className())
                                                    : parent->objectName());
        }
    }
    return {};
}

// The texts of the window's shown labels and buttons that do not fit the room they were given:
// a wrapping label whose lines need more height than it has or that holds a word wider than
// itself, a one-line label or a button whose text needs more width, and any of them partly
// outside the widgets it lies in. Each as "objectName: text (why)".
inline QStringList cutTexts(QWidget *window)
{
    QStringList cut;
    const auto describe = [](const QWidget *widget, const QString &text, const QString &why) {
        return widget->objectName() + QStringLiteral(": ") + text + QStringLiteral(" (") + why + u')';
    };
    for (QLabel *label : window->findChildren<QLabel *>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty() || !label->pixmap().isNull())
            continue;
        if (label->wordWrap()) {
            const int needed = label->heightForWidth(label->width());
            if (needed > label->height())
                cut << describe(label, label->text(), QStringLiteral("needs %1 px of height, has %2").arg(needed).arg(label->height()));
            // A wrapping label is no narrower than its longest unbreakable piece of text.
            else if (label->minimumSizeHint().width() > label->width())
                cut << describe(label, label->text(),
                                QStringLiteral("a word needs %1 px of width, has %2").arg(label->minimumSizeHint().width()).arg(label->width()));
        } else if (label->sizePolicy().horizontalPolicy() != QSizePolicy::Ignored
                   && label->minimumSizeHint().width() > label->width()) {
            cut << describe(label, label->text(),
                            QStringLiteral("needs %1 px of width, has %2").arg(label->minimumSizeHint().width()).arg(label->width()));
        }
        if (const QString hidden = clippedBy(label, window); !hidden.isEmpty())
            cut << describe(label, label->text(), hidden);
    }
    for (QAbstractButton *button : window->findChildren<QAbstractButton *>()) {
        if (!button->isVisibleTo(window) || button->text().isEmpty())
            continue;
        if (!qobject_cast<QPushButton *>(button) && !qobject_cast<QCheckBox *>(button)
            && !qobject_cast<QRadioButton *>(button))
            continue;
        if (button->sizeHint().width() > button->width() || button->sizeHint().height() > button->height() + 2)
            cut << describe(button, button->text(),
                            QStringLiteral("needs %1x%2, has %3x%4").arg(button->sizeHint().width())
                                .arg(button->sizeHint().height()).arg(button->width()).arg(button->height()));
        if (const QString hidden = clippedBy(button, window); !hidden.isEmpty())
            cut << describe(button, button->text(), hidden);
    }
    return cut;
}

} // namespace TestSupport
