// Renders the site editor, the secret field, the nearby-servers sheet and the transfers sheet in
// their main states into PNG files, for a person to look at.
//
//   shots-sheets <folder> [--dark] [--font-size=<points>]
//
// Offscreen unless QT_QPA_PLATFORM says otherwise; QT_SCALE_FACTOR=2 gives the large variant.

#include "TestSupport/DarkPalette.h"
#include "TestSupport/LayoutChecks.h"
#include "TestSupport/ShotFont.h"
#include "Ferrolink/SiteWindow/SecretField.h"
#include "Ferrolink/SiteWindow/SecretFieldState.h"
#include "Ferrolink/SiteWindow/ServerDiscoverySheet.h"
#include "Ferrolink/SiteWindow/SiteEditorModel.h"
#include "Ferrolink/SiteWindow/SiteEditorView.h"
#include "Ferrolink/SiteWindow/TransfersView.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/ServerDiscovery.h"
#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/tests/support/FakeSessionFactory.h"
#include "OrvoLog/Log.h"
#include "Platform/DnsSd/FakeBackend.h"
#include "Platform/Secrets/MemorySecretStore.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <functional>

using Op = FakeTransferSession::Operation;
using Platform::DnsSd::FakeBackend;

namespace {

// Set once in main() from the first argument, before any picture is taken. shoot() joins it to the
// name with a slash, so "out" and "editor-new" give "out/editor-new.png".
QString g_folder;
// Counts pictures that could not be written and texts found cut. Nothing stops at a failure: the
// run goes on to the last picture, and main() turns a count above zero into exit code 1.
int g_failures = 0;

// Runs the event loop until done() holds or ms have passed. With the default predicate it is one
// short pass. Running out of time is not reported, so the caller goes on with whatever state has
// been reached, and a picture of the wrong state is the sign of it.
void settle(const std::function<bool()> &done = [] { return true; }, int ms = 3000)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is looked at after the events, so even one that holds from the start gets a
    // pass of the loop first.
    do {
        // processEvents() returns as soon as nothing is pending, so the sleep keeps the wait from
        // spinning at full load.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    } while (!done() && clock.elapsed() < ms);
    // Delivers what the events that made done() true have posted in turn, such as a repaint.
    QCoreApplication::processEvents();
}

// The widget must already be shown and in its state. A file that cannot be written is counted and
// the run goes on.
void shoot(QWidget *widget, const QString &name)
{
    // Lets layout and paint events that the caller has just caused run before the widget is drawn.
    settle();
    const QString path = g_folder + u'/' + name + QStringLiteral(".png");
    // grab() draws the widget into a pixmap without needing a screen, and save() takes the format
    // from the .png ending.
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        ++g_failures;
        return;
    }
    std::printf("%s\n", qPrintable(path));
}

// The picture, and a failure for each text the widget does not show whole.
void shootChecked(QWidget *widget, const QString &name)
{
    // The picture comes first, so there is something to look at when the check fails; shoot() also
    // settles the layout before the texts are measured.
    shoot(widget, name);
    for (const QString &cut : TestSupport::cutTexts(widget)) {
        std::fprintf(stderr, "%s: cut text: %s\n", qPrintable(name), qPrintable(cut));
        ++g_failures;
    }
}

// The style is changed along with the palette because Fusion draws its controls from the palette,
// while a platform's own style may keep its own colours.
void applyDark(QApplication &app)
{
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setPalette(TestSupport::darkPalette());
}

// Gives a filled-in site by value, so callers can change fields for the state they want. A secret
// must be stored under the id of the same copy that goes to the editor, or the two will not belong
// together.
TransferSite savedSite(TransferSite::AuthMethod method)
{
    TransferSite site;
    site.name = QStringLiteral("Halvane Staging");
    site.host = QStringLiteral("staging.halvane.example");
    site.username = QStringLiteral("deploy");
    site.port = 22;
    site.authMethod = method;
    if (method == TransferSite::AuthMethod::PrivateKey)
        site.privateKeyPath = QStringLiteral("~/.ssh/id_ed25519");
    site.remotePath = QStringLiteral("/srv/www");
    return site;
}

