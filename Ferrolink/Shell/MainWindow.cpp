#include "Ferrolink/Shell/MainWindow.h"

#include "OrvoUIKit/KitText.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QShowEvent>

MainWindow::MainWindow(std::function<void(AppMenus::Command)> handler, QWidget *parent)
    : QMainWindow(parent), m_handler(std::move(handler))
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Ferrolink"));
    setAccessibleName(QStringLiteral("Ferrolink"));
    resize(defaultWidth, defaultHeight);
    menuBar()->setObjectName(QStringLiteral("menuBar"));
    AppMenus::populate(menuBar(), [this](AppMenus::Command command) {
        if (m_handler)
            m_handler(command);
    });
    // A window-modal sheet blocks the window's own shortcuts; the sheets carry the menus'.
    qApp->installEventFilter(this);
    auto *empty = new QWidget(this);
    empty->setObjectName(QStringLiteral("contentView"));
    setCentralWidget(empty);
}

void MainWindow::setContentView(QWidget *content)
{
    // setCentralWidget deletes the widget it replaces.
    setCentralWidget(content);
    // The content names what it shows (the selected site), or the window keeps its own name.
    const auto follow = [this](const QString &title) {
        setWindowTitle(KitText::windowTitle(title.isEmpty() ? QStringLiteral("Ferrolink") : title));
    };
    follow(content ? content->windowTitle() : QString());
    if (content)
        connect(content, &QWidget::windowTitleChanged, this, follow);
}

QWidget *MainWindow::contentView() const
{
    return centralWidget();
}

void MainWindow::bringToFront()
{
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    // A dialog that waits for an answer keeps the keyboard: activating the window under it would
    // leave Enter and Escape going nowhere until the dialog is clicked.
    QWidget *dialog = QApplication::activeModalWidget();
    if (dialog && dialog->isVisible()) {
        dialog->raise();
        dialog->activateWindow();
        return;
    }
    activateWindow();
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    emit shown();
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Show || !watched->isWidgetType())
        return QMainWindow::eventFilter(watched, event);
    auto *shown = static_cast<QWidget *>(watched);
    if (shown == this || !shown->isWindow() || shown->windowType() == Qt::Popup
        || shown->windowType() == Qt::ToolTip)
        return QMainWindow::eventFilter(watched, event);
    // A window opened from this one, or from one of its sheets.
    bool ours = false;
    for (QWidget *owner = shown->parentWidget(); owner && !ours; owner = owner->window()->parentWidget())
        ours = owner->window() == this;
    if (!ours)
        return QMainWindow::eventFilter(watched, event);
    for (QAction *menuAction : menuBar()->actions()) {
        if (!menuAction->menu())
            continue;
        for (QAction *action : menuAction->menu()->actions()) {
            if (!action->shortcut().isEmpty() && !shown->actions().contains(action))
                shown->addAction(action);
        }
    }
    return QMainWindow::eventFilter(watched, event);
}
