#include "OrvoLog/Log.h"

#include <QApplication>
#include <QLabel>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("halvane"));
    QApplication::setApplicationName(QStringLiteral("Ferrolink"));
    Log::shared().info(QStringLiteral("app"), QStringLiteral("Ferrolink starting"));

    QLabel window(QStringLiteral("Ferrolink"));
    window.setWindowTitle(QStringLiteral("Ferrolink"));
    window.resize(1000, 640);
    window.show();
    return app.exec();
}