// Each block owns its editor, which is destroyed at the closing brace before the next one is
// built, so no state carries over between editors except secrets, which are kept under the site's
// id.
void editors()
{
    {
        SiteEditorView editor(TransferSite(), true, {});
        editor.show();
        shoot(&editor, QStringLiteral("editor-new"));
    }
    {
        const TransferSite site = savedSite(TransferSite::AuthMethod::PrivateKey);
        // Stored before the editor is built, under the id of the site it receives, so the
        // passphrase is there from the start.
        CredentialStore::setSecret(QStringLiteral("correct horse"), site.id, CredentialStore::Purpose::KeyPassphrase);
        SiteEditorView editor(site, false, {});
        editor.show();
        shoot(&editor, QStringLiteral("editor-key-stored-passphrase"));
    }
    {
        TransferSite site = savedSite(TransferSite::AuthMethod::PrivateKey);
        // Private key login stays chosen while the path is emptied, which is the state with no key
        // picked yet.
        site.privateKeyPath.clear();
        SiteEditorView editor(site, false, {});
        editor.show();
        shootChecked(&editor, QStringLiteral("editor-key-none-chosen"));
    }
    {
        const TransferSite site = savedSite(TransferSite::AuthMethod::Password);
        CredentialStore::setSecret(QStringLiteral("s3cret"), site.id, CredentialStore::Purpose::Password);
        SiteEditorView editor(site, false, {});
        editor.show();
        // Found by object name, so a rename of the field in the editor has to be repeated here.
        auto *host = editor.findChild<QLineEdit *>(QStringLiteral("serverField"));
        // The host changes from staging to prod in the open editor, while the password stored
        // above still belongs to the saved site. The change has to come after the editor was built
        // from the old host.
        host->setText(QStringLiteral("prod.halvane.example"));
        shoot(&editor, QStringLiteral("editor-identity-warning"));
    }
    {
        TransferSite site = savedSite(TransferSite::AuthMethod::Password);
        site.transferProtocol = TransferProtocolKind::Ftp;
        // The port does not follow from the protocol here: savedSite() gave 22, so 21, the usual
        // FTP port, is set by hand.
        site.port = 21;
        SiteEditorView editor(site, false, {});
        editor.show();
        shoot(&editor, QStringLiteral("editor-ftp"));
    }
}

// Shows both styles of the field in one panel, revealed and copied. The durations and the
// clipboard function are replaced before the toggles at the end, because those calls are what make
// use of them.
void secretField()
{
    QWidget panel;
    auto *column = new QVBoxLayout(&panel);
    auto *compactBox = new QGroupBox(QStringLiteral("compact"), &panel);
    auto *compactRow = new QHBoxLayout(compactBox);
    // Made without a parent; adding it to the row's layout gives it to the group box, and the
    // panel on the stack destroys the whole tree.
    auto *compact = new SecretField(QStringLiteral("Password"), QStringLiteral("Password"), SecretField::Style::Compact);
    compact->setText(QStringLiteral("hunter2-revealed"));
    // Five minutes is far longer than shoot() takes to settle, so neither the revealed text nor
    // the sign of a copy ends before the picture is drawn.
    compact->state()->setRevealDuration(std::chrono::minutes(5));
    compact->state()->setCopyDuration(std::chrono::minutes(5));
    // Takes the copied text and drops it, so the clipboard of the person running the tool keeps
    // its content.
    compact->state()->setClipboard([](const QString &) {});
    compactRow->addWidget(new QLabel(QStringLiteral("Password")));
    compactRow->addWidget(compact, 1);
    column->addWidget(compactBox);
    auto *stackedBox = new QGroupBox(QStringLiteral("stacked"), &panel);
    auto *stackedRow = new QVBoxLayout(stackedBox);
    auto *stacked = new SecretField(QStringLiteral("Passphrase"), QStringLiteral("Leave blank if none"),
                                    SecretField::Style::Stacked);
    stacked->setText(QStringLiteral("correct horse battery"));
    stacked->state()->setRevealDuration(std::chrono::minutes(5));
    stacked->state()->setCopyDuration(std::chrono::minutes(5));
    stacked->state()->setClipboard([](const QString &) {});
    stackedRow->addWidget(stacked);
    column->addWidget(stackedBox);
    panel.resize(420, 180);
    panel.show();
    // This is a toggle, so it is called once for each field; a second call would turn the reveal
    // back.
    compact->state()->toggleReveal();
    compact->state()->copyToPasteboard();
    stacked->state()->toggleReveal();
    stacked->state()->copyToPasteboard();
    shoot(&panel, QStringLiteral("secret-field-revealed"));
}

