#include "Ferrolink/Shell/MainWindow.h"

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
    auto *empty = new QWidget(this);
    empty->setObjectName(QStringLiteral("contentView"));
    setCentralWidget(empty);
}

void MainWindow::setContentView(QWidget *content)
{
    // setCentralWidget deletes the widget it replaces.
    setCentralWidget(content);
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
    activateWindow();
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    emit shown();
}
