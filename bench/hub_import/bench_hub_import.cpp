// A big sites document imported through the real window: the main window with its menu bar and
// content (the hub, the sites sidebar, the site pane), and the tray menu of the application
// delegate on the same site file, following it as it does where there is a tray. The hub reads,
// decodes and plans the document, the conflict dialog opens and is answered with "Replace
// Existing" on the next turn of the event loop, the store applies and saves it, the sidebar, the
// site pane and the summary follow, and the tray menu takes in the saved file. Beside it, in the
// same run, the library's own import of the same document (decode, plan, apply) with no window
// at all. Secrets come from the in-memory store in both, so the figures are the application's
// own work, not the keyring's. Run it under X (QT_QPA_PLATFORM=xcb, e.g. in xvfb-run) for the
// real platform; without a platform named it runs offscreen.
//
//   bench_hub_import [largest size, default 10000] [runs, default 3]
//       n stored sites and a document of n: a third the same sites edited, a third the same
//       accounts under new identifiers, a third new. Each figure is the best of the runs.
//
// "stall" is the longest time the main thread did not get back to its event loop, seen by a
// timer that asks to run every millisecond, from the start of the import until the tray menu
// shows the saved file (and 100 ms more); "tray stall" the longest after the window was done.
// "window" is the time from the start of the import until the window has done its work for it
// (the summary is up and the events it posted, the list's layout and painting, have run), less
// the time the dialog waited for its answer, which a user would spend reading it. "resident" is
// the process's resident memory with the window and the tray menu up after the import.
// Any result that differs from what is expected ends the program with status 1.

#include "bench/BenchSupport.h"
#include "Ferrolink/Shell/AppDelegate.h"
#include "Ferrolink/Shell/AppNotifications.h"
#include "Ferrolink/Shell/ContentView.h"
#include "Ferrolink/Shell/DockMenu.h"
#include "Ferrolink/Shell/MainWindow.h"
#include "Ferrolink/Shell/NearcastService.h"
#include "Ferrolink/Shell/SiteHub.h"
#include "Ferrolink/Shell/SitesListModel.h"
#include "Ferrolink/Shell/SitesSidebar.h"
#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "FerrolinkKit/SiteDocument.h"
#include "FerrolinkKit/SiteStore.h"
#include "OrvoLog/Log.h"
#include "Platform/Secrets/MemorySecretStore.h"
#include "bench/ImportWorkload.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QListView>
#include <QMenu>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

using ImportWorkload::Workload;
using ImportWorkload::workload;

class NoReceiver final : public NearcastService::Receiver {
public:
    void setHandlers(FileReceived, TransferFailed) override {}
    void start() override {}
};

struct Figures {
    double library = 0;
    double window = 0;
    double read = 0;  // reading, decoding and planning, until the dialog shows
    double apply = 0; // from the answer to the summary
    double stall = 0; // the whole import, tray menu included
    double windowStall = 0; // until the window was done
    double trayStall = 0; // after the window was done, while the tray menu takes in the file
    double residentMB = 0;
};

// The process's resident memory (VmRSS), in MB.
double residentMB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    }
    return 0;
}

// The library alone: decode, plan, apply with "replace".
double libraryImport(const QString &base, const Workload &w, const QByteArray &document)
{
    SiteStore store(base, QStringLiteral("Library"), QStringLiteral("Sites.json"));
    store.importSites(w.stored);
    QElapsedTimer t;
    t.start();
    const SiteStore::ImportPlan plan = store.planImport(SiteDocument::decode(document));
    const SiteStore::ImportResult result = store.applyImport(plan, SiteStore::ConflictResolution::Replace);
    const double ms = t.nsecsElapsed() / 1e6;
    if (result.total() != w.incoming.size() || store.sites().size() != w.stored.size() + w.stored.size() / 3)
        BenchSupport::fail(QStringLiteral("unexpected library import result at n=%1").arg(w.stored.size()));
    return ms;
}

