/*
 * Turns mouse, keyboard and assistive-technology input on the listing into signals that carry a
 * copy of the row's entry. Each route first resolves a model index to an entry with fileAt, then
 * asks RemoteListingPresentation::press what the row's kind calls for, so the routes agree. Mouse
 * presses go through handlePress, which either emits at once or leaves a pending row in
 * m_pressedRow for the release to complete. Keys and row actions meet in activate and menuForRow,
 * which bring the row into view before emitting. Nothing is ever selected: the view's current
 * index serves as the keyboard focus.
 */
#include "Ferrolink/SiteWindow/RemoteListingList.h"

#include "Ferrolink/SiteWindow/RemoteListingModel.h"
#include "Ferrolink/SiteWindow/RemoteListingPresentation.h"
#include "OrvoUIKit/KitAccessibility.h"

#include <QAccessible>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>

namespace P = RemoteListingPresentation;

RemoteListingList::RemoteListingList(QWidget *parent) : QListView(parent)
{
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(false);
    setUniformItemSizes(true);
    setLayoutMode(QListView::SinglePass);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // This policy is what sends context-menu requests to contextMenuEvent.
    setContextMenuPolicy(Qt::DefaultContextMenu);
    setMouseTracking(false);
    KitAccessibility::RowActions actions;
    actions.names = [](const QModelIndex &) {
        return QStringList{QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::showMenuAction()};
    };
    // Whatever is not the show-menu action counts as a press.
    actions.run = [this](const QModelIndex &index, const QString &name) {
        if (name == QAccessibleActionInterface::showMenuAction())
            menuForRow(index);
        else
            activate(index);
    };
    KitAccessibility::setRowActions(this, std::move(actions));
}

void RemoteListingList::rowsInserted(const QModelIndex &parent, int start, int end)
{
    // The base class takes in the new rows before one of them is made current.
    QListView::rowsInserted(parent, start, end);
    // With the focus here, a new folder's rows show where it is, so the arrow keys and Enter
    // have a row to start from.
    if (hasFocus() && !currentIndex().isValid() && model())
        selectionModel()->setCurrentIndex(model()->index(0, 0, rootIndex()), QItemSelectionModel::NoUpdate);
}

// Asks press() about a primary press inside the content, so the answer is Open or ActionMenu,
// nothing else.
void RemoteListingList::activate(const QModelIndex &index)
{
    const auto file = fileAt(index);
    if (!file)
        return;
    const QPoint under = bringForward(index);
    if (P::press(file->kind, true, false) == P::Press::Open) {
        emit rowClicked(*file);
        return;
    }
    emit actionMenuRequested(*file, under);
}

// On an empty model the result is an invalid index; fileAt turns that into no entry, and the
// callers then do nothing.
QModelIndex RemoteListingList::focusedRow() const
{
    if (currentIndex().isValid())
        return currentIndex();
    return model() ? model()->index(0, 0) : QModelIndex();
}

// Needs a valid index. Scrolling comes before visualRect, because the rectangle depends on the
// scroll position. A row at (0, 100) sized 400 by 40 has its content from (14, 104) to (385, 135),
// so the menu point is (14, 135) in the viewport, then mapped to the screen.
QPoint RemoteListingList::bringForward(const QModelIndex &index)
{
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    scrollTo(index);
    return viewport()->mapToGlobal(P::contentRect(visualRect(index)).bottomLeft());
}

std::optional<RemoteFile> RemoteListingList::fileAt(const QModelIndex &index) const
{
    if (!index.isValid())
        return std::nullopt;
    return index.data(RemoteListingModel::EntryRole).value<RemoteFile>();
}

