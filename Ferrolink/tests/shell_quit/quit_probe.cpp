// The application object as main() runs it, made to quit while a connection opens.
//
//   ferrolink_quit_probe <host> <port> <user> <password> <remote folder> browser|transfer <when>
//
// It saves one site for the server, opens it in the main window and presses Connect. In
// "browser" mode that connect is the one under way; in "transfer" mode the probe waits for the
// browser to list the folder and then downloads its "big.bin", whose queue opens a connection of
// its own. <when> is how many milliseconds after that start the probe chooses Quit; "stdin" to
// choose it when a line arrives on standard input; in "browser" mode "session" to choose it as
// soon as the login is done (the browser then asks for its starting folder) and "listing" as
// soon as that folder is being listed. "started" is printed at the start.
//
// Once the event loop has ended, before the application object goes, the probe counts the
// session threads still alive: the quit must have stopped and closed every connection by then.
// It ends with 0 when none is left, 3 otherwise, 2 when it could not set itself up.
//
//   ferrolink_quit_probe dnssd
//
// connects nowhere: with Nearcast started as the main window shows, it opens New Site and its
// search for servers on the local network, prints "discovering" once that search runs, and
// chooses Quit when a line arrives on standard input.

#include "Ferrolink/Shell/AppNotifications.h"
#include "Ferrolink/Shell/FerrolinkApp.h"
#include "Ferrolink/Shell/InstanceHandoff.h"
#include "Ferrolink/Shell/MainWindow.h"
#include "Ferrolink/SiteWindow/ServerDiscoverySheet.h"
#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/ServerDiscovery.h"
#include "FerrolinkKit/SiteStore.h"
#include "FerrolinkKit/TransferQueue.h"
#include "Platform/Secrets/MemorySecretStore.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSocketNotifier>
#include <QToolButton>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

// Threads of this process whose name is the sessions' own.
int sessionThreads()
{
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task) + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "SFTPSession")
            ++count;
    }
    return count;
}

void say(const char *text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

} // namespace

// Quits on a line of standard input while Nearcast advertises and the search for servers runs.
int discoveryMain()
{
    int left = -1;
    {
        FerrolinkApp app(nullptr);
        QAction *quit = app.mainWindow().findChild<QAction *>(QStringLiteral("quit"));
        if (!quit)
            return 2;
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, quit, [&input, quit] {
            input.setEnabled(false);
            quit->trigger();
        });
        // As a person would: New Site, then the button that looks for servers.
        QTimer::singleShot(0, quit, [&app, quit] {
            app.notifications().postNewSite();
            QToolButton *find = nullptr;
            for (QWidget *widget : QApplication::allWidgets()) {
                if (widget->objectName() == QLatin1String("findServersButton") && widget->isVisible())
                    find = qobject_cast<QToolButton *>(widget);
            }
            if (!find) {
                say("no button to find servers");
                QCoreApplication::exit(2);
                return;
            }
            find->click();
            ServerDiscovery *discovery = nullptr;
            for (QWidget *widget : QApplication::allWidgets()) {
                if (auto *sheet = qobject_cast<ServerDiscoverySheet *>(widget))
                    discovery = sheet->findChild<ServerDiscovery *>();
            }
            if (!discovery) {
                say("no search for servers");
                QCoreApplication::exit(2);
                return;
            }
            const auto scanning = [discovery] {
                if (discovery->isScanning())
                    say("discovering");
            };
            QObject::connect(discovery, &ServerDiscovery::isScanningChanged, quit, scanning);
            scanning();
        });
        const int code = QApplication::exec();
        left = sessionThreads();
        if (code != 0)
            return code;
    }
    return left == 0 ? 0 : 3;
}