// Only name and type differ between the instances made here. nearby() uses that to announce the
// same name under both service types.
Platform::DnsSd::ServiceInstance service(const QString &name, const QString &type)
{
    return Platform::DnsSd::ServiceInstance{name, type, QStringLiteral("local"), 2, Platform::DnsSd::Protocol::IPv4};
}

// In each block the backend is declared before the sheet that holds its address, so it is
// destroyed after it. The fake answers drive the sheet; settle() then waits for the state that the
// picture needs.
void nearby()
{
    const QString sftp = ServerDiscovery::sftpServiceType();
    const QString ssh = QStringLiteral("_ssh._tcp");
    // Replaces the knock on a server with a rule on the port alone; host and timeout are ignored.
    // The rule is captured by value because the parameter is gone by the time a knock runs.
    const auto knockOff = [](ServerDiscoverySheet &sheet, std::function<bool(quint16)> alive) {
        sheet.discovery()->setKnock([alive](QString, quint16 port, double) -> QCoro::Task<bool> {
            co_return alive(port);
        });
    };
    {
        FakeBackend backend;
        ServerDiscoverySheet sheet({}, &backend);
        knockOff(sheet, [](quint16) { return true; });
        sheet.show();
        // One browser for each of the two service types must exist before anything can be reported
        // through it.
        settle([&] { return backend.browsers().size() == 2; });
        backend.browser(sftp)->reportServices({});
        settle([&] { return sheet.discovery()->isScanning(); });
        shootChecked(&sheet, QStringLiteral("nearby-scanning"));
    }
    {
        FakeBackend backend;
        ServerDiscoverySheet sheet({}, &backend);
        // Port 2222 is the one that does not answer. Of the answers below, "nas" uses it, so it is
        // shown beside servers on port 22 that do answer.
        knockOff(sheet, [](quint16 port) { return port != 2222; });
        sheet.show();
        settle([&] { return backend.browsers().size() == 2; });
        // Answers are kept by instance name and set before the services are reported, so they are
        // ready when the sheet resolves a name. One answer therefore serves both types of the same
        // name.
        const auto answer = [&](const QString &name, const QString &host, quint16 port) {
            Platform::DnsSd::ResolvedService r;
            r.hostName = host;
            r.port = port;
            r.addresses = {QHostAddress(QHostAddress::LocalHost)};
            backend.setAnswer(name, r);
        };
        answer(QStringLiteral("Ann’s MacBook Pro"), QStringLiteral("anns-macbook-pro.local"), 22);
        answer(QStringLiteral("nas"), QStringLiteral("nas.local"), 2222);
        answer(QStringLiteral("Build Box"), QStringLiteral("build-box.local"), 22);
        backend.browser(sftp)->reportServices({service(QStringLiteral("Ann’s MacBook Pro"), sftp)});
        // "printer-closet" has no answer set, so it stands for a service that is found but not
        // resolved. With the sftp report that makes five instances under four names, and the wait
        // below expects four servers: the name seen under both types counts once.
        backend.browser(ssh)->reportServices({service(QStringLiteral("Ann’s MacBook Pro"), ssh),
                                              service(QStringLiteral("nas"), ssh),
                                              service(QStringLiteral("Build Box"), ssh),
                                              service(QStringLiteral("printer-closet"), ssh)});
        settle([&] {
            const auto servers = sheet.discovery()->servers();
            return servers.size() == 4 && servers.value(0).liveness == DiscoveredServer::Liveness::Alive;
        });
        shootChecked(&sheet, QStringLiteral("nearby-found"));
    }
    {
        FakeBackend backend;
        // Set before the sheet is built, so the daemon is not ready from the first moment the
        // sheet asks. The wait may take a while, as the sheet has to conclude from the missing
        // connection that access is denied.
        backend.setDaemonState(Platform::DnsSd::Backend::DaemonState::Connecting);
        ServerDiscoverySheet sheet({}, &backend);
        sheet.show();
        settle([&] { return sheet.discovery()->isLocalNetworkDenied(); });
        shootChecked(&sheet, QStringLiteral("nearby-denied"));
    }
    {
        // The daemon's own error, with a word longer than the sheet is wide.
        FakeBackend backend;
        ServerDiscoverySheet sheet({}, &backend);
        sheet.show();
        settle([&] { return backend.browsers().size() == 2; });
        // Only the ssh browser fails; the other one stays as it is, and the sheet must still show
        // the error.
        backend.browser(ssh)->fail(Platform::DnsSd::DnsSdError{
            Platform::DnsSd::DnsSdError::Kind::Failure, -2,
            QStringLiteral("Browsing failed in /var/run/avahi-daemon/socket-for-the-local-network-service-discovery-daemon")});
        settle([&] { return sheet.discovery()->lastError().has_value(); });
        shootChecked(&sheet, QStringLiteral("nearby-error"));
    }
}

