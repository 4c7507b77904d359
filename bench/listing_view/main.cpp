// Times the remote listing widget on 100,000 entries against a bare QTableView over a
// QStandardItemModel holding the same rows, in the same run:
//   - first screen: from handing over the entries until the window has painted them;
//   - re-sort by size: from the click's call until the new order is painted;
//   - one page scroll: from moving the scroll bar one page until it is painted.
// Each figure is the median of several rounds. The browser's own ordering of the listing is
// printed too, apart: the bare view does not sort what it is given.
//
//   listing_view [count] [rounds]
//
// Runs on the platform Qt picks (offscreen when there is no display). Exits 1 when a figure
// could not be taken.

#include "Ferrolink/SiteWindow/RemoteListingModel.h"
#include "Ferrolink/SiteWindow/RemoteListingView.h"
#include "Ferrolink/SiteWindow/SiteDetailState.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/TransferSession.h"
#include "bench/PreparedListingSession.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QListView>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QSettings>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

// Every fiftieth entry is a folder, so 100,000 entries hold 2,000 folders. Names are drawn at
// random and may repeat.
QList<RemoteFile> generate(int count)
{
    // The fixed seed gives one build the same entries on each run, so its figures can be compared
    // between runs.
    QRandomGenerator random(42);
    const QStringList stems{QStringLiteral("IMG_"), QStringLiteral("report-"), QStringLiteral("Build "),
                            QStringLiteral("scan"), QStringLiteral("track ")};
    const QStringList extensions{QStringLiteral(".jpg"), QStringLiteral(".txt"), QStringLiteral(".tar.gz"),
                                 QStringLiteral(".json"), QString()};
    const QDateTime base(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
    QList<RemoteFile> entries;
    entries.reserve(count);
    for (int i = 0; i < count; ++i) {
        const bool folder = i % 50 == 0;
        const QString name = stems.at(random.bounded(stems.size())) + QString::number(random.bounded(1000000))
            + (folder ? QString() : extensions.at(random.bounded(extensions.size())));
        // The index at the end keeps paths distinct when two names are equal. Sizes stay below 1
        // GiB and dates fall within about 388 days of the base.
        entries.append(RemoteFile(name, QStringLiteral("/data/%1-%2").arg(name).arg(i),
                                  folder ? RemoteFile::Kind::Directory : RemoteFile::Kind::File,
                                  folder ? 0 : random.bounded(1 << 30), base.addSecs(random.bounded(1 << 25)),
                                  folder ? 040755 : 0100644));
    }
    return entries;
}

// Runs what is pending (layouts, updates) and paints the window at once.
void paintNow(QWidget &window)
{
    // Pending layout work has to run first, or the repaint would show the old geometry. The
    // repaint is synchronous, so a timer around this function includes the painting.
    QApplication::processEvents();
    window.repaint();
}

// Returns milliseconds with their fraction: 2,500,000 ns gives 2.5.
double timed(const std::function<void()> &step)
{
    QElapsedTimer timer;
    timer.start();
    step();
    return timer.nsecsElapsed() / 1e6;
}

// Takes a copy, so sorting leaves the caller's list in its order. An even count gives the upper of
// the two middle values: 1, 2, 3, 4 gives 3. An empty list gives -1, the mark for a step that was
// not timed.
double median(QList<double> values)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// The -1 stands until a step has been timed; main turns any figure still negative into a failure.
struct Figures {
    double firstScreen = -1;
    double resort = -1;
    double scroll = -1;
};

// Set by require and read once, for main's exit status.
bool failed = false;

// Arguments live in the coroutine's frame, unlike a temporary lambda's captures.
QCoro::Task<void> flagWhenDone(QCoro::Task<void> task, bool *done)
{
    co_await std::move(task);
    *done = true;
}

// Reports and carries on, so one run can show several failures. A caller that can't continue
// without the condition must return by itself.
void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "could not measure: %s\n", what);
        failed = true;
    }
}

// Each round builds a fresh browser, queue and view, so no round starts from an earlier one's
// order or scroll position. The two output values are written only at the end; an early return
// leaves them as the caller set them.
Figures measureListing(const QList<RemoteFile> &entries, int rounds, double *browserOrdering,
                       double *browserResortTime)
{
    TransferSite site;
    site.host = QStringLiteral("bench.invalid");
    site.username = QStringLiteral("bench");
    // The entries are captured by value, which is cheap because QList shares its data until one
    // side changes it.
    const auto maker = [entries](const TransferSite &s) -> std::shared_ptr<TransferSession> {
        return std::make_shared<PreparedListingSession>(s, entries);
    };
    QList<double> first, resort, scroll, ordering, browserResort;
    for (int round = 0; round < rounds; ++round) {
        auto browser = std::make_shared<RemoteBrowser>(site, maker);
        auto queue = std::make_shared<TransferQueue>(site, maker);
        browser->setSortField(SortField::Name);
        browser->setSortAscending(true);
        bool connected = false;
        auto connecting = flagWhenDone(browser->connect(QStringLiteral("x")), &connected);
        // The connect finishes through the event loop, so events must run here; waiting for them
        // avoids a busy loop.
        while (!connected)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        ordering << timed([&] { (void)browser->visibleEntries(); });

        // Declared before the view built on it, so it is destroyed after the view.
        SiteDetailState state;
        RemoteListingView view(state);
        view.resize(1000, 640);
        // The empty window is shown and painted before the timer starts, which keeps the cost of
        // opening it out of the first-screen figure.
        view.show();
        paintNow(view);
        auto *list = view.findChild<QListView *>(QStringLiteral("remoteFileList"));
        first << timed([&] {
            view.setSession(site, browser, queue);
            paintNow(view);
        });
        require(view.model().rowCount() == entries.size(), "the listing did not take every entry");
        require(list && list->isVisible(), "the listing's rows are not on screen");
        // The default figures are all -1, so main reports the steps as not timed.
        if (!list)
            return {};
        resort << timed([&] {
            browser->applySort(SortField::Size);
            paintNow(view);
        });
        // The browser's part of it, without a view: ordering the same entries again.
        browserResort << timed([&] {
            // Another field than the current one, so that there is a new order to make. Painting
            // is left out of this step.
            browser->applySort(SortField::Modified);
            (void)browser->visibleEntries();
        });
        // Back to the order by size that the check below compares, painted outside any timer so
        // the scroll starts from a settled view.
        browser->applySort(SortField::Size);
        paintNow(view);
        require(view.model().entries().first().size <= view.model().entries().last().size
                    || view.model().entries().first().isDirectory(),
                "the listing was not re-sorted");
        QScrollBar *bar = list->verticalScrollBar();
        // A maximum of 0 means every row fits, and the scroll step would then time a bar that
        // can't move.
        require(bar->maximum() > 0, "the listing cannot scroll");
        scroll << timed([&] {
            bar->setValue(bar->value() + bar->pageStep());
            paintNow(view);
        });
        // Takes the browser and queue away from the view before this round's objects go out of
        // scope.
        view.setSession(site, nullptr, nullptr);
    }
    *browserOrdering = median(ordering);
    *browserResortTime = median(browserResort);
    return {median(first), median(resort), median(scroll)};
}