void RemoteListingList::handlePress(QMouseEvent *event, bool isDoubleClick)
{
    // A new press drops any click still pending, whichever button it is.
    m_pressedRow = QPersistentModelIndex();
    const bool secondary = event->button() == Qt::RightButton;
    if (event->button() != Qt::LeftButton && !secondary) {
        event->ignore();
        return;
    }
    event->accept();
    const QPoint position = event->position().toPoint();
    const QModelIndex index = indexAt(position);
    const auto file = fileAt(index);
    if (!file)
        return;
    setFocus(Qt::MouseFocusReason);
    // The base class's press handler is not called, so the focused row is set here.
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    const bool inContent = P::contentRect(visualRect(index)).contains(position);
    const QPoint global = event->globalPosition().toPoint();
    switch (P::press(file->kind, inContent, secondary)) {
    case P::Press::ActionMenu:
        emit actionMenuRequested(*file, global);
        return;
    case P::Press::ContextMenu:
        emit contextMenuRequested(*file, global);
        return;
    // A folder or link waits for the release, while both menus above are emitted on the press
    // itself.
    case P::Press::Open:
        // The second press of a double click finds the folder already opening.
        if (!isDoubleClick)
            m_pressedRow = index;
        return;
    case P::Press::Nothing:
        return;
    }
}

void RemoteListingList::mousePressEvent(QMouseEvent *event)
{
    handlePress(event, false);
}

// Qt delivers this in place of the second press, so a file row pressed twice quickly asks for its
// menu both times.
void RemoteListingList::mouseDoubleClickEvent(QMouseEvent *event)
{
    handlePress(event, true);
}

void RemoteListingList::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    // The pending row is taken and cleared before emitting, so a slot cannot find a stale click.
    // Being persistent, it follows its row through model edits and turns invalid if the row is
    // removed, which cancels the click.
    const QPersistentModelIndex pressed = m_pressedRow;
    m_pressedRow = QPersistentModelIndex();
    if (!pressed.isValid() || event->button() != Qt::LeftButton)
        return;
    const QPoint position = event->position().toPoint();
    // A click: released over the content of the row it was pressed on.
    if (indexAt(position) != QModelIndex(pressed)
        || !P::contentRect(visualRect(pressed)).contains(position))
        return;
    if (const auto file = fileAt(pressed))
        emit rowClicked(*file);
}

void RemoteListingList::mouseMoveEvent(QMouseEvent *event)
{
    // No drag selection, no drags out.
    event->accept();
}

void RemoteListingList::contextMenuEvent(QContextMenuEvent *event)
{
    event->accept();
    // Mouse presses were handled when they came; only the keyboard's request is left.
    if (event->reason() == QContextMenuEvent::Keyboard)
        menuForFocusedRow();
}

void RemoteListingList::keyPressEvent(QKeyEvent *event)
{
    const bool menuKey = event->key() == Qt::Key_Menu
        || (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier);
    if (menuKey) {
        event->accept();
        menuForFocusedRow();
        return;
    }
    // Up a folder, as in a file manager.
    if ((event->key() == Qt::Key_Backspace && !(event->modifiers() & ~Qt::KeypadModifier))
        || (event->key() == Qt::Key_Up && event->modifiers() == Qt::AltModifier)) {
        event->accept();
        emit upRequested();
        return;
    }
    // Enter does what a click on the focused row does; other keys than these start nothing.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // The keypad's Enter carries KeypadModifier, so that one modifier is let through.
        if (event->modifiers() & ~Qt::KeypadModifier) {
            event->ignore();
            return;
        }
        event->accept();
        activate(focusedRow());
        return;
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        QListView::keyPressEvent(event);
        return;
    default:
        // Ignored keys go on to the parent widget and never reach QListView's type-to-find.
        event->ignore();
        return;
    }
}

void RemoteListingList::menuForFocusedRow()
{
    menuForRow(focusedRow());
}

void RemoteListingList::menuForRow(const QModelIndex &index)
{
    const auto file = fileAt(index);
    if (!file)
        return;
    const QPoint global = bringForward(index);
    // With the secondary button inside the content, a file gives ActionMenu and a folder or link
    // ContextMenu; no other answer is possible.
    if (P::press(file->kind, true, true) == P::Press::ActionMenu)
        emit actionMenuRequested(*file, global);
    else
        emit contextMenuRequested(*file, global);
}
