/*
 * Exercises the photo grid, its cells, column layout, frame styles, thumbnail loader and
 * focus-resigning click layer by driving real widgets and reading back geometry, pixels, signals
 * and callbacks. The executable has two roles: main normally runs the test cases, but with
 * PHOTO_GRID_QUIT_HELPER set it becomes the child process that quitWhileDecoding starts and
 * measures. Parent and child exchange one line on standard output and a file named "ended" in the
 * folder the variable names. Functions ending in _data fill the rows for the test of the same
 * name, which then runs once per row. The loader tests share one process-wide decode budget, so a
 * test that takes from it has to give everything back before the next one starts.
 */
#include "OrvoCore/ImageDecodeBudget.h"
#include "OrvoUIKit/Photos/ClickToResignView.h"
#include "OrvoUIKit/Photos/PhotoGrid.h"
#include "OrvoUIKit/Photos/PhotoGridCell.h"
#include "OrvoUIKit/Photos/PhotoFrameStyle.h"
#include "OrvoUIKit/Photos/PhotoGridColumnLayout.h"
#include "OrvoUIKit/Photos/PhotoThumbnailLoader.h"

#include "TestSupport/ProcessUsage.h"

#include <QApplication>
#include <QFile>
#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QThread>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QSignalSpy>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// The item type handed to PhotoGrid<Photo>. The id is what the callbacks report and what tells one
// item from another in lazyThumbnailRequests; the name doubles as a caption, or as a file path in
// gridWithLoader.
struct Photo {
    int id = 0;
    QString name;
};

// Paints a gradient with a translucent white disc centred at 70% of the width and 35% of the
// height, its radius 12% of the width. Tests that sample pixels must stay off the disc: in a 100 x
// 100 picture it covers x 58 to 82 and y 23 to 47, so (50, 50) keeps the gradient's colour.
QImage picture(int w, int h, QColor a = QColor(40, 120, 200), QColor b = QColor(250, 190, 60))
{
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, w, h);
    g.setColorAt(0, a);
    g.setColorAt(1, b);
    p.fillRect(image.rect(), g);
    p.setBrush(QColor(255, 255, 255, 120));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(w * 0.7, h * 0.35), w * 0.12, w * 0.12);
    return image;
}

// Ids count from 1 while indices count from 0, so the item at index 0 has id 1 and is named
// IMG_1000.JPG. Expectations such as "tap 1" or requested.contains(500) refer to ids.
QList<Photo> photos(int count)
{
    QList<Photo> list;
    for (int i = 0; i < count; ++i)
        list.append({i + 1, QStringLiteral("IMG_%1.JPG").arg(1000 + i)});
    return list;
}

// A drawing whose decode takes seconds of a core: one gradient of 48,000 stops filling 1,000
// rectangles.
QByteArray slowDrawing()
{
    QByteArray body = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\"><defs><linearGradient id=\"s\">";
    // Offsets rise from 0 to just under 1 and neighbouring stops alternate between red and blue,
    // so each stop is a real colour change.
    for (int i = 0; i < 48000; ++i)
        body += "<stop offset=\"" + QByteArray::number(i / 48000.0) + "\" stop-color=\"" + (i % 2 ? "red" : "blue") + "\"/>";
    body += "</linearGradient></defs>";
    for (int i = 0; i < 1000; ++i)
        body += "<rect x=\"" + QByteArray::number(i % 50) + "\" width=\"50\" height=\"50\" fill=\"url(#s)\"/>";
    return body + "</svg>\n";
}

// Processor time, user and system, of this process plus its children. RUSAGE_CHILDREN counts a
// child only once it has ended and been waited for, so the time of a child that still runs is not
// in the sum.
qint64 processorMsReaped()
{
    rusage self{};
    rusage children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    // Seconds and microseconds are added separately before conversion: 1 s 700,000 us of user time
    // and 0 s 600,000 us of system time give 1000 + 1300 = 2300 ms.
    const auto ms = [](const rusage &u) {
        return qint64(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
    };
    return ms(self) + ms(children);
}

// The program of quitWhileDecoding: asks a loader for thumbnails of the slow drawings in the
// folder, and once as many decodes run as the loader runs at once, quits. It prints its
// processor time then (its own and its children's) with the processes it started, and its
// processor time again when it ends.
int quitHelper(int argc, char **argv)
{
    // Both are static because the exit handler below runs after this function has returned and,
    // being a plain function pointer, can capture nothing. The string is constructed before the
    // handler is registered, so it is also destroyed after the handler has run.
    static QElapsedTimer sinceQuit;
    static QString endedFile;
    {
        // The inner block ends the application's life before the function goes on. The loader is
        // declared after it and so is destroyed first, which puts both destructors inside the time
        // measured by sinceQuit.
        QApplication app(argc, argv);
        const QDir folder(qEnvironmentVariable("PHOTO_GRID_QUIT_HELPER"));
        endedFile = folder.filePath(QStringLiteral("ended"));
        PhotoThumbnailLoader loader(256);
        const QStringList files = folder.entryList({QStringLiteral("*.svg")}, QDir::Files);
        for (const QString &file : files)
            loader.request(folder.filePath(file));
        // Each decode under way holds at least this much of the budget.
        const qint64 each = 32LL * 1024 * 1024;
        // Mirrors how many decodes the loader runs at once: half the processor's threads, at least
        // 1 and at most 4, but not more than there are files. With four files, 8 threads give 4
        // and 2 threads give 1. If the loader's own limit changes, this has to follow, or the wait
        // below ends too early or not at all.
        const int running = int(std::min<qsizetype>(files.size(), std::clamp(QThread::idealThreadCount() / 2, 1, 4)));
        QElapsedTimer waited;
        waited.start();
        // With 4 decodes running, this waits until 128 MiB of the budget are taken, so that
        // quitting really happens in the middle of decoding.
        while (ImageDecodeBudget::shared().inUse() < running * each) {
            if (waited.elapsed() > 120000) {
                // The parent expects a line beginning with "quitting ", so this text fails its
                // check at once and names the reason.
                std::printf("never decoding\n");
                return 1;
            }
            // Runs the event loop while waiting, so events for the loader are still delivered
            // between checks.
            QTest::qWait(10);
        }
        QStringList children;
        for (const pid_t child : TestSupport::childProcesses())
            children << QString::number(child);
        // The line the parent parses: the word "quitting", the processor time so far in ms, and
        // the process ids joined by commas, separated by single spaces. With no children the last
        // field is empty.
        std::printf("quitting %lld %s\n", TestSupport::processorMsWithChildren(), qPrintable(children.join(u',')));
        // Standard output is a pipe here and therefore buffered. Without the flush the line would
        // reach the parent only at exit, and the parent would start its clock too late to measure
        // anything.
        std::fflush(stdout);
        sinceQuit.start();
        // Registered as an exit handler so that the final processor time also covers the
        // application's destruction and whatever was reaped during it. The result goes to a file
        // because the parent reads only the first line of the output.
        std::atexit([] {
            std::fprintf(stderr, "quit helper: at exit %lld ms after quitting\n", sinceQuit.elapsed());
            QFile ended(endedFile);
            if (ended.open(QIODevice::WriteOnly))
                ended.write(QByteArray::number(processorMsReaped()));
        });
    }
    // The application's end ran its post routines: the loader's decodes are stopped by now.
    std::fprintf(stderr, "quit helper: application ended %lld ms after quitting\n", sinceQuit.elapsed());
    // main passes this value on as its own, and returning from main is what triggers the exit
    // handler. The "ended" file therefore appears after this point.
    return 0;
}
} // namespace