// Repeats the steps of measureListing at the same window size. Filling the model counts towards
// the first screen, as handing over the entries does there.
Figures measureBare(const QList<RemoteFile> &entries, int rounds)
{
    QList<double> first, resort, scroll;
    for (int round = 0; round < rounds; ++round) {
        QTableView view;
        view.resize(1000, 640);
        view.verticalHeader()->hide();
        view.setSelectionMode(QAbstractItemView::NoSelection);
        view.show();
        paintNow(view);
        QStandardItemModel model(0, 3);
        first << timed([&] {
            // Sets the row count in one go, so the model doesn't grow with each item. The model
            // owns the items it is given.
            model.setRowCount(int(entries.size()));
            for (int row = 0; row < entries.size(); ++row) {
                const RemoteFile &file = entries.at(row);
                model.setItem(row, 0, new QStandardItem(file.name));
                auto *size = new QStandardItem(file.displaySize());
                // The number is kept beside the shown text because text sorts by character,
                // putting "10" before "9".
                size->setData(file.size, Qt::UserRole);
                model.setItem(row, 1, size);
                model.setItem(row, 2, new QStandardItem(file.displayModified()));
            }
            // Attached only once full, so the view doesn't react to each setItem.
            view.setModel(&model);
            paintNow(view);
        });
        model.setSortRole(Qt::UserRole);
        resort << timed([&] {
            model.sort(1);
            paintNow(view);
        });
        QScrollBar *bar = view.verticalScrollBar();
        require(bar->maximum() > 0, "the bare view cannot scroll");
        scroll << timed([&] {
            bar->setValue(bar->value() + bar->pageStep());
            paintNow(view);
        });
        // The model is declared after the view and so destroyed before it; the view lets go of it
        // first.
        view.setModel(nullptr);
    }
    return {median(first), median(resort), median(scroll)};
}

// 120 ms against 60 ms prints 2.00× and the over-100 mark. A bare figure of zero or -1 prints a
// ratio of 0.00 instead of dividing by it.
void row(const char *step, double ours, double bare)
{
    std::printf("%-24s %10.1f ms %10.1f ms %8.2f×%s\n", step, ours, bare, bare > 0 ? ours / bare : 0.0,
                ours > 100 ? "  over 100 ms" : "");
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before QApplication, whose constructor loads the platform plugin. A platform
    // already named in the environment is kept.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // User settings opened after this go to a temporary folder, which is removed at exit, so the
    // run neither reads nor changes the user's own.
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 100000;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 5;
    // Text that isn't a number converts to 0 and lands here too. The status 2 tells wrong usage
    // from a failed measurement, which exits 1.
    if (count < 1000 || rounds < 1) {
        std::fprintf(stderr, "usage: listing_view [count ≥ 1000] [rounds ≥ 1]\n");
        return 2;
    }
    const QList<RemoteFile> entries = generate(count);
    double ordering = -1;
    double browserResort = -1;
    const Figures ours = measureListing(entries, rounds, &ordering, &browserResort);
    const Figures bare = measureBare(entries, rounds);
    std::printf("%d entries, %d rounds, platform %s, median of rounds\n", count, rounds,
                qPrintable(QGuiApplication::platformName()));
    std::printf("%-24s %13s %13s %9s\n", "step", "listing", "QTableView", "ratio");
    row("first screen", ours.firstScreen, bare.firstScreen);
    row("re-sort by size", ours.resort, bare.resort);
    row("one page scroll", ours.scroll, bare.scroll);
    std::printf("(the browser alone, no view: first ordering of the listing %.1f ms, a re-sort %.1f ms)\n",
                ordering, browserResort);
    // Checked after the table is printed, so the steps that were timed can still be read when
    // another is missing.
    for (const double figure : {ours.firstScreen, ours.resort, ours.scroll, bare.firstScreen, bare.resort, bare.scroll})
        require(figure >= 0, "a step was not timed");
    return failed ? 1 : 0;
}
