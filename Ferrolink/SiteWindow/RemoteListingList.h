#pragma once

#include "FerrolinkKit/RemoteFile.h"

#include <QListView>
#include <QPersistentModelIndex>

// The rows of the remote listing as a file manager's list without selection: a press on a
// file row's content asks for its action menu (either button, any modifiers, any click count),
// a click on a folder or link row's content opens it, and a secondary press anywhere else on a
// row asks for the row's context menu. The row insets catch nothing of their own. From the
// keyboard, the arrow keys move the focus between rows, Enter does what a click on the focused
// row does, the context-menu key (Menu, Shift+F10) asks for the focused row's menu, and
// Backspace or Alt+Up asks for the enclosing folder. Assistive technology finds the same on each
// row: "Press" does what a click does, "ShowMenu" what the context-menu key does.
class RemoteListingList : public QListView {
    Q_OBJECT
public:
    explicit RemoteListingList(QWidget *parent = nullptr);

signals:
    void actionMenuRequested(const RemoteFile &file, const QPoint &globalPos);
    void contextMenuRequested(const RemoteFile &file, const QPoint &globalPos);
    void rowClicked(const RemoteFile &file);
    // Backspace or Alt+Up.
    void upRequested();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void rowsInserted(const QModelIndex &parent, int start, int end) override;

private:
    // Handles a press; true when it was a folder row's pending click.
    void handlePress(QMouseEvent *event, bool isDoubleClick);
    // What a click on the row's content does: a folder or link opens, a file shows its action
    // menu under the row. Enter and the row's accessibility action come here.
    void activate(const QModelIndex &index);
    void menuForFocusedRow();
    void menuForRow(const QModelIndex &index);
    // The focused row, or the first one while none has been focused.
    QModelIndex focusedRow() const;
    // Makes the row the focused one, in view; the point under its content, where a menu opens.
    QPoint bringForward(const QModelIndex &index);
    std::optional<RemoteFile> fileAt(const QModelIndex &index) const;

    QPersistentModelIndex m_pressedRow;
};
