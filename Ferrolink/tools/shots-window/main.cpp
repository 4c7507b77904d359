// Renders the main window in its states, for looking at: the empty window, a dozen sites with
// the pane connected to a fake server, the conflict and delete dialogs, the import summary, the
// errors and the send sheet. Usage: shots-window <folder> [--dark] [--font-size=<points>]. Everything it touches lives
// in temporary folders; it never listens on the network.

#include "TestSupport/DarkPalette.h"
#include "TestSupport/OddTexts.h"
#include "TestSupport/ShotFont.h"
#include "Ferrolink/Shell/AppNotice.h"
#include "Ferrolink/Shell/AppNotifications.h"
#include "Ferrolink/Shell/ContentView.h"
#include "Ferrolink/Shell/NearcastService.h"
#include "Ferrolink/Shell/PeerSendSheet.h"
#include "Ferrolink/Shell/SiteHub.h"
#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "Ferrolink/SiteWindow/SiteDetailView.h"
#include "Ferrolink/SiteWindow/ServerDiscoverySheet.h"
#include "Ferrolink/SiteWindow/SiteEditorView.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/SiteDocument.h"
#include "FerrolinkKit/SiteStore.h"
#include "FerrolinkKit/tests/support/FakeRemoteTree.h"
#include "FerrolinkKit/tests/support/FakeSessionFactory.h"
#include "FerrolinkKit/tests/support/FakeTransferSession.h"
#include "FerrolinkKit/TransferQueue.h"
#include "OrvoLog/Log.h"
#include "Platform/DnsSd/FakeBackend.h"
#include "Platform/Secrets/MemorySecretStore.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QPainter>
#include <QPalette>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

namespace {

// Given to NearcastService in place of a receiver that listens. It drops the handlers, so no
// arriving file or failed transfer is ever reported to the window.
class IdleReceiver : public NearcastService::Receiver {
public:
    void setHandlers(FileReceived, TransferFailed) override {}
    void start() override {}
};

// Runs events for the whole time given, with no condition to end it early. It suits changes with
// nothing to ask about, such as a dialog closing or a layout coming to rest.
void settle(int ms = 120)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Checks the condition before running any events, so one that already holds returns at once.
template <typename Predicate>
bool waitFor(Predicate done, int ms = 3000)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked again after the loop, so a condition that came true in the last pass before the
    // deadline still counts.
    return done();
}

// The port does not follow from the protocol: an FTP site must be given 21 by its caller, or it
// keeps 22. The id is left as TransferSite makes it, and later steps use it to find the site
// again.
TransferSite makeSite(const QString &name, const QString &host, const QString &user,
                      TransferProtocolKind kind = TransferProtocolKind::Sftp, qint64 port = 22)
{
    TransferSite s;
    s.name = name;
    s.host = host;
    s.username = user;
    s.transferProtocol = kind;
    s.port = port;
    return s;
}

// The window with every window-modal dialog drawn over it, centred near its top as a sheet.
QImage shot(QWidget *window)
{
    // The image is sized in device pixels but painted in window units. At a ratio of 2, a window
    // of 1000 by 640 gives an image of 2000 by 1280, and the positions below stay the same.
    const qreal ratio = window->devicePixelRatioF();
    QImage image(window->size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    // A new QImage holds undefined pixels, so it is cleared before anything is painted.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    window->render(&painter);
    // Sheets of the window first, then what they opened over themselves.
    QList<QDialog *> dialogs;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *dialog = qobject_cast<QDialog *>(widget);
        // The last test leaves out the window itself, should it be a dialog, so that it is not
        // drawn over itself.
        if (!dialog || !dialog->isVisible() || dialog->window() == window)
            continue;
        // A dialog whose parent sits in another dialog goes to the end of the list and the others
        // to the front. For an editor with a message box this gives editor, then box, whichever of
        // them topLevelWidgets() names first, and the box is painted on top.
        const bool overASheet = dialog->parentWidget() && qobject_cast<QDialog *>(dialog->parentWidget()->window());
        if (overASheet)
            dialogs.append(dialog);
        else
            dialogs.prepend(dialog);
    }
    for (QDialog *dialog : std::as_const(dialogs)) {
        // Painted before each dialog, so a second one also dims the sheet below it. An alpha of 60
        // out of 255 is about 24 % black.
        painter.fillRect(QRect(QPoint(), window->size()), QColor(0, 0, 0, 60));
        // In a window 1000 wide, a dialog 400 wide starts at x = 300. One wider than the window
        // gets a negative x and loses the same amount on both sides.
        const QPoint at((window->width() - dialog->width()) / 2, 28);
        painter.save();
        // Moves the origin to the dialog's corner, since render() draws from there; restore()
        // brings it back for the next shade and dialog.
        painter.translate(at);
        dialog->render(&painter);
        painter.restore();
    }
    return image;
}

} // namespace

