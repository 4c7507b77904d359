#pragma once

#include <QDialog>
#include <QModelIndex>
#include <QPoint>

#include <functional>
#include <memory>

class QLabel;
class QStackedWidget;
class QToolButton;
class QAction;
class QTreeView;
class TransferQueue;
class TransfersListModel;

// The sheet of one site's transfers: downloads, then uploads, newest first, with progress,
// status and a control per row, and Options to clear the finished items or cancel everything.
// Opened with open(), window-modal over its parent. Closing it ("Done") neither cancels nor
// pauses anything. Rows follow the queue as it publishes: only the rows that changed are
// redrawn.
class TransfersView : public QDialog {
    Q_OBJECT
public:
    // Shows the file in the file manager; FileManagerReveal by default.
    using Reveal = std::function<void(const QString &path)>;

    TransfersView(std::shared_ptr<TransferQueue> queue, QWidget *parent = nullptr);
    ~TransfersView() override;

    TransfersListModel *listModel() const { return m_model; }
    QTreeView *listView() const { return m_view; }
    void setReveal(Reveal reveal) { m_reveal = std::move(reveal); }

    // The names of the row controls' accessibility actions.
    static QString cancelActionName();
    static QString revealActionName();

    // The row controls, also reachable from the keyboard, the row's context menu and the rows'
    // accessibility actions.
    void cancelItemAt(const QModelIndex &index);
    void revealItemAt(const QModelIndex &index);

protected:
    // Delete cancels the selected transfer; the context-menu key and Shift+F10 open its menu.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refreshChrome();
    void activateTrailing(const QModelIndex &index);
    // The row's menu (cancel, reveal), opened at a point of the screen.
    void showRowMenu(const QModelIndex &index, const QPoint &globalPos);
    // The menu of the row the keyboard acts on, under that row.
    void showFocusedRowMenu();
    // The current transfer row, else the selected one, else the first; none without transfers.
    QModelIndex focusedRow() const;

    std::shared_ptr<TransferQueue> m_queue;
    TransfersListModel *m_model = nullptr;
    QStackedWidget *m_stack = nullptr;
    QTreeView *m_view = nullptr;
    QToolButton *m_options = nullptr;
    QAction *m_clearCompleted = nullptr;
    QAction *m_cancelAll = nullptr;
    Reveal m_reveal;
};