int main(int argc, char *argv[])
{
    QApplication qapp(argc, argv);
    FerrolinkApp::setUpIdentity();
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 2 && args[1] == QLatin1String("dnssd"))
        return discoveryMain();
    if (args.size() != 8 || (args[6] != QLatin1String("browser") && args[6] != QLatin1String("transfer"))) {
        std::fprintf(stderr, "usage: %s <host> <port> <user> <password> <remote folder> browser|transfer "
                             "<ms>|stdin|session|listing\n", argv[0]);
        return 2;
    }
    const bool transfer = args[6] == QLatin1String("transfer");
    const bool fromStdin = args[7] == QLatin1String("stdin");
    const bool atSession = args[7] == QLatin1String("session");
    const bool atListing = args[7] == QLatin1String("listing");

    Platform::SecretStore::setShared(std::make_shared<Platform::MemorySecretStore>());
    const TransferSite site(QUuid::createUuid(), QStringLiteral("Quit Probe"), TransferProtocolKind::Sftp, args[1],
                            args[2].toLongLong(), args[3], TransferSite::AuthMethod::Password, QString(), args[5],
                            30);
    {
        SiteStore store(QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
        if (!store.add(site))
            return 2;
    }
    CredentialStore::setSecret(args[4], site.id, CredentialStore::Purpose::Password);

    int left = -1;
    {
        FerrolinkApp app(nullptr);
        QAction *quit = app.mainWindow().findChild<QAction *>(QStringLiteral("quit"));
        if (!quit)
            return 2;
        const SessionRegistry::Session pair = app.sessions().session(site);

        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        input.setEnabled(false);
        QObject::connect(&input, &QSocketNotifier::activated, quit, [&input, quit] {
            input.setEnabled(false);
            quit->trigger();
        });
        const auto started = [&] {
            say("started");
            if (fromStdin) {
                input.setEnabled(true);
            } else if (atSession) {
                QObject::connect(pair.browser.get(), &RemoteBrowser::sessionChanged, quit, [&pair, quit] {
                    if (pair.browser->session())
                        quit->trigger();
                });
            } else if (atListing) {
                QObject::connect(pair.browser.get(), &RemoteBrowser::isLoadingChanged, quit, [&pair, quit] {
                    if (pair.browser->isLoading())
                        quit->trigger();
                });
            } else {
                QTimer::singleShot(args[7].toInt(), quit, &QAction::trigger);
            }
        };

        if (transfer) {
            QObject::connect(pair.queue.get(), &TransferQueue::itemsChanged, quit, [&pair, started, once = true]() mutable {
                if (once && !pair.queue->items().isEmpty()
                    && pair.queue->items().constFirst().state.kind() == TransferQueue::Item::State::Kind::Running) {
                    once = false;
                    started();
                }
            });
            const auto download = [&pair] {
                if (!pair.browser->isConnected() || pair.browser->isLoading() || !pair.queue->items().isEmpty())
                    return;
                for (const RemoteFile &entry : pair.browser->entries()) {
                    if (entry.name == QLatin1String("big.bin"))
                        pair.queue->enqueueDownload(entry, QUrl::fromLocalFile(QDir::home().filePath(entry.name)));
                }
            };
            QObject::connect(pair.browser.get(), &RemoteBrowser::isLoadingChanged, quit, download);
            QObject::connect(pair.browser.get(), &RemoteBrowser::entriesChanged, quit, download);
        }

        // As a person would: pick the site in the sidebar, then press Connect.
        QTimer::singleShot(0, quit, [&] {
            app.notifications().postOpenSite(site.id);
            auto *connect = app.mainWindow().findChild<QPushButton *>(QStringLiteral("connectButton"));
            if (!connect || !connect->isEnabled()) {
                say("no Connect button");
                QCoreApplication::exit(2);
                return;
            }
            connect->click();
            if (!transfer)
                started();
        });

        const int code = QApplication::exec();
        left = sessionThreads();
        std::printf("session threads still working: %d\n", left);
        std::fflush(stdout);
        if (code != 0)
            return code;
    }
    return left == 0 ? 0 : 3;
}
