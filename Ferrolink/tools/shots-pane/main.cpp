// Shows each state of the site pane over fake sessions and writes one PNG per state.
#include "TestSupport/DarkPalette.h"
#include "TestSupport/LayoutChecks.h"
#include "TestSupport/ShotFont.h"
#include "Ferrolink/SiteWindow/ListingDropArea.h"
#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "Ferrolink/SiteWindow/SiteDetailController.h"
#include "Ferrolink/SiteWindow/UploadFollowUp.h"
#include "Ferrolink/SiteWindow/SiteDetailState.h"
#include "Ferrolink/SiteWindow/SiteDetailView.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/tests/support/FakeSessionFactory.h"
#include "Platform/Secrets/MemorySecretStore.h"
#include "Ferrolink/SiteWindow/SecretSaveAlert.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPalette>
#include <QSettings>
#include <QStandardPaths>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTextStream>
#include <QToolBar>
#include <QToolButton>

#include <functional>
#include <memory>

using Op = FakeTransferSession::Operation;

namespace {

// One stream for the whole program, made on first use. The Qt::endl at the end of each message
// flushes it, so lines appear as the shots are made.
QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Returns true as soon as the condition holds, at once if it already does, and false when it still
// fails after the limit. Events are handled between the tests, so the condition can depend on
// timers and queued calls.
bool waitFor(const std::function<bool()> &condition, int ms = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Lets pending layouts, paints and queued calls through without waiting for anything that lies in
// the future.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Each call makes a new id. Passwords are stored by site id, so one pane never finds the password
// of another.
TransferSite makeSite(TransferProtocolKind protocol = TransferProtocolKind::Sftp)
{
    return TransferSite(QUuid::createUuid(), QStringLiteral("Studio Web Server"), protocol,
                        QStringLiteral("files.example.net"), std::nullopt, QStringLiteral("ada"),
                        TransferSite::AuthMethod::Password, QString(), QStringLiteral("/srv/www"), 15);
}

// Walks the site pane through its states and writes a picture of each into one folder. run()
// builds a new Pane for each group of states, brings it into a state through the controller, the
// state object or the fake server, and then calls one of the grab methods. Texts that do not fit
// are counted on the way and decide the exit code.
class Shots {
public:
    explicit Shots(QString folder) : m_folder(std::move(folder)) {}

    // One pane with its own registry and fake server.
    struct Pane {
        // The member order matters. The registry is built from this factory's maker, and the view,
        // declared last, is destroyed first, while the registry and the factory it works with
        // still exist.
        FakeSessionFactory factory;
        SessionRegistry registry {factory.maker()};
        TransferSite site;
        std::unique_ptr<SiteDetailView> view;

        explicit Pane(TransferSite record) : site(std::move(record))
        {
            // The fake server is filled before the view is built. The constructor leaves the pane
            // shown but not connected, so a block can still prepare the next session.
            auto tree = factory.tree();
            tree->addDirectory(QStringLiteral("/srv/www/assets"));
            tree->addFile(QStringLiteral("/srv/www/index.html"), QByteArray(5120, 'x'));
            tree->addFile(QStringLiteral("/srv/www/report.pdf"), QByteArray(240000, 'p'));
            tree->addFile(QStringLiteral("/srv/www/.htaccess"), QByteArray(120, 'h'));
            view = std::make_unique<SiteDetailView>(site, registry, [] {});
            view->resize(820, 540);
            view->show();
            settle();
        }

        bool connect()
        {
            // The password is stored first, so that connectSite() finds one under the site's id
            // and can go ahead without asking.
            CredentialStore::setSecret(QStringLiteral("pw"), site.id, CredentialStore::Purpose::Password);
            view->controller().connectSite();
            // True means connected with no listing under way, not that the listing succeeded: a
            // starting folder that cannot be read also ends here with true. False means the 5 s
            // ran out.
            return waitFor([this] { return view->browser()->isConnected() && !view->browser()->isLoading(); });
        }
    };

    void save(const QString &name, const QImage &image)
    {
        const QString path = QDir(m_folder).filePath(name + QStringLiteral(".png"));
        if (image.save(path))
            out() << path << Qt::endl;
        else
            out() << "could not write " << path << Qt::endl;
    }

    // Takes the view as it is. Callers settle first, or the picture may show the state before the
    // last change.
    void grab(const QString &name, QWidget *view) { save(name, view->grab().toImage()); }

    // The picture, and a failure for each text the pane does not show whole.
    void grabChecked(const QString &name, QWidget *view)
    {
        // The picture is written before the check, so there is one to look at when a text is
        // reported.
        grab(name, view);
        for (const QString &cut : TestSupport::cutTexts(view)) {
            // Goes to stderr, apart from the list of written files on stdout. Each text counts: a
            // pane with two cut texts adds 2.
            QTextStream(stderr) << name << ": cut text: " << cut << Qt::endl;
            ++m_failures;
        }
    }

    int failures() const { return m_failures; }

    // The pane dimmed, with the dialog drawn centred over it as a sheet.
    void grabWithDialog(const QString &name, QWidget *view, QWidget *dialog)
    {
        settle();
        QImage shot = view->grab().toImage();
        // The caller looks the dialog up before this function settles, so it has to be visible as
        // soon as the state is set. If there is none, the bare pane is saved under the same name
        // and the run goes on.
        if (!dialog) {
            out() << "no dialog for " << name << Qt::endl;
            save(name, shot);
            return;
        }
        // Gives the dialog the size its content asks for; the events that follow let its layout
        // catch up before it is drawn.
        dialog->adjustSize();
        settle();
        const QPixmap sheet = dialog->grab();
        QPainter p(&shot);
        // Black at 60 of 255 darkens the pane by about a quarter. shot.rect() is in device pixels
        // and the painter in logical ones, so at a higher ratio the rectangle runs past the image
        // and is clipped.
        p.fillRect(shot.rect(), QColor(0, 0, 0, 60));
        const QSizeF logical = QSizeF(sheet.size()) / sheet.devicePixelRatio();
        const QSizeF area = QSizeF(shot.size()) / shot.devicePixelRatio();
        // Centred across, at a fixed 40 from the top. A 400 wide dialog on the 820 wide pane
        // starts at x = 210. At ratio 2 the pixel widths 800 and 1640 are halved first, which
        // gives the same place.
        p.drawPixmap(QPointF((area.width() - logical.width()) / 2, 40), sheet);
        p.end();
        save(name, shot);
    }

    // Returns the first visible child of type T with that name, or null. Several children can
    // share a name, for instance when a closed dialog has not been deleted yet, so the hidden ones
    // are passed over.
    template <typename T>
    static T *visible(QWidget *view, const QString &objectName)
    {
        for (T *widget : view->findChildren<T *>(objectName)) {
            if (widget->isVisible())
                return widget;
        }
        return nullptr;
    }

    // Each block owns a Pane that is destroyed at its closing brace, so no state carries over to
    // the next. Within a block the order counts: what one shot opens is closed or cancelled before
    // the next is set up.
    void run()
    {
        {
            Pane pane(makeSite());
            grab(QStringLiteral("01-disconnected"), pane.view.get());

            std::shared_ptr<FakeGate> gate;
            // Applies to the next session the factory makes, so it has to precede connectSite().
            // The lambda runs when that session is created and hands out the gate that holds its
            // connect.
            pane.factory.configureNext([&gate](FakeTransferSession &session) { gate = session.holdNext(Op::Connect); });
            CredentialStore::setSecret(QStringLiteral("pw"), pane.site.id, CredentialStore::Purpose::Password);
            pane.view->controller().connectSite();
            // Once the gate is reached the connection attempt is hanging, which keeps the pane in
            // its connecting state for as long as the shot needs.
            waitFor([&] { return gate && gate->isReached(); });
            settle();
            grab(QStringLiteral("02-connecting"), pane.view.get());
            // Fails the attempt that was being held, so a single session gives both the connecting
            // and the failed picture.
            gate->fail(TransferError::authenticationFailed(QStringLiteral("ada")));
            waitFor([&] { return pane.view->browser()->state().kind() == RemoteBrowser::State::Kind::Failed; });
            settle();
            grabChecked(QStringLiteral("03-failed-authentication"), pane.view.get());

            pane.view->controller().enterPassword();
            pane.view->state().setTypedSecret(QString());
            grabWithDialog(QStringLiteral("04-password-prompt"), pane.view.get(),
                           visible<QDialog>(pane.view.get(), QStringLiteral("passwordPrompt")));
            pane.view->controller().cancelPrompt();

            // "Save in Keyring" that the keyring did not take.
            pane.view->state().setSecretAlert(SecretSaveAlert(
                pane.site, CredentialStore::Purpose::Password,
                QStringLiteral("There is no default keyring to keep it in, and making one failed. The keyring\u2019s "
                               "prompt was dismissed, or the desktop could not show it.")));
            grabWithDialog(QStringLiteral("04a-secret-not-saved"), pane.view.get(),
                           visible<QDialog>(pane.view.get(), QStringLiteral("secretNotSavedAlert")));
            pane.view->state().setSecretAlert(std::nullopt);
        }
        {
            Pane pane(makeSite());
            // No gate here: the connect fails by itself, as this block has no use for the state in
            // between.
            pane.factory.configureNext([](FakeTransferSession &session) {
                session.failNext(Op::Connect,
                                 TransferError::connectionFailed(QStringLiteral("files.example.net"), 22,
                                                                 QStringLiteral("timed out after 15s")));
            });
            CredentialStore::setSecret(QStringLiteral("pw"), pane.site.id, CredentialStore::Purpose::Password);
            pane.view->controller().connectSite();
            waitFor([&] { return pane.view->browser()->state().kind() == RemoteBrowser::State::Kind::Failed; });
            settle();
            grabChecked(QStringLiteral("05-failed-timeout"), pane.view.get());
        }
        {
            // Never connected; the shot shows the idle pane for a site that uses FTP.
            Pane pane(makeSite(TransferProtocolKind::Ftp));
            grab(QStringLiteral("06-ftp-site"), pane.view.get());
        }
        {
            // Connected, but the starting folder could not be read: the error and no folder.
            TransferSite site = makeSite();
            // The fake tree has no such folder. The connection itself works and only the first
            // listing fails, so connect() below still returns true.
            site.remotePath = QStringLiteral("/srv/nosuchdir");
            Pane pane(site);
            if (!pane.connect())
                out() << "connect failed" << Qt::endl;
            settle();
            grabChecked(QStringLiteral("06b-start-folder-missing"), pane.view.get());
        }
        {
            Pane pane(makeSite());
            if (!pane.connect())
                out() << "connect failed" << Qt::endl;
            settle();
            grab(QStringLiteral("07-connected-toolbar"), pane.view.get());

            auto *menu = pane.view->findChild<QMenu *>(QStringLiteral("sortMenu"));
            auto *button = pane.view->findChild<QToolButton *>(QStringLiteral("sortButton"));
            // show() does not emit aboutToShow, which popup() would, so it is sent by hand.
            // Handlers that bring the entries up to date then run before the menu is measured and
            // drawn.
            emit menu->aboutToShow();
            menu->adjustSize();
            menu->show();
            settle();
            QImage shot = pane.view->grab().toImage();
            {
                // The inner scope ends the painter before the image is saved.
                QPainter p(&shot);
                // The menu is a window of its own and so missing from the pane's grab. It is drawn
                // at the button's lower left corner: a button 32 high at (600, 8) puts it at (600,
                // 40).
                p.drawPixmap(button->mapTo(pane.view.get(), QPoint(0, button->height())), menu->grab());
            }
            menu->hide();
            save(QStringLiteral("08-sort-menu"), shot);

            // Transfers running: the filled badge with its count.
            pane.factory.configureNext([](FakeTransferSession &session) { session.holdNext(Op::Upload); });
            // Declared at block level, so the files exist until the queue has been stopped at the
            // end of the block.
            QTemporaryDir local;
            QList<QUrl> files;
            for (const QString &name : {QStringLiteral("a.txt"), QStringLiteral("b.txt")}) {
                // The file object ends with each round of the loop, which closes it and writes its
                // byte before the upload starts.
                QFile file(local.filePath(name));
                file.open(QIODevice::WriteOnly);
                file.write("x");
                files << QUrl::fromLocalFile(file.fileName());
            }
            pane.view->uploadFiles(files);
            // The browser already has its session, so the one prepared above goes to the queue.
            // Its first upload is held and never released, which keeps a transfer running through
            // all the shots up to cancelAll().
            waitFor([&] { return pane.view->queue()->hasCurrentTransfer(); });
            // Closes the transfers display, so that the toolbar and its badge are what the shot
            // shows.
            pane.view->state().setShowingTransfers(false);
            settle();
            grab(QStringLiteral("09-transfers-busy"), pane.view.get());

            pane.view->state().setPromptingForFolder(true);
            grabWithDialog(QStringLiteral("10-new-folder"), pane.view.get(),
                           visible<QDialog>(pane.view.get(), QStringLiteral("newFolderPrompt")));
            // Takes the prompt down again, so that the next one does not open on top of it.
            pane.view->controller().cancelNewFolder();

            const RemoteFile report = pane.factory.tree()->entry(QStringLiteral("/srv/www/report.pdf"));
            // The text goes in before setRenaming(), so the name is already there when the prompt
            // comes up.
            pane.view->state().setRenameText(report.name);
            pane.view->state().setRenaming(report);
            grabWithDialog(QStringLiteral("11-rename"), pane.view.get(),
                           visible<QDialog>(pane.view.get(), QStringLiteral("renamePrompt")));
            pane.view->controller().cancelRename();

            pane.view->state().setPendingDelete(report);
            grabWithDialog(QStringLiteral("12-delete"), pane.view.get(),
                           visible<QDialog>(pane.view.get(), QStringLiteral("deleteConfirmation")));
            pane.view->controller().cancelDelete();

            // Set directly, without an upload that really collides. Two of the names exist on the
            // fake server, and the third is long enough to try the wrapping.
            pane.view->state().setOverwriteCandidates(
                {QUrl::fromLocalFile(QStringLiteral("/home/ada/index.html")),
                 QUrl::fromLocalFile(QStringLiteral("/home/ada/report.pdf")),
                 QUrl::fromLocalFile(QStringLiteral("/home/ada/a much longer file name for wrapping.txt"))});
            grabWithDialog(QStringLiteral("13-overwrite"), pane.view.get(),
                           visible<QDialog>(pane.view.get(), QStringLiteral("overwriteConfirmation")));
            pane.view->controller().cancelOverwrite();

            pane.view->state().setConfirmingDisconnect(true);
            grabWithDialog(QStringLiteral("14-disconnect"), pane.view.get(),
                           visible<QDialog>(pane.view.get(), QStringLiteral("disconnectConfirmation")));
            pane.view->state().setConfirmingDisconnect(false);
            settle();

            auto *area = pane.view->findChild<ListingDropArea *>();
            QMimeData mime;
            mime.setUrls(files);
            // Sent by hand, as no real drag takes place. The event keeps only a pointer to the
            // mime data, which therefore has to outlive the call.
            QDragEnterEvent enter(area->rect().center(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(area, &enter);
            settle();
            grab(QStringLiteral("15-drop-overlay"), pane.view.get());
            // Every enter needs its leave: this tells the area that the drag is over and the
            // overlay can go.
            QDragLeaveEvent leave;
            QApplication::sendEvent(area, &leave);

            // Ends the held upload too. The wait lets the queue stop pumping before the temporary
            // files and the pane are destroyed.
            pane.view->queue()->cancelAll();
            waitFor([&] { return !pane.view->queue()->isPumping(); });
        }
        {
            Pane pane(makeSite());
            const SshHostKey presented {QStringLiteral("ssh-ed25519"), "AAAAC3NzaC1lZDI1NTE5AAAAIDrj",
                                        QStringLiteral("SHA256:Qx7LbHX3rjcdW+nAa0hH5ZJgqq7YkM1v+6Uj2fwpT0c")};
            // Same key type as the presented key but another blob and fingerprint, as when a known
            // host turns up with a different key.
            const SshHostKey known {QStringLiteral("ssh-ed25519"), "AAAAC3NzaC1lZDI1NTE5AAAAIFe0",
                                    QStringLiteral("SHA256:3pKc1mJ0wz0yRC5iYbq9jwRwq5yYh4kq8z5w0r2Jg9Q")};
            // Captures by reference, which works because the session is made while this block is
            // waiting and its locals are still alive.
            pane.factory.configureNext([&](FakeTransferSession &session) {
                session.failNext(Op::Connect, TransferError::hostKeyChanged(pane.site.host, 22, presented, known));
            });
            CredentialStore::setSecret(QStringLiteral("pw"), pane.site.id, CredentialStore::Purpose::Password);
            pane.view->controller().connectSite();
            waitFor([&] { return pane.view->browser()->state().kind() == RemoteBrowser::State::Kind::Failed; });
            settle();
            grabChecked(QStringLiteral("16-host-key-changed"), pane.view.get());
            // Brings up the confirmation only; cancelTrust() below calls it off, so the new key is
            // not accepted in this run.
            pane.view->controller().trustNewKey();
            grabWithDialog(QStringLiteral("17-trust-new-key"), pane.view.get(),
                           visible<QMessageBox>(pane.view.get(), QStringLiteral("trustConfirmation")));
            pane.view->controller().cancelTrust();
            // Put straight into the state. No file operation has failed here, so this is the only
            // way to show the message; the same goes for the identity notice below.
            pane.view->state().setTrustFailure(QStringLiteral("/home/ada/.local/share/Ferrolink/known_hosts is a "
                                                              "symbolic link, which isn't followed."));
            grabWithDialog(QStringLiteral("18-trust-failed"), pane.view.get(),
                           visible<QMessageBox>(pane.view.get(), QStringLiteral("trustFailure")));
            pane.view->state().setTrustFailure(std::nullopt);
            pane.view->state().setIdentityNotice(QStringLiteral("The folder /home/ada/.local/share/Ferrolink couldn't "
                                                                "be made."));
            grabWithDialog(QStringLiteral("19-identity-notice"), pane.view.get(),
                           visible<QMessageBox>(pane.view.get(), QStringLiteral("identityNotice")));
            pane.view->state().setIdentityNotice(std::nullopt);
            settle();
        }
        {
            Pane pane(makeSite());
            const SshHostKey presented {QStringLiteral("ssh-ed25519"), "AAAAC3NzaC1lZDI1NTE5AAAAIDrj",
                                        QStringLiteral("SHA256:Qx7LbHX3rjcdW+nAa0hH5ZJgqq7YkM1v+6Uj2fwpT0c")};
            // The connect fails with a revoked key. This error has no known key to compare with
            // and names the place of the revocation instead.
            pane.factory.configureNext([&](FakeTransferSession &session) {
                session.failNext(Op::Connect, TransferError::hostKeyRevoked(pane.site.host, 22, presented,
                                                                            QStringLiteral("line 4 of /home/ada/.ssh/known_hosts")));
            });
            CredentialStore::setSecret(QStringLiteral("pw"), pane.site.id, CredentialStore::Purpose::Password);
            pane.view->controller().connectSite();
            waitFor([&] { return pane.view->browser()->state().kind() == RemoteBrowser::State::Kind::Failed; });
            settle();
            grab(QStringLiteral("20-host-key-revoked"), pane.view.get());
        }
        // Each upload follow-up belongs to a queue of the pane's session and ends with it at the
        // latest; one still counted here would outlive the session.
        if (!waitFor([] { return UploadFollowUp::live() == 0; }))
            out() << "follow-up checks still running" << Qt::endl;
    }

private:
    QString m_folder;
    // Number of cut texts found by grabChecked(). Anything above 0 makes the program exit with 1.
    int m_failures = 0;
};

} // namespace

// Sets up an isolated environment before the first pane exists: test paths, empty settings and a
// secret store in memory. The exit code is 2 without a folder argument, 1 if a checked pane cut
// off a text, and 0 otherwise.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        out() << "usage: shots-pane <folder> [--dark] [--font-size=<points>]" << Qt::endl;
        return 2;
    }
    // Has to come before the first path or settings lookup. The clear() on the next line wipes the
    // stored settings of this name, and test mode is there to point it at a test location and not
    // at the user's own.
    QStandardPaths::setTestModeEnabled(true);
    QSettings(QStringLiteral("halvane"), QStringLiteral("Ferrolink")).clear();
    // The panes store passwords through CredentialStore. With this store they stay in memory and
    // never reach the user's keyring.
    Platform::SecretStore::setShared(std::make_shared<Platform::MemorySecretStore>());
    // Used for light and dark alike, so the shots do not depend on the desktop's own style and the
    // palette set below takes effect.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    if (args.contains(QStringLiteral("--dark")))
        QApplication::setPalette(TestSupport::darkPalette());
    TestSupport::applyFontSize(args);
    QDir().mkpath(args.at(1));
    Shots shots(args.at(1));
    shots.run();
    return shots.failures() == 0 ? 0 : 1;
}