// QTest keeps table values by metatype, so the frame style must be declared as one before
// framePresets can use it as a column. The macro has to stand at global scope, outside the unnamed
// namespace.
Q_DECLARE_METATYPE(PhotoFrameStyle)

class PhotoGridTest : public QObject {
    Q_OBJECT

private slots:
    void boundedColumns_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("minimum");
        QTest::addColumn<int>("items");
        QTest::addColumn<int>("columns");
        QTest::addColumn<double>("columnWidth");
        QTest::addColumn<double>("gridWidth");
        // 500 holds four columns of 110 with three gaps of 8 (464) but not five (582). The four
        // then share the width: (500 - 24) / 4 = 119.
        QTest::newRow("ten items") << 500.0 << 110.0 << 10 << 4 << 119.0 << 500.0;
        // Two columns could be (500 - 8) / 2 = 246 wide, but the cap of 160 applies, so the grid
        // is 160 + 8 + 160 = 328 wide and the rest becomes margin.
        QTest::newRow("two items, capped and centred") << 500.0 << 110.0 << 2 << 2 << 160.0 << 328.0;
        QTest::newRow("one item") << 500.0 << 110.0 << 1 << 1 << 160.0 << 160.0;
        // An empty grid still reports one column, so that code dividing by the column count or
        // placing cells has a usable value.
        QTest::newRow("no items") << 500.0 << 110.0 << 0 << 1 << 160.0 << 160.0;
        // When even one minimum cell does not fit, the column shrinks to the width there is
        // instead of sticking out: 90, not 110.
        QTest::newRow("narrower than one cell") << 90.0 << 110.0 << 10 << 1 << 90.0 << 90.0;
        // Minimum and spacing add up to -8 + 8 = 0, a sum by which the width cannot be divided to
        // count columns. One capped column is expected instead.
        QTest::newRow("minimum plus spacing not positive") << 500.0 << -8.0 << 10 << 1 << 160.0 << 160.0;
    }

    void boundedColumns()
    {
        QFETCH(double, width);
        QFETCH(double, minimum);
        QFETCH(int, items);
        // The arguments are available width, largest column width, smallest column width, spacing
        // and item count. The largest width and the spacing are fixed at 160 and 8 for every row.
        const auto layout = PhotoGridColumnLayout::columnLayout(width, 160, minimum, 8, items);
        QTEST(int(layout.columnCount), "columns");
        QTEST(layout.columnWidth, "columnWidth");
        QTEST(layout.gridWidth, "gridWidth");
        // What the columns leave over is split evenly, so 328 of 500 starts at 86. The lower bound
        // of 0 keeps the margin from going negative.
        QCOMPARE(layout.leadingMargin, std::max((width - layout.gridWidth) / 2, 0.0));
        QVERIFY(layout.columnWidth <= 160);
    }

    void adaptiveColumns()
    {
        // The last argument decides what happens to the space left over by four columns of 110 and
        // three gaps of 8. When false, the remaining 36 are shared out and cells grow to 119; when
        // true, cells stay at 110.
        const auto shared = PhotoGridColumnLayout::adaptiveLayout(500, 110, 8, false);
        QCOMPARE(shared.columnCount, 4);
        QCOMPARE(shared.cellWidth, 119.0);
        const auto fixed = PhotoGridColumnLayout::adaptiveLayout(500, 110, 8, true);
        QCOMPARE(fixed.columnCount, 4);
        QCOMPARE(fixed.cellWidth, 110.0);
    }

    void cellGeometry_data()
    {
        QTest::addColumn<int>("style");
        QTest::addColumn<int>("mode");
        QTest::addColumn<double>("padding");
        QTest::addColumn<double>("radius");
        QTest::addColumn<QRectF>("photo");
        QTest::addColumn<QRectF>("ring");
        QTest::addColumn<double>("ringRadius");
        // The enums travel through the table as plain ints, which need no metatype declaration,
        // and are cast back when the cell is built.
        const int plain = int(PhotoGridCellStyle::Plain), matted = int(PhotoGridCellStyle::Matted),
                  polaroid = int(PhotoGridCellStyle::Polaroid);
        const int fit = int(PhotoContentMode::Fit), fill = int(PhotoContentMode::Fill);
        // A 200 x 100 photo in a 100 x 100 cell.
        QTest::newRow("plain fill crops to the tile") << plain << fill << 2.0 << 20.0 << QRectF(-50, 0, 200, 100)
                                                      << QRectF(0, 0, 100, 100) << 20.0;
        // Padding 2 on each side leaves 96 x 96. The 2:1 photo becomes 96 x 48 in it and starts at
        // (100 - 48) / 2 = 26. The ring follows the photo rather than the tile, with a radius of 4
        // instead of the 20 asked for.
        QTest::newRow("plain fit insets the photo, ring radius 4")
            << plain << fit << 2.0 << 20.0 << QRectF(2, 26, 96, 48) << QRectF(2, 26, 96, 48) << 4.0;
        // Padding 0 is raised to a margin of 4, so the photo is 92 x 46. The card adds 4 above and
        // below to make 54 and is centred at (100 - 54) / 2 = 23.
        QTest::newRow("matted margin at least 4") << matted << fit << 0.0 << 8.0 << QRectF(4, 27, 92, 46)
                                                  << QRectF(0, 23, 100, 54) << 8.0;
        QTest::newRow("matted ignores the content mode") << matted << fill << 2.0 << 8.0 << QRectF(4, 27, 92, 46)
                                                         << QRectF(0, 23, 100, 54) << 8.0;
        // Side margins of 10 leave a photo 80 x 40. The card is 10 + 40 + 35 = 85 high, so it
        // starts at 7.5 and the photo at 17.5. The radius of 8 passed in has no effect on this
        // style.
        QTest::newRow("polaroid with padding 10: 35 below, square corners")
            << polaroid << fit << 10.0 << 8.0 << QRectF(10, 17.5, 80, 40) << QRectF(0, 7.5, 100, 85) << 0.0;
    }

    void cellGeometry()
    {
        QFETCH(int, style);
        QFETCH(int, mode);
        QFETCH(double, padding);
        QFETCH(double, radius);
        PhotoGridCell cell(picture(200, 100), radius, std::nullopt, PhotoContentMode(mode), padding,
                           PhotoGridCellStyle(style), false);
        cell.resize(100, 100);
        QTEST(cell.photoRect(), "photo");
        QTEST(cell.ringRect(), "ring");
        QTEST(cell.ringCornerRadius(), "ringRadius");
        // Selecting a cell must not move its ring, or the selection would appear to shift the
        // tile.
        const QRectF ring = cell.ringRect();
        cell.setSelected(true);
        QCOMPARE(cell.ringRect(), ring);
    }

    void cellShapes()
    {
        // The third argument is width divided by height: 150 x 200 is exactly 0.75, so the content
        // fills the cell, and a width of 120 asks for 120 / 0.75 = 160.
        PhotoGridCell tall(QImage(), 8, 0.75);
        tall.resize(150, 200);
        QCOMPARE(tall.contentRect(), QRectF(0, 0, 150, 200));
        QCOMPARE(tall.heightForWidth(120), 160);
        // Without a given ratio the cell asks to be square. The photo's own 3:1 shape does not
        // affect the height.
        PhotoGridCell square(picture(300, 100));
        QCOMPARE(square.heightForWidth(120), 120);
        // Without a thumbnail the card fills the cell.
        PhotoGridCell empty(QImage(), 8, std::nullopt, PhotoContentMode::Fit, 2, PhotoGridCellStyle::Polaroid);
        empty.resize(100, 100);
        QCOMPARE(empty.cardRect(), QRectF(0, 0, 100, 100));
        // Selection is drawn in the accent colour on a plain fill tile.
        PhotoGridCell selected(picture(100, 100, Qt::black, Qt::black), 0, std::nullopt, PhotoContentMode::Fill, 2,
                               PhotoGridCellStyle::Plain, true);
        selected.resize(100, 100);
        const QImage shot = selected.grab().toImage();
        // One pixel in from the left edge lies on the selection ring, while the middle must still
        // show the black photo. The corner radius of 0 keeps rounding out of the picture.
        QCOMPARE(shot.pixelColor(1, 50).rgb(), selected.palette().color(QPalette::Highlight).rgb());
        QCOMPARE(shot.pixelColor(50, 50).rgb(), QColor(Qt::black).rgb());
    }

    void overlayIsClippedOnlyInPlain()
    {
        auto *overlay = new QWidget;
        PhotoGridCell plain(picture(10, 10), 12, std::nullopt, PhotoContentMode::Fill, 2, PhotoGridCellStyle::Plain,
                            false, overlay);
        plain.resize(100, 100);
        plain.show();
        QVERIFY(QTest::qWaitForWindowExposed(&plain));
        // The plain tile clips its overlay with a widget mask. A radius of 12 cuts the corner
        // pixel (0, 0) away, which is the sign that the mask follows the rounded shape and is not
        // just the full rectangle.
        QVERIFY(!overlay->mask().isEmpty());
        QVERIFY(!overlay->mask().contains(QPoint(0, 0)));
        auto *cardOverlay = new QWidget;
        PhotoGridCell card(picture(10, 10), 12, std::nullopt, PhotoContentMode::Fill, 2, PhotoGridCellStyle::Matted,
                           false, cardOverlay);
        card.resize(100, 100);
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        // An empty mask means that no clipping is set, so on a card the overlay covers the whole
        // cell, corners included.
        QVERIFY(cardOverlay->mask().isEmpty());
        QCOMPARE(cardOverlay->geometry(), QRect(0, 0, 100, 100));
    }

    // Only cells near the visible area exist and ask for thumbnails; scrolling away and back asks again.
    void lazyThumbnailRequests()
    {
        QList<int> requested;
        // The first callback supplies the thumbnail and the second asks for one to be made.
        // Returning a null image every time keeps all cells in need of a thumbnail, so each
        // request can be traced to a cell being built.
        PhotoGrid<Photo> grid(photos(500), [](const Photo &) { return QImage(); },
                              [&](const Photo &p) { requested.append(p.id); });
        grid.resize(500, 300);
        grid.reload();
        grid.show();
        // Requests may arrive from the event loop after showing, so the test polls instead of
        // checking at once.
        QTRY_VERIFY(!requested.isEmpty());
        const int built = grid.builtIndices().size();
        QVERIFY2(built > 0 && built < 60, qPrintable(QString::number(built)));
        // One request per built cell, no more: cells that were not built asked for nothing, and
        // none asked twice.
        QCOMPARE(requested.size(), built);
        QCOMPARE(requested.first(), 1);

        requested.clear();
        grid.reload(); // same items: cells rebuilt, no new requests
        // Lets requests that were only queued by the reload arrive, since otherwise the empty list
        // would prove nothing.
        QTest::qWait(0);
        QCoreApplication::processEvents();
        QVERIFY(requested.isEmpty());

        grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->maximum());
        QTRY_VERIFY(!requested.isEmpty());
        QVERIFY(requested.contains(500));
        // Jumping to the end must not build the cells passed on the way. The list was empty before
        // the jump, so finding id 1 in it would mean that the top was asked for again.
        QVERIFY(!requested.contains(1));
        requested.clear();
        grid.verticalScrollBar()->setValue(0);
        // Id 1 is asked for a second time because its cell went away while the grid was at the end
        // and appeared anew on return.
        QTRY_VERIFY(requested.contains(1));

        // New items in the same places are new identities.
        requested.clear();
        QList<Photo> others = photos(500);
        for (Photo &p : others)
            p.id += 10000;
        // Index 0 now holds id 10001 instead of 1. If cells were matched by position alone, the
        // grid would take this for a reload of the same items and ask for nothing.
        grid.setItems(others);
        QTRY_VERIFY(requested.contains(10001));
    }

    void clicks_data()
    {
        QTest::addColumn<bool>("withTap");
        QTest::addColumn<bool>("withDouble");
        QTest::addColumn<bool>("doubleClick");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("tap only, single") << true << false << false << QStringList{"tap 1"};
        // Without a tap handler a single click must stay silent, not be reported as a double
        // click.
        QTest::newRow("double only, single") << false << true << false << QStringList{};
        QTest::newRow("double only, double") << false << true << true << QStringList{"double 1"};
        // A double click begins with an ordinary press, so this row checks that the first click is
        // not reported as a tap as well.
        QTest::newRow("both, double") << true << true << true << QStringList{"double 1"};
        QTest::newRow("both, single") << true << true << false << QStringList{"tap 1"};
        QTest::newRow("neither") << false << false << true << QStringList{};
    }

    void clicks()
    {
        QFETCH(bool, withTap);
        QFETCH(bool, withDouble);
        QFETCH(bool, doubleClick);
        QStringList events;
        PhotoGrid<Photo> grid(photos(3), [](const Photo &) { return picture(40, 30); }, [](const Photo &) {});
        // Shortens the grid's own waiting time, so that a single click is told apart from a double
        // click after 40 ms and the rows run quickly.
        grid.doubleClickInterval = 40;
        if (withTap)
            grid.onTap = [&](const Photo &p) { events << QStringLiteral("tap %1").arg(p.id); };
        if (withDouble)
            grid.onDoubleTap = [&](const Photo &p) { events << QStringLiteral("double %1").arg(p.id); };
        grid.resize(500, 300);
        grid.reload();
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));
        QWidget *cell = grid.cellWidget(0);
        QVERIFY(cell);
        QWidget *target = cell->findChild<PhotoGridCell *>();
        // Started before the click, so that the closing wait below counts from no later than the
        // click itself.
        QElapsedTimer sinceClick;
        sinceClick.start();
        if (doubleClick)
            QTest::mouseDClick(target, Qt::LeftButton);
        else
            QTest::mouseClick(target, Qt::LeftButton);
        QFETCH(QStringList, expected);
        // Rows expecting no events pass here immediately. For them the real check is the second
        // comparison, after the wait.
        QTRY_COMPARE(events, expected);
        // And nothing else: a single click waits at most the double-click interval.
        QTest::qWait(qMax<qint64>(0, QApplication::doubleClickInterval() + 100 - sinceClick.elapsed()));
        QCOMPARE(events, expected);
        // With no handler set, the gesture object must not be installed at all.
        if (!withTap && !withDouble)
            QVERIFY(!cell->findChild<TapGesturesModifier *>());
    }

    void decorationReplacesTheCell()
    {
        int taps = 0;
        PhotoGrid<Photo> grid(photos(2), [](const Photo &) { return QImage(); }, [](const Photo &) {});
        grid.onTap = [&](const Photo &) { ++taps; };
        // The hook receives the item and the widget built for it, and the widget it returns takes
        // that one's place in the grid. The label contains no gesture handling, so the grid's
        // onTap is not reached through it.
        grid.decorateCell = [](const Photo &p, QWidget *) -> QWidget * {
            auto *label = new QLabel(p.name);
            label->setObjectName(QStringLiteral("replacement"));
            return label;
        };
        grid.resize(400, 300);
        grid.reload();
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));
        QCOMPARE(grid.cellWidget(0)->objectName(), QStringLiteral("replacement"));
        QTest::mouseClick(grid.cellWidget(0), Qt::LeftButton);
        // Leaves time for a tap reported with a delay; without it, a count of 0 would say little.
        QTest::qWait(50);
        QCOMPARE(taps, 0);
    }

    void captions()
    {
        PhotoGrid<Photo> grid(photos(3), [](const Photo &) { return QImage(); }, [](const Photo &) {});
        // Three cases by id: no caption at all, one that fits on a line, and one far too long for
        // two lines.
        grid.caption = [](const Photo &p) -> std::optional<QString> {
            if (p.id == 1)
                return std::nullopt;
            if (p.id == 2)
                return QStringLiteral("short");
            return QString(QStringLiteral("a very long caption that keeps going ")).repeated(8);
        };
        grid.maximumCellSize = 120;
        grid.minimumCellSize = 110;
        // After the left and right margins, 120 remain for cells. Two columns of at least 110 do
        // not fit, so each item gets a row of its own and row heights can be checked one by one.
        grid.resize(120 + 2 * grid.style()->pixelMetric(QStyle::PM_LayoutLeftMargin), 900);
        grid.reload();
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));
        // One column: each row is as tall as its own cell.
        const int cellHeight = 120;
        QCOMPARE(grid.itemRect(0).height(), cellHeight);
        const int line = QFontMetrics(grid.captionFont()).lineSpacing();
        // A missing caption creates no label, so the first row is exactly the cell's 120 with no
        // gap below it.
        QVERIFY(!grid.cellWidget(0)->findChild<QLabel *>(QStringLiteral("caption")));
        QLabel *shortCaption = grid.cellWidget(1)->findChild<QLabel *>(QStringLiteral("caption"));
        QLabel *longCaption = grid.cellWidget(2)->findChild<QLabel *>(QStringLiteral("caption"));
        QVERIFY(shortCaption && longCaption);
        // A captioned row is the cell, a gap of 6 and the label's actual height. The label is
        // measured instead of assumed because fonts differ between machines.
        QCOMPARE(grid.itemRect(1).height(), cellHeight + 6 + shortCaption->height());
        QCOMPARE(grid.itemRect(2).height(), cellHeight + 6 + longCaption->height());
        QVERIFY(shortCaption->height() < 2 * line);
        // The range stands for two lines of text: at least two line heights, but not yet three.
        QVERIFY(longCaption->height() >= 2 * line && longCaption->height() < 3 * line);
    }

    void framePresets_data()
    {
        QTest::addColumn<PhotoFrameStyle>("frame");
        QTest::addColumn<double>("bottomMargin");
        QTest::addColumn<double>("cornerRadius");
        QTest::addColumn<QColor>("border");
        QTest::addColumn<double>("shadowRadius");
        // A margin of 10 gives 35 at the bottom, the same card shape that cellGeometry expects
        // from a polaroid cell with padding 10.
        QTest::newRow("polaroid: deep bottom, square corners")
            << PhotoFrameStyle::polaroidFrame(10, true, false) << 35.0 << 0.0 << QColor() << 4.0;
        QTest::newRow("matted: even margins, caller's corners")
            << PhotoFrameStyle::mattedFrame(10, 8, true, false) << 10.0 << 8.0 << QColor() << 4.0;
        QTest::newRow("bordered: caller's border, wide shadow")
            << PhotoFrameStyle::borderedFrame(QColor(200, 0, 0), 3, 10, true, false) << 10.0 << 0.0
            << QColor(200, 0, 0) << 12.0;
        QTest::newRow("no shadow") << PhotoFrameStyle::mattedFrame(10, 0, false, false) << 10.0 << 0.0 << QColor()
                                   << 4.0;
    }

    // Each preset drawn around a dark content square: white card in the margins, the border over
    // the content's edge, square or rounded corners, a shadow below only when asked for.
    void framePresets()
    {
        QFETCH(PhotoFrameStyle, frame);
        QFETCH(double, bottomMargin);
        QFETCH(double, cornerRadius);
        QFETCH(QColor, border);
        QFETCH(double, shadowRadius);
        QCOMPARE(frame.margins(), QMarginsF(10, 10, 10, bottomMargin));
        QCOMPARE(frame.cornerRadius, cornerRadius);
        QCOMPARE(frame.shadowRadius, shadowRadius);
        // Starts out transparent, so any alpha found outside the card must have come from the
        // shadow.
        QImage image(200, 200, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // The card reaches from x 40 to 140 and from y 30 to 120 plus the bottom margin: 155 for
        // the polaroid, 130 for the others. The 200 x 200 image leaves room for the shadow below.
        const QRectF content(50, 40, 80, 80);
        {
            QPainter painter(&image);
            // The order matters: card and shadow first, then the content, then the border. Painted
            // earlier, the border would be covered by the content it overlaps.
            frame.paintBehind(painter, content);
            painter.fillRect(content, QColor(20, 40, 60));
            frame.paintAbove(painter, content, Qt::blue);
        }
        const auto at = [&](double x, double y) { return image.pixelColor(int(x), int(y)); };
        // Card in the margins, left and bottom.
        QCOMPARE(at(content.left() - 5, content.center().y()), QColor(Qt::white));
        // Two pixels inside the card's lower edge, y 153 for the polaroid and 128 for the others;
        // the next check looks two pixels outside it.
        QCOMPARE(at(content.center().x(), content.bottom() + bottomMargin - 2), QColor(Qt::white));
        // Nothing of the card beyond the bottom margin's edge, only shadow or nothing.
        QVERIFY(at(content.center().x(), content.bottom() + bottomMargin + 2) != QColor(Qt::white));
        // Border over the content's edge, or the content itself.
        QCOMPARE(at(content.left() + 1, content.center().y()), border.isValid() ? border : QColor(20, 40, 60));
        // Corner of the card: white when square, cut off when rounded.
        const QColor corner = at(content.left() - 10, content.top() - 10);
        // Holds in both directions: square frames must have a white corner pixel at (40, 30), and
        // rounded ones must not.
        QCOMPARE(corner == QColor(Qt::white), cornerRadius == 0);
        // Shadow under the card, when asked for.
        QCOMPARE(at(content.center().x(), content.bottom() + bottomMargin + 3).alpha() > 0, frame.shadow);
    }

    // A card without a thumbnail shows its symbol dark on the white card, also in a dark scheme.
    void placeholderOnTheCardInADarkScheme()
    {
        PhotoGridCell cell(QImage(), 8, std::nullopt, PhotoContentMode::Fit, 2, PhotoGridCellStyle::Polaroid);
        QPalette dark = cell.palette();
        dark.setColor(QPalette::Window, QColor(40, 40, 44));
        dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
        // The light text colour has to come from the palette for this test to mean anything: drawn
        // on the white card in that colour, the symbol would be almost invisible.
        cell.setPalette(dark);
        cell.resize(120, 120);
        const QImage shot = cell.grab().toImage();
        const QPoint centre = shot.rect().center();
        int darkest = 255;
        // Searches the 23 x 23 pixels around the centre for the darkest one, so the symbol's exact
        // outline does not matter. White is 255 and the scheme's text 235, so a value below 200
        // shows that neither was used for the symbol.
        for (int y = centre.y() - 11; y <= centre.y() + 11; ++y)
            for (int x = centre.x() - 11; x <= centre.x() + 11; ++x)
                darkest = std::min(darkest, shot.pixelColor(x, y).lightness());
        QVERIFY2(darkest < 200, qPrintable(QString::number(darkest)));
    }

    void captionsWrapAndEnd_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("cut");
        QTest::newRow("one line") << QStringLiteral("short") << 1 << false;
        QTest::newRow("three words, each wider than half the cell") << QStringLiteral("words") << 2 << true;
        QTest::newRow("three lines of text") << QStringLiteral("long") << 2 << true;
        QTest::newRow("one word wider than the cell") << QStringLiteral("unbroken") << 2 << true;
    }

    // Captions wrap at word boundaries like any text, stop after two lines and then end in "…".
    void captionsWrapAndEnd()
    {
        QFETCH(QString, kind);
        QFETCH(int, lines);
        QFETCH(bool, cut);
        PhotoGrid<Photo> grid(photos(1), [](const Photo &) { return QImage(); }, [](const Photo &) {});
        grid.maximumCellSize = 120;
        grid.minimumCellSize = 110;
        const QFontMetrics metrics(grid.captionFont());
        QString word;
        // Grows the word until it is at least 0.6 x 120 = 72 pixels wide in the actual font. Two
        // such words need 144 or more and cannot share a line of 120, whatever font the machine
        // has.
        while (metrics.horizontalAdvance(word) < 0.6 * 120)
            word += QLatin1Char('m');
        QString text;
        if (kind == QLatin1String("short"))
            text = QStringLiteral("IMG_1.JPG");
        else if (kind == QLatin1String("words"))
            text = word + QLatin1Char(' ') + word + QLatin1Char(' ') + word;
        else if (kind == QLatin1String("long"))
            text = QStringLiteral("a caption that runs on and on ").repeated(4);
        else
            text = word.repeated(5);
        // The text is captured by copy because it is declared after the grid and is therefore
        // destroyed before it.
        grid.caption = [text](const Photo &) -> std::optional<QString> { return text; };
        grid.resize(120 + 2 * grid.style()->pixelMetric(QStyle::PM_LayoutLeftMargin), 600);
        grid.reload();
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));
        QLabel *caption = grid.cellWidget(0)->findChild<QLabel *>(QStringLiteral("caption"));
        QVERIFY(caption);
        // The label's text already contains its line breaks, so splitting at them gives the lines
        // exactly as shown.
        const QStringList shown = caption->text().split(QLatin1Char('\n'));
        QCOMPARE(shown.size(), lines);
        for (const QString &line : shown)
            QVERIFY2(metrics.horizontalAdvance(line) <= 120, qPrintable(line));
        QCOMPARE(shown.last().endsWith(QChar(0x2026)), cut);
        // What is shown is the caption's beginning, in order.
        QString start = shown.join(QString());
        start.remove(QChar(0x2026));
        QString plain = text;
        QVERIFY(plain.remove(QLatin1Char(' ')).startsWith(start.remove(QLatin1Char(' '))));
        // The label is tall enough for every line it shows, descenders included, and the row
        // makes room for exactly that.
        QVERIFY(caption->height() >= caption->sizeHint().height());
        QVERIFY(caption->height() >= lines * metrics.lineSpacing());
        QCOMPARE(grid.itemRect(0).height(), 120 + 6 + caption->height());
        // The label must also lie inside the cell's widget, because a child widget is cut off at
        // its parent's edge.
        QVERIFY(caption->geometry().bottom() < caption->parentWidget()->height());
    }

    void boundedGridIsCentred()
    {
        PhotoGrid<Photo> grid(photos(2), [](const Photo &) { return QImage(); }, [](const Photo &) {});
        // Without its own scrolling the grid lays out its cells from the top edge and asks for the
        // height of its whole content, here one row of 160.
        grid.includesScrollView = false;
        grid.maximumCellSize = 160;
        grid.resize(500, 400);
        grid.reload();
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));
        // Two capped cells and a gap take 328 of 500, so the first starts at 172 / 2 = 86 and the
        // second at 86 + 160 + 8 = 254.
        QCOMPARE(grid.itemRect(0), QRect(86, 0, 160, 160));
        QCOMPARE(grid.itemRect(1), QRect(254, 0, 160, 160));
        QCOMPARE(grid.minimumHeight(), 160);
    }

    void scrollToTop()
    {
        PhotoGrid<Photo> grid(photos(200), [](const Photo &) { return QImage(); }, [](const Photo &) {});
        grid.resize(500, 300);
        grid.reload();
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));
        QScrollBar *bar = grid.verticalScrollBar();
        bar->setValue(bar->maximum());
        // Only a change of the trigger scrolls; its value has no meaning of its own. Setting it
        // again unchanged must leave the user's position alone.
        grid.setScrollToTopTrigger(grid.scrollToTopTrigger()); // the same value: nothing
        QTest::qWait(50);
        QCOMPARE(bar->value(), bar->maximum());
        grid.setScrollToTopTrigger(-1); // going down still scrolls
        QTRY_COMPARE(bar->value(), 0);

        // With no items there is nothing to scroll to, yet the new value must be remembered so
        // that later changes are recognised.
        PhotoGrid<Photo> empty({}, [](const Photo &) { return QImage(); }, [](const Photo &) {});
        empty.resize(300, 300);
        empty.reload();
        empty.setScrollToTopTrigger(5);
        QCOMPARE(empty.scrollToTopTrigger(), 5);
    }

    void embeddedGridIsScrolledByItsHost()
    {
        // Declared before the scroll area, which owns the grid and deletes it, so the list
        // outlives the request callback that writes to it.
        QList<int> requested;
        QScrollArea host;
        auto *grid = new PhotoGrid<Photo>(photos(300), [](const Photo &) { return QImage(); },
                                          [&](const Photo &p) { requested.append(p.id); });
        grid->includesScrollView = false;
        grid->reload();
        host.setWidget(grid);
        host.setWidgetResizable(true);
        host.resize(520, 300);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QTRY_VERIFY(!requested.isEmpty());
        // The grid takes its full height for 300 items, yet fewer than 60 cells exist: what counts
        // as visible is the part the host shows, not the grid's own size.
        QVERIFY(grid->height() > 3000);
        QVERIFY(grid->builtIndices().size() < 60);
        const int before = grid->verticalScrollBar()->value();
        // An embedded grid does not move itself. Its own scroll bar must stay put even when the
        // trigger changes.
        grid->setScrollToTopTrigger(9);
        QCOMPARE(grid->verticalScrollBar()->value(), before);
        // Scrolling the host alone has to make the grid build and request the last cells.
        host.verticalScrollBar()->setValue(host.verticalScrollBar()->maximum());
        QTRY_VERIFY(requested.contains(300));
    }

    // Thumbnails are decoded once each, at reduced size, off the main thread, into a bounded cache.
    void thumbnailLoader()
    {
        QTemporaryDir dir;
        QStringList paths;
        for (int i = 0; i < 3; ++i) {
            paths << dir.filePath(QStringLiteral("p%1.jpg").arg(i));
            QVERIFY(picture(2000, 1500).save(paths.last(), "JPEG"));
        }
        const QString broken = dir.filePath(QStringLiteral("broken.jpg"));
        QFile file(broken);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a picture");
        // Closing writes the buffered bytes to disk before the loader opens the file.
        file.close();

        // The first argument is the longest side of a thumbnail, the second the cache size in
        // bytes.
        PhotoThumbnailLoader loader(256, 300 * 1024);
        QSignalSpy ready(&loader, &PhotoThumbnailLoader::thumbnailReady);
        QSignalSpy failed(&loader, &PhotoThumbnailLoader::thumbnailFailed);
        loader.request(paths[0]);
        // The second request arrives while the first is pending and must join it: one signal, one
        // decode.
        loader.request(paths[0]);
        QVERIFY(loader.isPending(paths[0]));
        QTRY_COMPARE(ready.count(), 1);
        QCOMPARE(loader.decodeCount(), 1);
        // 2000 x 1500 scaled to a longest side of 256 gives a height of 256 x 1500 / 2000 = 192.
        QCOMPARE(loader.thumbnail(paths[0]).size(), QSize(256, 192));
        loader.request(paths[0]);
        QCOMPARE(loader.decodeCount(), 1);

        loader.request(broken);
        QTRY_COMPARE(failed.count(), 1);
        loader.request(broken);
        // The failed attempt counts as the second decode, and asking again adds none: a file known
        // to be broken is not tried anew.
        QCOMPARE(loader.decodeCount(), 2);

        // Room for one thumbnail of 192 KiB only.
        loader.request(paths[1]);
        loader.request(paths[2]);
        // The count covers the whole test: one signal for the first path and one for each of the
        // two requested here.
        QTRY_COMPARE(ready.count(), 3);
        int cached = 0;
        for (const QString &path : paths)
            cached += loader.thumbnail(path).isNull() ? 0 : 1;
        // 256 x 192 pixels of 4 bytes are 192 KiB, and two would need 384 of the 300 KiB allowed.
        // Which of the three stays is left open.
        QCOMPARE(cached, 1);
    }

    // Closing a photo view drops its loader while a decode may be running, which nothing can
    // interrupt: the loader does not wait for it, and what that decode makes is dropped. Here
    // the decode waits for the shared budget, held by the test.
    void loaderDoesNotWaitForDecodes()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("waiting.jpg"));
        QVERIFY(picture(800, 600).save(path, "JPEG"));
        ImageDecodeBudget &shared = ImageDecodeBudget::shared();
        // The test is about to take the whole budget, so nothing left over from an earlier test
        // may still hold a part of it.
        QCOMPARE(shared.inUse(), 0);
        // Kept behind a pointer so that the grant can be given back early, by the watchdog or by
        // the test, and not only at the end of the scope.
        auto held = std::make_unique<ImageDecodeBudget::Grant>(shared.acquire(shared.total()));
        QVERIFY(*held);

        // Should the loader wait after all, the decode is let go after a generous while, so that
        // this fails instead of hanging.
        std::mutex mutex;
        std::condition_variable changed;
        bool destroyed = false;
        bool letGoByWatchdog = false;
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            // The condition is checked under the lock before and after each wait, so neither a
            // notification sent before the thread got here nor a spurious wake-up is mistaken for
            // the timeout.
            if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return destroyed; })) {
                letGoByWatchdog = true;
                held.reset();
            }
        });
        auto loader = std::make_unique<PhotoThumbnailLoader>(256);
        QSignalSpy ready(loader.get(), &PhotoThumbnailLoader::thumbnailReady);
        loader->request(path);
        // One waiter means that the decode has started and is stuck at the budget. Destroying the
        // loader earlier could merely cancel a decode that had not begun.
        QTRY_COMPARE(shared.waiting(), 1);
        loader.reset();
        {
            const std::lock_guard lock(mutex);
            destroyed = true;
        }
        changed.notify_all();
        // After the join the flag and the grant belong to this thread alone, so both can be used
        // below without the lock.
        watchdog.join();
        QVERIFY2(!letGoByWatchdog, "the loader waited for a decode that could not end");
        // The decode is still stuck after the loader is gone, which proves that the destructor
        // returned without it.
        QCOMPARE(shared.waiting(), 1);

        held.reset();
        QTRY_COMPARE(shared.waiting(), 0);
        // The abandoned decode must also return its own share, or later tests would find the
        // shared budget reduced.
        QTRY_COMPARE(shared.inUse(), 0);
        // Delivers anything the finished decode may have queued, so that the zero below means that
        // no signal was sent, not that one was still on its way.
        QCoreApplication::processEvents();
        QCOMPARE(ready.count(), 0);
    }

    // Quitting while slow decodes run does not wait for them: the program ends at once, and
    // what it started ends with it.
    void quitWhileDecoding()
    {
        QTemporaryDir dir;
        const QByteArray drawing = slowDrawing();
        // Four files, because the helper counts on at most four decodes at once and needs one file
        // for each.
        for (int i = 0; i < 4; ++i) {
            QFile file(dir.filePath(QStringLiteral("slow%1.svg").arg(i)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(drawing);
        }
        QProcess helper;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // main looks for this variable, so the same executable started again takes the helper's
        // role; its value is the folder shared by both processes.
        environment.insert(QStringLiteral("PHOTO_GRID_QUIT_HELPER"), dir.path());
        // Its leak check at the end is not what is measured here.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
        helper.setProcessEnvironment(environment);
        // The helper's progress messages go straight to the test's own error output, which leaves
        // standard output to the one line parsed below.
        helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        helper.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(helper.waitForStarted());
        // Each check below returns from the function when it fails, so this guard is what keeps
        // the helper from being left running. It is dismissed once the helper has ended by itself.
        auto killHelper = qScopeGuard([&helper] {
            helper.kill();
            helper.waitForFinished();
        });
        QByteArray quitting;
        // A read may return only part of the line, so the pieces are collected until the newline
        // arrives.
        QTRY_VERIFY_WITH_TIMEOUT((quitting += helper.readLine(), quitting.endsWith('\n')), 120000);
        QVERIFY2(quitting.startsWith("quitting "), quitting.constData());
        QElapsedTimer quit;
        quit.start();
        // Generous: a decode waited for would take tens of seconds.
        QTRY_COMPARE_WITH_TIMEOUT(helper.state(), QProcess::NotRunning, 60000);
        const qint64 quitMs = quit.elapsed();
        killHelper.dismiss();
        // "quitting 1500 71,72" splits into the word, the processor time and the ids. With no
        // children the trimmed line has only two fields, and value(2) yields an empty array
        // instead of going out of range.
        const QList<QByteArray> atQuit = quitting.trimmed().split(' ');
        QFile endedFile(dir.filePath(QStringLiteral("ended")));
        // The file is written by the helper's exit handler, so it exists only if the helper ended
        // in the regular way.
        QVERIFY(endedFile.open(QIODevice::ReadOnly));
        const QByteArray ended = "ended " + endedFile.readAll().trimmed();
        qInfo("quit in %lld ms; %s at the request, %s", quitMs, atQuit.value(1).constData(), ended.constData());
        QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
        QCOMPARE(helper.exitCode(), 0);
        QVERIFY2(ended.startsWith("ended "), ended.constData());
        // What the program and its processes did after quitting was asked for: no decode's work.
        const qint64 afterQuit = ended.mid(6).toLongLong() - atQuit.value(1).toLongLong();
        QVERIFY2(afterQuit < 1000, qPrintable(QString::number(afterQuit)));
        // Nothing it started outlives it.
        for (const QByteArray &pid : atQuit.value(2).split(',')) {
            // Splitting an empty list of ids still yields one empty entry.
            if (pid.isEmpty())
                continue;
            // A process counts as gone when its entry cannot be opened or no longer names the
            // image worker. The second case covers an id reused by another program, and an ended
            // process not yet reaped, whose command line reads as empty.
            QTRY_VERIFY_WITH_TIMEOUT(!QFile(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(pid))).open(QIODevice::ReadOnly)
                                         || !QFile(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(pid))).readAll().contains("orvo-image-worker"),
                                     10000);
        }
    }

    void gridWithLoader()
    {
        QTemporaryDir dir;
        QList<Photo> items = photos(4);
        for (Photo &p : items) {
            // The name becomes the full path, which serves as the key for both the grid's
            // callbacks and the loader's signals.
            p.name = dir.filePath(p.name);
            QVERIFY(picture(800, 600).save(p.name, "JPEG"));
        }
        PhotoThumbnailLoader loader(200);
        // The full round trip: a cell finds no thumbnail and requests it, the loader decodes and
        // signals, the slot reloads the matching item, and the cell then gets its image from the
        // cache.
        PhotoGrid<Photo> grid(items, [&](const Photo &p) { return loader.thumbnail(p.name); },
                              [&](const Photo &p) { loader.request(p.name); });
        // The grid is the connection's context, so the connection ends with it and the slot cannot
        // run on a destroyed grid.
        QObject::connect(&loader, &PhotoThumbnailLoader::thumbnailReady, &grid, [&](const QString &path) {
            for (qint64 i = 0; i < grid.items().size(); ++i) {
                if (grid.items().at(i).name == path)
                    grid.reloadItem(i);
            }
        });
        grid.resize(500, 300);
        grid.reload();
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));
        for (qint64 i = 0; i < 4; ++i)
            QTRY_VERIFY(grid.cellWidget(i) && !grid.cellWidget(i)->findChild<PhotoGridCell *>()->thumbnail().isNull());
        // Four files, four decodes: reloading an item after its thumbnail arrived must not start
        // another one.
        QCOMPARE(loader.decodeCount(), 4);
    }

    void clickEndsEditing()
    {
        // Counts the presses that reach the panel beneath the layer. A press the layer ignored
        // would be passed on to its parent and counted here.
        struct Panel : QWidget {
            int presses = 0;
            void mousePressEvent(QMouseEvent *) override { ++presses; }
        } panel;
        auto *edit = new QLineEdit(&panel);
        edit->setGeometry(10, 10, 100, 24);
        // Created before the panel is resized, so the geometry check below also shows that the
        // layer follows its parent's size.
        ClickToResignView *layer = ClickToResignView::resignsFocusOnClick(&panel);
        panel.resize(300, 200);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QCOMPARE(layer->geometry(), panel.rect());
        // A widget has keyboard focus only while its window is active, so the window is activated
        // first and the focus then polled.
        panel.activateWindow();
        edit->setFocus();
        QTRY_VERIFY(edit->hasFocus());
        // The point lies well outside the line edit, which covers x 10 to 110 and y 10 to 34, so
        // the click lands on free space.
        QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(200, 150));
        QVERIFY(!edit->hasFocus());
        QCOMPARE(panel.presses, 0);
        edit->setFocus();
        QTRY_VERIFY(edit->hasFocus());
        // The same effect without a click, through the static function, which needs no layer
        // object.
        ClickToResignView::resignKeyWindowFocus();
        QVERIFY(!edit->hasFocus());
    }

};

// Written out instead of using QTEST_MAIN because the helper's role must be chosen before any
// QApplication exists: quitHelper creates and destroys its own, and a process may have only one at
// a time.
int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet("PHOTO_GRID_QUIT_HELPER"))
        return quitHelper(argc, argv);
    QApplication app(argc, argv);
    PhotoGridTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_photo_grid.moc"
