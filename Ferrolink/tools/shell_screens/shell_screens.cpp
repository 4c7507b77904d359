// Renders the shell's windows into PNG files. Run offscreen, e.g.
//   QT_QPA_PLATFORM=offscreen shell_screens /tmp/shots
// (QT_SCALE_FACTOR=2 for a high-density screen; --dark for a dark palette).

#include "TestSupport/DarkPalette.h"
#include "TestSupport/ShotFont.h"
#include "Ferrolink/Shell/MainWindow.h"
#include "Ferrolink/Shell/PeerSendSheet.h"
#include "OrvoNearcast/NearcastSender/PeerBrowser.h"
#include "OrvoUIKit/LoginItemPanel/LoginItemPanel.h"
#include "Platform/DnsSd/FakeBackend.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPalette>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace Platform::DnsSd;

namespace {

// Twenty rounds, because handling one event often posts others: a show leads to a layout, and that
// to a paint. processEvents does not wait, so a timer that is not yet due stays pending.
void settle()
{
    for (int i = 0; i < 20; ++i)
        QApplication::processEvents();
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    // The folder counts only as the first argument. "/tmp/shots --dark" writes to /tmp/shots,
    // while "--dark" alone starts with a dash and falls back to the temporary folder.
    const QString out = args.size() > 1 && !args.at(1).startsWith(u'-') ? args.at(1) : QDir::tempPath();
    QDir().mkpath(out);
    if (args.contains(QStringLiteral("--dark"))) {
        // Fusion draws with the application palette, which a native style may ignore, so the style
        // changes together with the colours.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(TestSupport::darkPalette());
    }
    TestSupport::applyFontSize(args);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/ferrolink/com.halvane.Ferrolink.svg")));
    QApplication::windowIcon().pixmap(128, 128).save(out + QStringLiteral("/icon.png"));

    // The command handler does nothing, so no menu command can act during the run.
    MainWindow window([](AppMenus::Command) {});
    window.show();
    settle();
    window.grab().save(out + QStringLiteral("/main-window.png"));

    LoginItemPanel login;
    login.setWindowTitle(QStringLiteral("Launch at Login"));
    login.resize(500, 470);
    login.show();
    settle();
    login.grab().save(out + QStringLiteral("/login-item.png"));

    QTemporaryDir dir;
    // The sheet is handed the URL of a real file. It is closed before use so that its content is
    // on disk.
    QFile document(dir.filePath(QStringLiteral("Two Sites.orvosites")));
    document.open(QIODevice::WriteOnly);
    document.write("{}");
    document.close();
    const NearcastConfig config(QStringLiteral("Ferrolink"), {.deviceName = QStringLiteral("Laptop"),
                                                              .peerID = QStringLiteral("self"),
                                                              .destinationDirectory = dir.filePath(QStringLiteral("in"))});
    // Stands in for service discovery: a peer appears only when report() is called. It is declared
    // before the sheet, which takes a pointer to it, so it is destroyed after the sheet.
    FakeBackend backend;
    // The sheet is a child of the window but lives on the stack. Being declared later it is
    // destroyed first and leaves the parent's child list, so the window does not delete it a
    // second time.
    PeerSendSheet sheet({QUuid::createUuid(), QUrl::fromLocalFile(document.fileName()), 2}, config, &window, &backend);
    // open() returns at once, unlike exec(), so the grab below can run while the sheet is up.
    sheet.open();
    settle();
    sheet.grab().save(out + QStringLiteral("/send-sheet-empty.png"));

    // Null when nothing browses for this service type; the peer picture is then skipped.
    if (FakeBrowser *browser = backend.browser(QStringLiteral("_orvonearcast._tcp"))) {
        const ServiceInstance studio{QStringLiteral("Studio - Ferrolink"), QStringLiteral("_orvonearcast._tcp"),
                                     QStringLiteral("local"), 1, Protocol::IPv4};
        // A second configuration plays the other machine. Its own txtRecord() supplies the
        // reported record, so the fields are built by the same code as a real announcement. Its
        // peerID differs from the "self" used above.
        const NearcastConfig other(QStringLiteral("Ferrolink"), {.deviceName = QStringLiteral("Studio"),
                                                                 .appVersion = QStringLiteral("0.1.0"),
                                                                 .peerID = QStringLiteral("studio"),
                                                                 .accepts = AcceptPolicy::parsing(QStringLiteral(".orvosites")),
                                                                 .destinationDirectory = dir.filePath(QStringLiteral("s"))});
        browser->report({BrowseResult{studio, TxtRecord::fromMap(other.txtRecord())}});
        // Ends as soon as the sheet's browser lists the peer, after 50 rounds at the latest. The
        // 20 ms caps one round; a round with no pending events returns earlier.
        for (int i = 0; i < 50 && sheet.browser().peers().isEmpty(); ++i) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        settle();
        sheet.grab().save(out + QStringLiteral("/send-sheet-peer.png"));
    }
    // Tells the caller where the pictures went, which matters when the folder was the fallback.
    std::printf("%s\n", qPrintable(out));
    return 0;
}