// The name is the part after the last slash: "/srv/report.pdf" gives "report.pdf". Path and size
// should match the file added to the fake tree.
RemoteFile remoteFile(const QString &path, qint64 size)
{
    return RemoteFile(path.section(u'/', -1), path, RemoteFile::Kind::File, size, std::nullopt, std::nullopt);
}

void transfers(const QString &scratch)
{
    TransferSite site;
    site.host = QStringLiteral("h");
    site.username = QStringLiteral("u");
    // Uploads need a file on disk, so one of the given size is written. It is closed when f goes
    // out of scope, before the caller uses the URL.
    const auto makeFile = [&](const QString &name, qint64 size) {
        QFile f(scratch + u'/' + name);
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray(size, 'u'));
        return QUrl::fromLocalFile(f.fileName());
    };
    {
        auto queue = std::make_shared<TransferQueue>(site, FakeSessionFactory().maker());
        TransfersView view(queue);
        view.show();
        shoot(&view, QStringLiteral("transfers-empty"));
    }
    // Running: one download part way, two waiting, an upload waiting, a finished one below.
    FakeSessionFactory factory;
    factory.tree()->addFile(QStringLiteral("/srv/photos-2024.zip"), QByteArray(4'000'000, 'p'));
    factory.tree()->addFile(QStringLiteral("/srv/report.pdf"), QByteArray(180'000, 'r'));
    factory.tree()->addFile(QStringLiteral("/srv/a-very-long-file-name-that-will-not-fit-in-the-row-at-all-2024-final.tar.gz"),
                            QByteArray(10, 'l'));
    factory.tree()->addFile(QStringLiteral("/srv/notes.txt"), QByteArray(2'000, 'n'));
    factory.tree()->addDirectory(QStringLiteral("/up"));
    std::shared_ptr<FakeGate> gate;
    // The session's first download meets a gate that is opened at once, so report.pdf passes; the
    // second meets the gate kept in the outer variable, so photos-2024.zip stops there. This rests
    // on the order of the enqueue calls below.
    factory.configureNext([&gate](FakeTransferSession &session) {
        session.setAutomaticProgress(false);
        session.holdNext(Op::Download)->open();
        gate = session.holdNext(Op::Download);
    });
    auto queue = std::make_shared<TransferQueue>(site, factory.maker());
    // No pause between progress reports, so the single one sent below reaches the item.
    queue->setProgressInterval(std::chrono::milliseconds(0));
    queue->enqueueDownload(remoteFile(QStringLiteral("/srv/report.pdf"), 180'000),
                           QUrl::fromLocalFile(scratch + QStringLiteral("/report.pdf")));
    queue->enqueueDownload(remoteFile(QStringLiteral("/srv/photos-2024.zip"), 4'000'000),
                           QUrl::fromLocalFile(scratch + QStringLiteral("/photos-2024.zip")));
    queue->enqueueDownload(
        remoteFile(QStringLiteral("/srv/a-very-long-file-name-that-will-not-fit-in-the-row-at-all-2024-final.tar.gz"), 10),
        QUrl::fromLocalFile(scratch + QStringLiteral("/long.tar.gz")));
    queue->enqueueUpload(makeFile(QStringLiteral("index.html"), 12'000), QStringLiteral("/up"));
    // The gate is null until the queue has made its session, so that is tested first.
    settle([&] { return gate && gate->isReached(); });
    // 1'600'000 of 4'000'000 bytes puts the bar at 40 %. Automatic progress is off, so nothing
    // moves it on.
    gate->sendProgress(TransferProgress{QStringLiteral("photos-2024.zip"), 1'600'000, 4'000'000});
    settle([&] { return queue->items().at(1).bytesTransferred > 0; });
    TransfersView view(queue);
    view.resize(560, 440);
    view.show();
    shoot(&view, QStringLiteral("transfers-running"));

    gate->open();
    settle([&] { return !queue->isBusy(); });
    shoot(&view, QStringLiteral("transfers-finished"));

    // The finished download loses its local file, and update() asks for the repaint that shoot()
    // then lets run.
    QFile::remove(scratch + QStringLiteral("/photos-2024.zip"));
    view.update();
    shoot(&view, QStringLiteral("transfers-missing-file"));

    // Runs the event loop until the queue has shut down, before the next queue starts on the same
    // tree.
    QCoro::waitFor(queue->shutdown());

    // Failed: an unreadable source, beside a cancelled download and a finished one.
    FakeSessionFactory failing(factory.tree());
    // The first upload cannot read its file; the second meets a server's code that wraps onto the
    // second line of the status. In whichever session the queue makes for each.
    auto uploads = std::make_shared<int>(0);
    failing.configureEach([uploads](FakeTransferSession &session) {
        const auto fail = [uploads] {
            return (*uploads)++ == 0
                ? TransferError::underlying(QStringLiteral("Couldn't read feed.pipe: It isn't a regular file."))
                : TransferError::remote(QStringLiteral("SSH_FX_PERMISSION_DENIED"),
                                        QStringLiteral("/up/releases/2024/BUILD_OUTPUT_FINAL.tar.gz"),
                                        QStringLiteral("The server refused to write in this folder."));
        };
        // Both failures are drawn when a session is set up. The first session takes counts 0 and
        // 1, the unreadable file and then the refusal; a further session would take 2 and 3, both
        // refusals. So the second upload is refused whichever session runs it.
        session.failNext(Op::Upload, fail());
        session.failNext(Op::Upload, fail());
    });
    auto second = std::make_shared<TransferQueue>(site, failing.maker());
    TransfersView failedView(second);
    failedView.resize(560, 440);
    failedView.show();
    second->enqueueUpload(makeFile(QStringLiteral("feed.pipe"), 1), QStringLiteral("/up"));
    second->enqueueUpload(makeFile(QStringLiteral("BUILD_OUTPUT_FINAL.tar.gz"), 1), QStringLiteral("/up"));
    // Saved under another name, because report.pdf from the first queue is still in the scratch
    // folder.
    second->enqueueDownload(remoteFile(QStringLiteral("/srv/report.pdf"), 180'000),
                            QUrl::fromLocalFile(scratch + QStringLiteral("/report 2.pdf")));
    second->enqueueDownload(remoteFile(QStringLiteral("/srv/notes.txt"), 2'000),
                            QUrl::fromLocalFile(scratch + QStringLiteral("/notes.txt")));
    // The last item is notes.txt, queued just above; a further enqueue in between would change
    // which one is cancelled.
    second->cancel(second->items().constLast()); // still waiting: cancelled at once
    settle([&] { return !second->isBusy(); });
    shoot(&failedView, QStringLiteral("transfers-failed"));
    QCoro::waitFor(second->shutdown());
}

} // namespace

// Exit code 2 means a missing folder argument, 1 that a picture or text check failed, 0 that all
// went well.
int main(int argc, char **argv)
{
    // Must come before QApplication, which picks its platform plugin when it is built. A variable
    // that is set but empty counts as not set.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: shots-sheets <folder> [--dark] [--font-size=<points>]\n");
        return 2;
    }
    // The folder has to be the first argument; the options are looked for anywhere in the list.
    g_folder = args.at(1);
    QDir().mkpath(g_folder);
    if (args.contains(QStringLiteral("--dark")))
        applyDark(app);
    TestSupport::applyFontSize(args);
    Log::shared().setSinks({});
    // Must be in place before editors() stores its secrets, so they stay in memory instead of the
    // user's keyring.
    Platform::SecretStore::setShared(std::make_shared<Platform::MemorySecretStore>());
    QTemporaryDir scratch;

    editors();
    secretField();
    nearby();
    transfers(scratch.path());
    Platform::SecretStore::setShared(nullptr);
    return g_failures == 0 ? 0 : 1;
}
