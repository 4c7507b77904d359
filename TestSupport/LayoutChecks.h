#pragma once

// Whether a window shows all of its texts: for tests that lay a window out at a larger font.

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QWidget>

namespace TestSupport {

// The texts of the window's shown labels and buttons that do not fit the room they were given:
// a wrapping label whose lines need more height than it has, a one-line label or a button whose
// text needs more width. Each as "objectName: text".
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
        } else if (label->sizePolicy().horizontalPolicy() != QSizePolicy::Ignored
                   && label->minimumSizeHint().width() > label->width()) {
            cut << describe(label, label->text(),
                            QStringLiteral("needs %1 px of width, has %2").arg(label->minimumSizeHint().width()).arg(label->width()));
        }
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
    }
    return cut;
}

} // namespace TestSupport
