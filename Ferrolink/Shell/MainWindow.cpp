#include "Ferrolink/Shell/MainWindow.h"

#include "OrvoUIKit/KitText.h"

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
    activateWindow();
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    emit shown();
}