// The steps share one window and one store, so their order matters. shot() draws every visible
// dialog, so each step has to close its own before the next picture, and it does so by cancelling
// where the sites must stay as they are. The step that breaks the site folder comes last.
int main(int argc, char **argv)
{
    // Declared first, so these folders are removed after the store, the services and the window
    // that use them are gone.
    QTemporaryDir data, config, runtime, files;
    // The variables must be set before the application and the store are built, so that the paths
    // taken from them lead into the temporary folders and not into the user's own.
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));

    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: shots-window <folder> [--dark] [--font-size=<points>]\n");
        return 2;
    }
    const QString folder = args.at(1);
    QDir().mkpath(folder);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    if (args.contains(QStringLiteral("--dark")))
        QApplication::setPalette(TestSupport::darkPalette());
    TestSupport::applyFontSize(args);

    Log::shared().setSinks({});
    // The pointer is kept as well as shared, because a later step makes this store refuse a call.
    auto secrets = std::make_shared<Platform::MemorySecretStore>();
    Platform::SecretStore::setShared(secrets);

    auto tree = std::make_shared<FakeRemoteTree>();
    tree->addDirectory(QStringLiteral("/home/ada"));
    for (const QString &dir : {QStringLiteral("backups"), QStringLiteral("public_html"), QStringLiteral("logs")})
        tree->addDirectory(QStringLiteral("/home/ada/") + dir);
    tree->addFile(QStringLiteral("/home/ada/notes.txt"), QByteArray(2400, 'n'));
    tree->addFile(QStringLiteral("/home/ada/site.tar.gz"), QByteArray(180000, 'z'));
    tree->addFile(QStringLiteral("/home/ada/.profile"), "x");
    FakeSessionFactory factory(tree);

    SiteStore store(QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
    // Sessions come from the fake factory, so connecting a pane reaches the tree above and no real
    // server.
    SessionRegistry sessions(factory.maker());
    NearcastService nearcast([](const NearcastConfig &) { return std::make_unique<IdleReceiver>(); },
                             NearcastConfig(QStringLiteral("Ferrolink"),
                                            NearcastConfig::Parameters{.deviceName = QStringLiteral("Workstation"),
                                                                       .peerID = QStringLiteral("shots"),
                                                                       .destinationDirectory = files.path()}));
    AppNotifications notifications;
    Platform::DnsSd::FakeBackend backend;

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Ferrolink"));
    // Takes references to the four objects above. setCentralWidget() gives the view to the window,
    // which is declared after them and so is destroyed first, while they still exist.
    auto *view = new ContentView(store, sessions, nearcast, notifications);
    // Set before the window is shown, so that discovery runs on the fake.
    view->setDnsSdBackend(&backend);
    window.setCentralWidget(view);
    window.resize(1000, 640);
    window.show();
    settle();

    int failures = 0;
    // Lets the last change settle, then draws. A file that cannot be written is counted, and the
    // run goes on to the next picture.
    auto save = [&](const QString &name) {
        settle();
        const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
        if (!shot(&window).save(path)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            ++failures;
        }
    };

    save(QStringLiteral("01-empty"));

    // Later steps pick sites by position: 0 Production Web, 1 Staging, 2 Backups, 6 Photos, 7
    // Build cache, 8 University. New entries belong at the end, or those steps will show other
    // sites.
    const QList<TransferSite> sites{
        makeSite(QStringLiteral("Production Web"), QStringLiteral("web01.example.com"), QStringLiteral("deploy")),
        makeSite(QStringLiteral("Staging"), QStringLiteral("staging.example.com"), QStringLiteral("deploy"),
                 TransferProtocolKind::Sftp, 2222),
        makeSite(QStringLiteral("Backups"), QStringLiteral("nas.local"), QStringLiteral("ada")),
        makeSite(QStringLiteral("Old FTP mirror"), QStringLiteral("ftp.example.org"), QStringLiteral("anonymous"),
                 TransferProtocolKind::Ftp, 21),
        makeSite(QString(), QStringLiteral("raspberrypi.local"), QStringLiteral("pi")),
        makeSite(QStringLiteral("A site with a rather long name that has to wrap onto a second line"),
                 QStringLiteral("very-long-host-name.subdomain.department.example.com"),
                 QStringLiteral("someone.with.a.long.user.name")),
        makeSite(QStringLiteral("Photos"), QStringLiteral("photos.example.net"), QStringLiteral("ada")),
        makeSite(QStringLiteral("Build cache"), QStringLiteral("10.0.0.17"), QStringLiteral("ci")),
        makeSite(QStringLiteral("University"), QStringLiteral("login.uni.example.edu"), QStringLiteral("s1234567")),
        makeSite(QStringLiteral("Printer FTP"), QStringLiteral("192.168.1.40"), QString(), TransferProtocolKind::Ftp, 21),
        makeSite(QStringLiteral("Docs"), QStringLiteral("docs.example.com"), QStringLiteral("writer")),
        makeSite(QStringLiteral("Mail archive"), QStringLiteral("mail.example.com"), QStringLiteral("archive")),
    };
    // The sites are added after the picture of the empty window, which needs the store without
    // them.
    for (const TransferSite &s : sites)
        store.add(s);
    view->hub().setSelectedSiteID(sites.first().id);
    if (SiteDetailView *pane = view->detailView()) {
        auto browser = pane->browser();
        browser->connect(QStringLiteral("secret"));
        // Both parts are needed: a browser can be connected while its first listing is still
        // loading. A failure here is printed but does not change the exit code.
        if (!waitFor([&] { return browser->state().kind() == RemoteBrowser::State::Kind::Connected && !browser->isLoading(); }))
            std::fprintf(stderr, "the pane did not connect to the fake server\n");
        browser->navigate(QStringLiteral("/home/ada"));
        // Waits for the listing as well as the path, so the picture shows the files of the folder.
        waitFor([&] { return browser->currentPath() == QStringLiteral("/home/ada") && !browser->isLoading(); });
    }
    save(QStringLiteral("02-sites"));

    // The conflict dialog: two sites already here and one new.
    const QString conflicting = files.filePath(QStringLiteral("Team.orvosites"));
    {
        // The inner block closes the file, and so writes it out in full, before importSites()
        // reads it. The same holds for the files written further down.
        QFile file(conflicting);
        file.open(QIODevice::WriteOnly);
        file.write(SiteDocument::encode({sites.at(0), sites.at(2),
                                         makeSite(QStringLiteral("New box"), QStringLiteral("new.example.com"), QStringLiteral("ada"))}));
    }
    view->hub().importSites(conflicting);
    save(QStringLiteral("03-conflict"));
    // Cancelled, so the stored sites are unchanged for the next import.
    view->hub().cancelImport();

    TransferSite single = sites.at(1);
    // The copy keeps the id and server of the stored site and differs in its name alone, so it
    // still meets that site as a conflict.
    single.name = QStringLiteral("Staging (old)");
    {
        QFile file(conflicting);
        file.open(QIODevice::WriteOnly);
        file.write(SiteDocument::encode({single}));
    }
    view->hub().importSites(conflicting);
    save(QStringLiteral("04-conflict-one"));
    view->hub().cancelImport();

    view->hub().requestDelete({sites.at(6)});
    save(QStringLiteral("05-delete-one"));
    // Cancelled here and below, because Photos, Build cache and University are needed again or
    // should stay in the list.
    view->hub().cancelDelete();
    view->hub().requestDelete({sites.at(6), sites.at(7), sites.at(8)});
    save(QStringLiteral("06-delete-three"));
    view->hub().cancelDelete();

    {
        QFile file(conflicting);
        file.open(QIODevice::WriteOnly);
        // Both sites are freshly made and match nothing in the store, so the import has no
        // conflict to ask about and goes on to its summary.
        file.write(SiteDocument::encode({makeSite(QStringLiteral("Imported one"), QStringLiteral("i1.example.com"), QStringLiteral("ada")),
                                         makeSite(QStringLiteral("Imported two"), QStringLiteral("i2.example.com"), QStringLiteral("ada"))}));
    }
    view->hub().importSites(conflicting);
    save(QStringLiteral("07-import-summary"));
    view->hub().dismissImportSummary();

    const QString broken = files.filePath(QStringLiteral("notes.txt"));
    {
        QFile file(broken);
        file.open(QIODevice::WriteOnly);
        // Plain text that cannot be decoded as a site document, which leads to the sharing error.
        file.write("not a sites file");
    }
    view->hub().importSites(broken);
    save(QStringLiteral("08-sharing-error"));
    view->hub().dismissSharingError();

    // The notices are built directly from texts, so the folders named in them need not exist and
    // are not touched.
    view->hub().showNotice(AppNotice::temporarySiteFolder(
        QStringLiteral("/tmp/Ferrolink"),
        QStringLiteral("Your data folder \u201C/home/ada/.local/share\u201D could not be made (Not a directory).")));
    save(QStringLiteral("08a-notice-temporary-folder"));
    view->hub().dismissNotice();
    view->hub().showNotice(AppNotice::logNotShown(QStringLiteral("/home/ada/.local/state/Orvo/Logs/Ferrolink.log")));
    save(QStringLiteral("08b-notice-log"));
    view->hub().dismissNotice();

    view->hub().sendSitesToPeer({sites.at(0)});
    save(QStringLiteral("09-send-one"));
    view->hub().finishPeerSend();
    // Gives the sheet time to close; a sheet still visible would be drawn into the next picture.
    settle();
    // Sends what the store holds at this point, not the list above, so sites added since are
    // included.
    view->hub().sendSitesToPeer(store.sites());
    save(QStringLiteral("10-send-all"));
    view->hub().finishPeerSend();
    settle();

    view->hub().editSite(sites.at(1));
    save(QStringLiteral("11-editor"));
    // The editor is looked up anew each time and may be null. Rejecting it closes it without
    // saving, so Staging keeps its values.
    if (view->editor())
        view->editor()->reject();
    settle();

    // A port that is no port: the note beside the field says why Save waits.
    view->hub().editSite(sites.at(1));
    // 65535 is the highest port there is, so 70000 is a number the field can hold but no valid
    // port.
    if (view->editor())
        view->editor()->findChild<QLineEdit *>(QStringLiteral("portField"))->setText(QStringLiteral("70000"));
    save(QStringLiteral("11e-editor-port-note"));
    if (view->editor())
        view->editor()->reject();
    settle();

    // A site whose download runs: saving another server asks first, and deleting it says so.
    view->hub().setSelectedSiteID(sites.at(0).id);
    settle();
    if (SiteDetailView *pane = view->detailView()) {
        // Set before the enqueue, because it applies to the next session the factory makes. The
        // held download then stays current until it is cancelled below.
        factory.configureNext([](FakeTransferSession &session) {
            session.holdNext(FakeTransferSession::Operation::Download);
        });
        pane->queue()->enqueueDownload(tree->entry(QStringLiteral("/home/ada/site.tar.gz")),
                                       QUrl::fromLocalFile(files.path() + QStringLiteral("/site.tar.gz")));
        // The questions about a running transfer appear only when there is one, so the download
        // must have started before the editor is opened.
        waitFor([&] { return pane->queue()->hasCurrentTransfer(); });
        // Read back from the store by id, so the editor starts from the site as it is stored now.
        // The id is still there because the deletions above were cancelled.
        view->hub().editSite(*store.site(sites.at(0).id));
        if (SiteEditorView *editor = view->editor()) {
            // Saving with web02 in place of web01 would point the site at another server while its
            // download runs, which brings up the confirmation. The message box lies over the
            // editor, the case that shot() sorts to the end.
            editor->findChild<QLineEdit *>(QStringLiteral("serverField"))->setText(QStringLiteral("web02.example.com"));
            editor->findChild<QPushButton *>(QStringLiteral("saveButton"))->click();
            save(QStringLiteral("11f-save-cancels-transfers"));
            // The box is rejected before the editor, from the top down, so neither the transfer
            // nor the stored site is changed. After that the editor is asked for again, as the
            // earlier pointer may no longer be valid.
            if (auto *box = editor->findChild<QMessageBox *>(QStringLiteral("retargetConfirmation")))
                box->reject();
            settle();
            if (view->editor())
                view->editor()->reject();
        }
        settle();
        view->hub().requestDelete({*store.site(sites.at(0).id)});
        save(QStringLiteral("06a-delete-with-transfer"));
        view->hub().cancelDelete();
        // Ends the held download and waits until it is gone, so the later steps start without a
        // running transfer.
        pane->queue()->cancelAll();
        waitFor([&] { return !pane->queue()->hasCurrentTransfer(); });
    }
    settle();

    // A password the keyring does not take: no default keyring, and none could be made.
    secrets->setHasDefaultCollection(false);
    secrets->failCalls(Platform::MemorySecretStore::Call::CreateDefaultCollection,
                       Platform::SecretStatus::promptDismissed());
    view->hub().saveEditedSite(sites.at(1), QStringLiteral("s3cret"));
    // The refusal arrives through the event loop, so the alert is polled for: at most 200 rounds
    // of 20 ms, about 4 seconds.
    for (int i = 0; i < 200 && !view->alert(); ++i)
        settle(20);
    save(QStringLiteral("11a-secret-not-saved"));
    view->hub().dismissSecretAlert();
    settle();

    // Names that must neither widen the window nor be cut: a name of 200 characters without a
    // break, a long host, a right-to-left name, markup and an ampersand shown as they stand.
    QList<TransferSite> oddNames;
    for (const TestSupport::SiteText &text : TestSupport::siteTexts())
        oddNames << makeSite(text.name, text.host, QStringLiteral("ada"));
    for (const TransferSite &s : oddNames)
        store.add(s);
    // Taken after the odd names are stored but before one of them is selected, as the size that
    // the checks below compare with.
    const QSize windowSize = window.size();
    const auto keepsItsSize = [&](const QString &name) {
        // Delivers pending layout requests at once, so the size hint below already counts the new
        // texts.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // The hint is checked beside the size, because a window can need more width before it has
        // grown.
        if (window.size() != windowSize || window.minimumSizeHint().width() > windowSize.width()) {
            std::fprintf(stderr, "%s: the window is %dx%d and needs %d px of width, not %dx%d\n", qPrintable(name),
                         window.width(), window.height(), window.minimumSizeHint().width(), windowSize.width(),
                         windowSize.height());
            ++failures;
        }
    };
    // Positions 0 and 2 follow the order of siteTexts(): the long name first, the right-to-left
    // one third.
    view->hub().setSelectedSiteID(oddNames.at(0).id);
    save(QStringLiteral("11b-long-name"));
    keepsItsSize(QStringLiteral("11b-long-name"));
    if (SiteDetailView *pane = view->detailView()) {
        auto browser = pane->browser();
        // Connects so that the second picture shows the long name with an open pane, where the
        // layout differs from the unconnected one.
        browser->connect(QStringLiteral("secret"));
        waitFor([&] { return browser->state().kind() == RemoteBrowser::State::Kind::Connected && !browser->isLoading(); });
    }
    save(QStringLiteral("11c-long-name-connected"));
    keepsItsSize(QStringLiteral("11c-long-name-connected"));
    view->hub().setSelectedSiteID(oddNames.at(2).id);
    save(QStringLiteral("11d-right-to-left"));
    keepsItsSize(QStringLiteral("11d-right-to-left"));

    // The site file cannot be written: its folder has become a file.
    const QString siteFolder = QFileInfo(store.storeURL()).path();
    // For a store at a/b/Sites.json, the folder a/b is removed and an empty file is made under its
    // name. Nothing can then be written below it, so this has to be the last step that uses the
    // store.
    QDir(siteFolder).removeRecursively();
    {
        QFile blocker(siteFolder);
        blocker.open(QIODevice::WriteOnly);
    }
    // Copying a site makes the store write its file, which now fails and raises the alert.
    view->hub().duplicateSite(sites.at(2));
    save(QStringLiteral("12-store-alert"));

    return failures == 0 ? 0 : 1;
}