Figures measure(int n)
{
    QTemporaryDir dir;
    const Workload w = workload(n);
    const QByteArray document = SiteDocument::encode(w.incoming);
    const QString path = dir.filePath(QStringLiteral("Big.orvosites"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(document) != document.size())
        BenchSupport::fail(QStringLiteral("cannot write %1").arg(path));
    file.close();

    Figures f;
    f.library = libraryImport(dir.path(), w, document);

    SiteStore store(dir.path(), QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
    store.importSites(w.stored);
    SessionRegistry sessions;
    NearcastConfig config(QStringLiteral("Ferrolink"), {.deviceName = QStringLiteral("Bench"),
                                                        .peerID = QStringLiteral("bench-peer"),
                                                        .destinationDirectory = dir.filePath(QStringLiteral("in"))});
    NearcastService nearcast([](const NearcastConfig &) { return std::make_unique<NoReceiver>(); }, config);
    AppNotifications notifications;
    // The tray menu on the same file, following it as where there is a tray.
    AppDelegate delegate(notifications, store.storeURL());
    delegate.setFollowsSiteFile(true);
    MainWindow window([](AppMenus::Command) {});
    auto *view = new ContentView(store, sessions, nearcast, notifications);
    window.setContentView(view);
    window.show();
    QElapsedTimer warm;
    warm.start();
    // Before the import the menu shows the stored sites.
    while (!delegate.isDockMenuCurrent() && warm.elapsed() < 60'000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!delegate.isDockMenuCurrent())
        BenchSupport::fail(QStringLiteral("the tray menu did not read the site file at n=%1").arg(n));
    SiteHub &hub = view->hub();
    const qsizetype menuEntries = DockMenu::entries(QList<TransferSite>(std::min<qsizetype>(n + n / 3, DockMenu::maximumSites)),
                                                    n + n / 3).size();

    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0;
    qint64 longest = 0;
    qint64 started = -1;
    qint64 dialogShown = -1;
    qint64 answered = -1;
    qint64 summaryAt = -1;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const qint64 gap = now - lastTick;
        if (started >= 0)
            longest = std::max(longest, gap);
        lastTick = now;
    });
    QObject::connect(&hub, &SiteHub::pendingImportChanged, [&] {
        if (!hub.pendingImport())
            return;
        dialogShown = clock.nsecsElapsed();
        QTimer::singleShot(0, [&] {
            // The time the dialog waited for its answer is the user's, not the program's: the
            // stall before it ended when the dialog was up.
            answered = clock.nsecsElapsed();
            longest = std::max(longest, dialogShown - lastTick);
            lastTick = answered;
            hub.resolveImport(SiteStore::ConflictResolution::Replace);
        });
    });
    qint64 settledAt = -1;
    qint64 longestAtSettle = -1;
    qint64 trayLongest = 0;
    QObject::connect(&hub, &SiteHub::importSummaryChanged, [&] {
        if (!hub.importSummary() || summaryAt >= 0)
            return;
        summaryAt = clock.nsecsElapsed();
        // What the window still has to do for it (the list's layout, painting) runs before this.
        QTimer::singleShot(0, [&] {
            QApplication::processEvents();
            settledAt = clock.nsecsElapsed();
            longestAtSettle = longest;
            longest = 0;
        });
    });

    ticker.start();
    lastTick = clock.nsecsElapsed();
    QTimer::singleShot(5, [&] {
        started = clock.nsecsElapsed();
        hub.importSites(path);
    });
    QElapsedTimer limit;
    limit.start();
    // Until the tray menu shows the saved file, and a little longer, so that a stall right after
    // is seen too.
    qint64 trayAt = -1;
    while ((trayAt < 0 || clock.nsecsElapsed() - trayAt < 100'000'000) && limit.elapsed() < 120'000) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        if (trayAt < 0 && settledAt >= 0 && delegate.isDockMenuCurrent()
            && delegate.dockMenu()->actions().size() == menuEntries)
            trayAt = clock.nsecsElapsed();
    }
    ticker.stop();
    if (settledAt < 0 || dialogShown < 0 || answered < 0)
        BenchSupport::fail(QStringLiteral("the import did not finish at n=%1").arg(n));
    if (trayAt < 0)
        BenchSupport::fail(QStringLiteral("the tray menu did not take in the import at n=%1").arg(n));
    trayLongest = longest;
    if (store.sites().size() != n + n / 3 || view->sidebar()->model().rowCount() != store.sites().size())
        BenchSupport::fail(QStringLiteral("the window shows %1 rows for %2 sites at n=%3")
                               .arg(view->sidebar()->model().rowCount())
                               .arg(store.sites().size())
                               .arg(n));
    f.window = (settledAt - started - (answered - dialogShown)) / 1e6;
    f.read = (dialogShown - started) / 1e6;
    f.apply = (summaryAt - answered) / 1e6;
    f.stall = std::max(longestAtSettle, trayLongest) / 1e6;
    f.windowStall = longestAtSettle / 1e6;
    f.trayStall = trayLongest / 1e6;
    f.residentMB = residentMB();
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    QApplication app(argc, argv);
    const int largest = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
    Log::shared().setSinks({}); // the summary lines are not what is measured
    Platform::SecretStore::setShared(std::make_shared<Platform::MemorySecretStore>());

    std::printf("n stored sites, a document of n (replace); against the library's own import in this process\n");
    std::printf("platform: %s; the main window with its menu bar, sidebar and site pane, and the tray menu\n",
                qPrintable(QGuiApplication::platformName()));
    std::printf("sites  library ms  window ms  (read+plan ms  apply ms)  window/library  longest stall ms"
                "  (window ms  tray ms)  resident MB\n");
    double previous = 0;
    Figures atLargest;
    double growth = 0;
    for (int n = std::max(1, largest / 4); n <= largest; n *= 2) {
        Figures f = measure(n);
        for (int run = 1; run < runs; ++run) {
            const Figures g = measure(n);
            f.library = std::min(f.library, g.library);
            if (g.window < f.window) {
                f.window = g.window;
                f.read = g.read;
                f.apply = g.apply;
            }
            if (g.stall < f.stall) {
                f.stall = g.stall;
                f.windowStall = g.windowStall;
                f.trayStall = g.trayStall;
            }
            f.residentMB = std::max(f.residentMB, g.residentMB);
        }
        std::printf("%5d  %10.1f  %9.1f  (%12.1f  %8.1f)  %14.2f  %16.1f  (%9.1f  %7.1f)  %11.0f\n", n, f.library,
                    f.window, f.read, f.apply, f.window / f.library, f.stall, f.windowStall, f.trayStall, f.residentMB);
        if (previous > 0) {
            growth = f.window / previous;
            std::printf("       window grew %.2fx for 2x the sites (linear: 2, quadratic: 4)\n", growth);
        }
        previous = f.window;
        atLargest = f;
    }
    const bool fast = atLargest.window < 500;
    const bool smooth = atLargest.stall < 100;
    const bool linear = growth > 0 && growth < 2.6;
    std::printf("goal at %d into %d: window under 500 ms: %s (%.0f ms); no stall of the window and the tray menu "
                "over 100 ms: %s (%.0f ms); linear growth: %s\n",
                largest, largest, fast ? "met" : "NOT met", atLargest.window, smooth ? "met" : "NOT met",
                atLargest.stall, linear ? "met" : "NOT met");
    return 0;
}
