/*
 * Turns arrow and Escape key presses inside a view into calls to the given actions. apply()
 * creates the filter and lets watch() install it on the view and the widgets below it;
 * eventFilter() adds widgets that arrive later and handles the keys. A key passes through twice,
 * first as ShortcutOverride to claim it and then as KeyPress to act on it.
 */
#include "OrvoUIKit/Photos/ArrowKeyNavigationModifier.h"

#include <QChildEvent>
#include <QKeyEvent>
#include <QWidget>

ArrowKeyNavigationModifier::ArrowKeyNavigationModifier(Actions actions, QObject *parent)
    : QObject(parent), m_actions(std::move(actions))
{
}

ArrowKeyNavigationModifier *ArrowKeyNavigationModifier::apply(QWidget *view, Actions actions)
{
    // The view is the parent, so the modifier is destroyed along with it.
    auto *modifier = new ArrowKeyNavigationModifier(std::move(actions), view);
    view->setFocusPolicy(Qt::StrongFocus);
    modifier->watch(view);
    return modifier;
}

// The keys work wherever focus sits inside the view (a selectable label, a button), so every
// widget below it is watched, also those added later.
void ArrowKeyNavigationModifier::watch(QObject *object)
{
    // Removing first keeps a single installation when a widget is watched again.
    object->removeEventFilter(this);
    object->installEventFilter(this);
    for (QObject *child : object->children()) {
        if (child->isWidgetType())
            watch(child);
    }
}

bool ArrowKeyNavigationModifier::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::ChildAdded) {
        QObject *child = static_cast<QChildEvent *>(event)->child();
        if (child && child->isWidgetType())
            watch(child);
        return false;
    }
    Q_UNUSED(watched);
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Arrow keys can carry the keypad modifier, so it is allowed; with Shift, Ctrl or Alt the
        // key passes on.
        if (key->modifiers() & ~Qt::KeypadModifier)
            return false;
        bool handled = false;
        // Asked once for each of the two events, so canGoPrevious and canGoNext should be free of
        // side effects.
        if (key->key() == Qt::Key_Left && m_actions.canGoPrevious && m_actions.canGoPrevious())
            handled = true;
        else if (key->key() == Qt::Key_Right && m_actions.canGoNext && m_actions.canGoNext())
            handled = true;
        else if (key->key() == Qt::Key_Escape)
            handled = true;
        if (!handled)
            return false;
        if (event->type() == QEvent::ShortcutOverride) {
            // Claim the key before any shortcut of the window does.
            event->accept();
            return true;
        }
        if (key->key() == Qt::Key_Left) {
            if (m_actions.onPrevious) m_actions.onPrevious();
        } else if (key->key() == Qt::Key_Right) {
            if (m_actions.onNext) m_actions.onNext();
        } else if (m_actions.onDismiss) {
            m_actions.onDismiss();
        }
        return true;
    }
    return false;
}
