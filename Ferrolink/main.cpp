#include "Ferrolink/Shell/FerrolinkApp.h"
#include "Ferrolink/Shell/InstanceHandoff.h"
#include "Platform/Process/DescriptorLimit.h"

#include <QApplication>
#include <QDir>

int main(int argc, char *argv[])
{
    DescriptorLimit::raiseToHard();
    QApplication app(argc, argv);
    FerrolinkApp::setUpIdentity();
    // A later launch hands its documents to the running one and ends before it logs anything.
    InstanceHandoff::Claim claim =
        InstanceHandoff::claim(InstanceHandoff::documentsIn(QCoreApplication::arguments(), QDir::currentPath()));
    if (!claim.handoff)
        return claim.exitCode;
    FerrolinkApp ferrolink(std::move(claim.handoff));
    return QApplication::exec();
}
