// Renders the remote listing in its states to PNG files, over a fake session:
//
//   shots-listing <folder> [--dark] [--font-size=<points>]
//
// listing, empty folder, hidden-only folder, loading, error row, the file row's action menu,
// the folder row's context menu and the copy banner. Menus are drawn into the shot where they
// open. Run with QT_SCALE_FACTOR=2 for a high-density screen; --dark uses a dark palette.

#include "TestSupport/DarkPalette.h"
#include "TestSupport/ShotFont.h"
#include "Ferrolink/SiteWindow/FileActions.h"
#include "Ferrolink/SiteWindow/RemoteListingPresentation.h"
#include "Ferrolink/SiteWindow/RemoteListingModel.h"
#include "Ferrolink/SiteWindow/RemoteListingView.h"
#include "Ferrolink/SiteWindow/SiteDetailState.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/tests/support/FakeSessionFactory.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QSettings>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

// Handles what is pending and does not wait. Anything that runs on a timer, such as a slide or a
// fade, needs waitFor() as well.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

// Takes the name without its suffix; QImage picks the PNG format from the one added here. The
// result is for the caller to fold into the exit code, so one failed write does not stop the
// remaining shots.
bool save(const QImage &image, const QString &folder, const QString &name)
{
    const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
    if (!image.save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// Settles first so that pending layout and painting are in the picture. grab() renders at the
// screen's pixel ratio: with a scale factor of 2, the 760 x 460 view gives a 1520 x 920 image.
QImage shot(QWidget &view)
{
    settle();
    return view.grab().toImage();
}

// Arguments live in the coroutine's frame, unlike a temporary lambda's captures.
QCoro::Task<void> flagWhenDone(QCoro::Task<void> task, bool *done)
{
    // The flag is raised only after the awaited task has ended, which lets plain code wait on a
    // bool. The pointer leads into the caller, so the bool has to stay alive until then. If the
    // task throws, the flag stays false.
    co_await std::move(task);
    *done = true;
}

// Tests the condition first, then every 5 ms or so, and keeps the event loop running in between so
// that coroutines and timers make progress. It returns after about 10 s at the latest, and the
// return looks the same whether the condition came true or the time ran out.
void waitFor(const std::function<bool()> &done)
{
    QElapsedTimer limit;
    limit.start();
    while (!done() && limit.elapsed() < 10000) {
        // A nested loop sleeps until an event or the timer arrives, where repeated processEvents
        // calls would keep the processor busy.
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

} // namespace

// One view, browser and fake server serve all the shots, so the order matters: each step clears
// the banner, error or flash it set before the next picture. The exit code is 2 for a missing
// folder argument, 1 if a picture or a menu failed, and 0 otherwise.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: shots-listing <folder> [--dark] [--font-size=<points>]\n");
        return 2;
    }
    const QString folder = args.at(1);
    QDir().mkpath(folder);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    if (args.contains(QStringLiteral("--dark")))
        QApplication::setPalette(TestSupport::darkPalette());
    TestSupport::applyFontSize(args);
    // Sends the user's settings to a temporary folder, so the run neither reads nor changes the
    // real ones. It has to come before the first QSettings object, since setPath does not affect
    // existing ones.
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());

    FakeSessionFactory factory;
    auto tree = factory.tree();
    // File times are counted from one fixed moment and not from the clock: addDays(-3) is 11 March
    // 2026 and addDays(-40) is 2 February 2026.
    const QDateTime when(QDate(2026, 3, 14), QTime(9, 26), Qt::LocalTime);
    tree->addDirectory(QStringLiteral("/srv/www/site/assets"), when);
    tree->addDirectory(QStringLiteral("/srv/www/site/blog"), when.addDays(-3));
    tree->addSymlink(QStringLiteral("/srv/www/site/current"), QStringLiteral("/srv/www/site/blog"));
    tree->addFile(QStringLiteral("/srv/www/site/index.html"), QByteArray(5120, 'x'), when.addDays(-1));
    // The long name shows how a row copes when name, size and date compete for the width.
    tree->addFile(QStringLiteral("/srv/www/site/holiday-photo-from-the-long-weekend-in-the-mountains-2025.jpg"),
                  QByteArray(2400000, 'x'), when.addDays(-40));
    // Integer arithmetic: 48000000 / 100 makes a file of 480000 bytes.
    tree->addFile(QStringLiteral("/srv/www/site/release.tar.gz"), QByteArray(48000000 / 100, 'x'), when.addDays(-2));
    tree->addFile(QStringLiteral("/srv/www/site/manual.pdf"), QByteArray(880000, 'x'), when.addDays(-9));
    tree->addFile(QStringLiteral("/srv/www/site/config.json"), QByteArray(412, 'x'), when.addDays(-5));
    tree->addFile(QStringLiteral("/srv/www/site/notes.md"), QByteArray(96, 'x'), when.addDays(-12));
    tree->addFile(QStringLiteral("/srv/www/site/intro.mp4"), QByteArray(900000, 'x'), when.addDays(-60));
    tree->addFile(QStringLiteral("/srv/www/site/.htaccess"), QByteArray(120, 'x'), when);
    tree->addDirectory(QStringLiteral("/srv/www/site/empty"), when);
    // No call adds the dotfiles folder itself; it exists only through this path. Its single entry
    // starts with a dot, which the hidden-only shot depends on.
    tree->addFile(QStringLiteral("/srv/www/site/dotfiles/.env"), QByteArray(20, 'x'), when);
    // The site below sets no remote path, so the session's default directory is what makes the
    // first listing show this folder.
    factory.configureEach([](FakeTransferSession &session) {
        session.setDefaultDirectory(QStringLiteral("/srv/www/site"));
    });

    TransferSite site;
    site.name = QStringLiteral("Web server");
    site.host = QStringLiteral("www.example.test");
    site.username = QStringLiteral("deploy");
    // Browser and queue get their sessions from the same factory, and so work on the same fake
    // tree.
    auto browser = std::make_shared<RemoteBrowser>(site, factory.maker());
    auto queue = std::make_shared<TransferQueue>(site, factory.maker());
    SiteDetailState state;
    RemoteListingView view(state);
    // Links the site's host and web root to a public address. Without a matching rule, the banner
    // step would have no public URL to offer for manual.pdf.
    PublicURLRule rule;
    rule.hosts = {site.host};
    rule.publicBase = QStringLiteral("https://www.example.test");
    rule.webRoots = {QStringLiteral("/srv/www/site")};
    rule.directoryIndexBase = QStringLiteral("https://www.example.test/?dir=");
    view.actions().setPublicRules({rule});
    // Replaces the opener with one that does nothing, so no action can start a web browser.
    view.actions().setURLOpener([](const QUrl &) {});
    view.resize(760, 460);
    view.setSession(site, browser, queue);
    view.show();

    bool ok = true;
    // Loading: the first listing is held until the shot is taken.
    std::shared_ptr<FakeGate> gate;
    // Has to be set before connect(), because it applies to the next session made. The lambda
    // fills the gate when that session is created, and the first listing then hangs until the gate
    // is opened.
    factory.configureNext([&](FakeTransferSession &session) { gate = session.holdNext(FakeTransferSession::Operation::List); });
    // The task is kept and not awaited, so main can take a picture while the connection is still
    // under way.
    auto connecting = browser->connect(QStringLiteral("pw"));
    // The gate is null until the session exists, so that is tested first. Once it is reached, the
    // view is waiting for its listing.
    waitFor([&] { return gate && gate->isReached(); });
    ok &= save(shot(view), folder, QStringLiteral("loading"));
    gate->open();
    waitFor([&] { return browser->isConnected() && !browser->isLoading(); });
    ok &= save(shot(view), folder, QStringLiteral("listing"));

    // Menus, drawn where they open.
    QListView *rows = view.findChild<QListView *>(QStringLiteral("remoteFileList"));
    // Clicks the named row and captures the menu this opens. The view hands the menu to the runner
    // set here, which draws it into composed. The image is tested right after the loop, so the
    // runner has to be called before sendEvent returns.
    const auto menuShot = [&](const QString &name, const QString &row, Qt::MouseButton button, const QString &file) {
        QImage composed;
        view.setMenuRunner([&](QMenu &menu, const QPoint &global) {
            // popup() returns at once, whereas exec() would block here until the menu was closed.
            menu.popup(global);
            settle();
            // A canvas that holds the view and the menu wherever it opened.
            const QImage base = view.grab().toImage();
            const QPixmap popup = menu.grab();
            const QRect menuRect(view.mapFromGlobal(menu.geometry().topLeft()), menu.size());
            // The smallest area that holds both. A 200 x 150 menu at (700, 400) over the 760 x 460
            // view gives 900 x 550. A menu starting at x = -20 moves the canvas origin there, and
            // the view is then drawn 20 to the right.
            const QRect canvas = view.rect().united(menuRect);
            const qreal ratio = base.devicePixelRatio();
            // The image is sized in device pixels, 1800 x 1100 for a 900 x 550 canvas at ratio 2.
            // Setting the ratio lets the painter work in the same logical coordinates as the
            // rectangles.
            composed = QImage(canvas.size() * ratio, QImage::Format_ARGB32_Premultiplied);
            composed.setDevicePixelRatio(ratio);
            composed.fill(QColor(128, 128, 128));
            QPainter painter(&composed);
            painter.drawImage(-canvas.topLeft(), base);
            painter.drawPixmap(menuRect.topLeft() - canvas.topLeft(), popup);
            painter.end();
            // An open popup would hold on to the mouse and keep the following clicks from the
            // list.
            menu.close();
        });
        for (int i = 0; i < view.model().rowCount(); ++i) {
            const QModelIndex index = view.model().index(i, 0);
            if (index.data().toString() != row)
                continue;
            // In sight first: at a larger font the row may be below the fold.
            rows->scrollTo(index);
            settle();
            // Aims at the middle of the row's content area, in viewport coordinates, which is why
            // the events go to the viewport and not to the list.
            const QPoint point = RemoteListingPresentation::contentRect(rows->visualRect(index)).center();
            // Events sent directly bring no QContextMenuEvent with them, so the right-button menu
            // has to come from the press or the release itself. On the release no button is held
            // any more, hence the empty button set.
            QMouseEvent press(QEvent::MouseButtonPress, point, rows->viewport()->mapToGlobal(point), button, button, {});
            QApplication::sendEvent(rows->viewport(), &press);
            QMouseEvent release(QEvent::MouseButtonRelease, point, rows->viewport()->mapToGlobal(point), button, {}, {});
            QApplication::sendEvent(rows->viewport(), &release);
        }
        // Still null when no row had that name or the click opened no menu. The run goes on with
        // the next shot but ends with exit code 1.
        if (composed.isNull()) {
            std::fprintf(stderr, "no menu for %s\n", qPrintable(row));
            ok = false;
            return;
        }
        // An empty file argument means the shot's own name is used, so the calls below write
        // menu-file.png and menu-folder.png.
        ok &= save(composed, folder, file.isEmpty() ? name : file);
    };
    menuShot(QStringLiteral("menu-file"), QStringLiteral("manual.pdf"), Qt::LeftButton, {});
    menuShot(QStringLiteral("menu-folder"), QStringLiteral("blog"), Qt::RightButton, {});

    // The copy banner.
    view.actions().perform(FileActions::Action::GetPublicURL, tree->entry(QStringLiteral("/srv/www/site/manual.pdf")));
    QElapsedTimer slideIn;
    slideIn.start();
    // Uses waitFor as a pause that keeps events running, so the banner's slide can play for 300 ms
    // before the picture.
    waitFor([&] { return slideIn.elapsed() > 300; });
    ok &= save(shot(view), folder, QStringLiteral("banner"));
    state.setBanner(std::nullopt);

    // The error row.
    browser->setLastError(QStringLiteral("Permission denied (SFTP status 3) for /srv/www/site/private: the server refused to list this folder."));
    ok &= save(shot(view), folder, QStringLiteral("error"));
    browser->setLastError(std::nullopt);

    // Flash on a folder row, caught before it fades.
    state.setFlashingID(QStringLiteral("/srv/www/site/assets"));
    QElapsedTimer fadeIn;
    fadeIn.start();
    waitFor([&] { return fadeIn.elapsed() > 120; });
    ok &= save(shot(view), folder, QStringLiteral("flash"));
    state.setFlashingID(std::nullopt);

    bool loaded = false;
    // Navigation is a coroutine, so the flag tells when the new folder is in. Taking the shot
    // right after the call could still show the old one.
    auto empty = flagWhenDone(browser->navigate(QStringLiteral("/srv/www/site/empty"), true), &loaded);
    waitFor([&] { return loaded; });
    ok &= save(shot(view), folder, QStringLiteral("empty"));
    // The flag is still true from the folder before. Without the reset, waitFor would return at
    // once.
    loaded = false;
    auto hidden = flagWhenDone(browser->navigate(QStringLiteral("/srv/www/site/dotfiles"), true), &loaded);
    waitFor([&] { return loaded; });
    ok &= save(shot(view), folder, QStringLiteral("hidden-only"));

    bool closed = false;
    // Both shutdowns are coroutines that need the event loop, so they are waited for here, before
    // the objects go out of scope at the end of main.
    auto closingQueue = flagWhenDone(queue->shutdown(), &closed);
    waitFor([&] { return closed; });
    closed = false;
    auto closingBrowser = flagWhenDone(browser->disconnect(), &closed);
    waitFor([&] { return closed; });
    return ok ? 0 : 1;
}
