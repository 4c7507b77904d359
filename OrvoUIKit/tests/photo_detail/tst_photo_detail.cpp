#include "OrvoUIKit/InspectorSheet.h"
#include "OrvoUIKit/PhotoDetailPreview.h"
#include "OrvoUIKit/PhotoDetailView.h"

#include <QLabel>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using Line = PhotoDetailView::InfoLine;
using Kind = PhotoDetailView::InfoLine::Kind;
Q_DECLARE_METATYPE(QList<PhotoDetailView::InfoLine>)

namespace QTest {
template <> char *toString(const QList<PhotoDetailView::InfoLine> &lines)
{
    QStringList parts;
    for (const auto &l : lines)
        parts << QStringLiteral("%1:%2=%3").arg(int(l.kind)).arg(l.label, l.value);
    return qstrdup(parts.join(QStringLiteral(" | ")).toUtf8().constData());
}
} // namespace QTest

namespace {

QImage picture(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, w, h);
    g.setColorAt(0, QColor(30, 90, 160));
    g.setColorAt(0.6, QColor(230, 150, 70));
    g.setColorAt(1, QColor(250, 220, 160));
    p.fillRect(image.rect(), g);
    p.setBrush(QColor(255, 250, 230));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(w * 0.72, h * 0.3), h * 0.09, h * 0.09);
    p.setBrush(QColor(40, 50, 60));
    p.drawPolygon(QPolygonF({QPointF(0, h), QPointF(w * 0.3, h * 0.55), QPointF(w * 0.55, h * 0.8),
                             QPointF(w * 0.8, h * 0.5), QPointF(w, h * 0.75), QPointF(w, h)}));
    return image;
}

UnifiedPhotoInfo basicInfo(const QString &title = QStringLiteral("IMG_0042.CR2"))
{
    UnifiedPhotoInfo info;
    info.title = title;
    info.dimensions = UnifiedPhotoInfo::Dimensions{6000, 4000};
    info.isRaw = true;
    return info;
}

struct Steps {
    int previous = 0;
    int next = 0;
};

PhotoDetailView *makeView(Steps &steps, bool canGoPrevious, bool canGoNext, bool withNext = true,
                          qint64 totalCount = 12)
{
    return new PhotoDetailView(basicInfo(), 2, totalCount, std::nullopt, canGoPrevious, canGoNext, true,
                               [&steps] { ++steps.previous; },
                               withNext ? std::function<void()>([&steps] { ++steps.next; }) : nullptr,
                               new PhotoDetailPreview(picture(300, 200)));
}

} // namespace

class PhotoDetailTest : public QObject {
    Q_OBJECT

private slots:
    void rows_data()
    {
        QTest::addColumn<UnifiedPhotoInfo>("info");
        QTest::addColumn<QList<Line>>("lines");

        UnifiedPhotoInfo bare;
        bare.title = QStringLiteral("a.jpg");
        QTest::newRow("name only") << bare << QList<Line>{{Kind::Row, "Name", "a.jpg"}};

        UnifiedPhotoInfo sameSubtitle = bare;
        sameSubtitle.subtitle = QStringLiteral("a.jpg");
        sameSubtitle.dimensions = UnifiedPhotoInfo::Dimensions{0, 300};
        sameSubtitle.fileSize = 0;
        sameSubtitle.duration = 0;
        sameSubtitle.fileType = QString();
        QTest::newRow("rows left out") << sameSubtitle << QList<Line>{{Kind::Row, "Name", "a.jpg"}};

        UnifiedPhotoInfo full = bare;
        full.subtitle = QStringLiteral("orig.jpg");
        full.dimensions = UnifiedPhotoInfo::Dimensions{4000, 3000};
        full.fileType = QStringLiteral("JPEG image");
        full.duration = 3725;
        full.extraRows = {{"Email", "a@b"}, {"Email", "c@d"}};
        full.compositeRows = {{"Template", "Classic"}};
        full.colorRows = {{"Warmth", "-0.1"}};
        QTest::newRow("all kinds")
            << full
            << QList<Line>{{Kind::Row, "Name", "a.jpg"},          {Kind::Row, "Original", "orig.jpg"},
                           {Kind::Row, "Dimensions", "4000 × 3000 px"}, {Kind::Row, "Type", "JPEG image"},
                           {Kind::Row, "Duration", "62:05"},       {Kind::Row, "Email", "a@b"},
                           {Kind::Row, "Email", "c@d"},            {Kind::Section, "compositeMetaData", ""},
                           {Kind::IndentedRow, "Template", "Classic"}, {Kind::Section, "colorSettings", ""},
                           {Kind::IndentedRow, "Warmth", "-0.1"}};
    }

    void rows()
    {
        QFETCH(UnifiedPhotoInfo, info);
        QTEST(PhotoDetailView::infoRows(info), "lines");
    }

    void fileSizeAndDates()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        UnifiedPhotoInfo info;
        info.title = QStringLiteral("x");
        info.fileSize = 1234567;
        info.capturedDate = QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC);
        const auto lines = PhotoDetailView::infoRows(info);
        QCOMPARE(lines.at(1).label, QStringLiteral("File size"));
        QCOMPARE(lines.at(1).value, QStringLiteral("1.2 MB (1,234,567 bytes)"));
        QCOMPARE(lines.at(2).label, QStringLiteral("Date captured"));
        QVERIFY(lines.at(2).value.contains(QStringLiteral("2024")) || lines.at(2).value.contains(QStringLiteral("24")));
    }

    void durations_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("half rounds up") << 59.5 << "1:00";
        QTest::newRow("no hours") << 3725.0 << "62:05";
        QTest::newRow("below a half") << 61.4 << "1:01";
        QTest::newRow("infinite") << qInf() << QString();
        QTest::newRow("too large") << 1e30 << QString();
    }

    void durations()
    {
        QFETCH(double, seconds);
        QTEST(PhotoDetailView::durationText(seconds).value_or(QString()), "text");
    }

    void badgeSitsAtThePhotoCorner()
    {
        UnifiedPhotoInfo info = basicInfo();
        // 600 x 400 area: available 568 x 368; a 3:2 photo fits 552 x 368.
        QCOMPARE(PhotoDetailView::rawBadgeOrigin(info, QSizeF(600, 400)), QPointF(24, 16));
        info.dimensions = UnifiedPhotoInfo::Dimensions{0, 300};
        QCOMPARE(PhotoDetailView::rawBadgeOrigin(info, QSizeF(600, 400)), QPointF(16, 16));
        QCOMPARE(PhotoDetailView::fittedImageSize(info, QSizeF(10, 10)), QSizeF(10, 10));
    }

    void header()
    {
        Steps steps;
        std::unique_ptr<PhotoDetailView> view(makeView(steps, false, true));
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QCOMPARE(view->findChild<QLabel *>("counter")->text(), QStringLiteral("3 of 12"));
        QVERIFY(!view->findChild<QToolButton *>("previousButton")->isEnabled());
        QVERIFY(view->findChild<QToolButton *>("nextButton")->isEnabled());
        QTest::mouseClick(view->findChild<QToolButton *>("nextButton"), Qt::LeftButton);
        QCOMPARE(steps.next, 1);

        Steps none;
        PhotoDetailView empty(basicInfo(), 0, 0, 7, true, true, true, {}, {}, new PhotoDetailPreview(QImage()));
        empty.show();
        QVERIFY(QTest::qWaitForWindowExposed(&empty));
        QVERIFY(!empty.findChild<QToolButton *>("previousButton")->isVisible());
        QVERIFY(!empty.findChild<QLabel *>("counter")->isVisible());
        QVERIFY(empty.findChild<QPushButton *>("doneButton")->isVisible());
        QCOMPARE(empty.displayNumber(), 7);
    }

    void keys()
    {
        Steps steps;
        QWidget host;
        auto *view = makeView(steps, false, true, false);
        view->setParent(&host);
        int hostKeys = 0;
        struct Counter : QObject {
            int *count;
            explicit Counter(int *c) : count(c) {}
            bool eventFilter(QObject *, QEvent *e) override
            {
                if (e->type() == QEvent::KeyPress)
                    ++*count;
                return false;
            }
        } counter(&hostKeys);
        host.installEventFilter(&counter);
        host.resize(720, 640);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        view->setFocus();
        view->showPrevious(); // sets the direction back, for the check below
        QCOMPARE(steps.previous, 1);
        QVERIFY(!view->goingForward());
        // Left without a previous photo passes on to the host.
        QTest::keyClick(view, Qt::Key_Left);
        QCOMPARE(steps.previous, 1);
        QCOMPARE(hostKeys, 1);
        // Right with no next action still sets the direction.
        QTest::keyClick(view, Qt::Key_Right);
        QVERIFY(view->goingForward());
        QCOMPARE(steps.next, 0);
        QCOMPARE(hostKeys, 1);
        QSignalSpy dismissed(view, &PhotoDetailView::dismissRequested);
        QTest::keyClick(view, Qt::Key_Escape);
        QCOMPARE(dismissed.count(), 1);
    }

    void swipes_data()
    {
        QTest::addColumn<QPointF>("translation");
        QTest::addColumn<bool>("zoomed");
        QTest::addColumn<int>("previous");
        QTest::addColumn<int>("next");
        QTest::newRow("towards leading: next") << QPointF(-80, 10) << false << 0 << 1;
        QTest::newRow("towards trailing: previous") << QPointF(80, 10) << false << 1 << 0;
        QTest::newRow("diagonal") << QPointF(60, -60) << false << 0 << 0;
        QTest::newRow("zoomed pans instead") << QPointF(-80, 0) << true << 0 << 0;
    }

    void swipes()
    {
        QFETCH(QPointF, translation);
        QFETCH(bool, zoomed);
        Steps steps;
        std::unique_ptr<PhotoDetailView> view(makeView(steps, true, true));
        if (zoomed)
            view->toggleZoom();
        view->handleSwipe(translation);
        QTEST(steps.previous, "previous");
        QTEST(steps.next, "next");
    }

    void swipeWithTheMouse()
    {
        Steps steps;
        std::unique_ptr<PhotoDetailView> view(makeView(steps, false, true));
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QWidget *area = view->findChild<QWidget *>("imageArea");
        const QPoint start = area->rect().center();
        QTest::mousePress(area, Qt::LeftButton, {}, start);
        QTest::mouseMove(area, start + QPoint(60, 0));
        QTest::mouseRelease(area, Qt::LeftButton, {}, start + QPoint(120, 0));
        QCOMPARE(steps.previous, 0); // no previous photo
        QTest::mousePress(area, Qt::LeftButton, {}, start);
        QTest::mouseMove(area, start - QPoint(60, 0));
        QTest::mouseRelease(area, Qt::LeftButton, {}, start - QPoint(120, 0));
        QCOMPARE(steps.next, 1);
        QVERIFY(view->goingForward());
    }

    void zoomAndPan()
    {
        Steps steps;
        std::unique_ptr<PhotoDetailView> view(makeView(steps, true, true));
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QWidget *area = view->findChild<QWidget *>("imageArea");
        QWidget *reset = view->findChild<QWidget *>("resetZoomButton");
        QVERIFY(!reset->isVisible());
        // At scale 1 a drag moves nothing.
        view->dragChanged(QPointF(30, 30));
        view->dragEnded();
        QCOMPARE(view->offset(), QSizeF(0, 0));
        QTest::mouseDClick(area, Qt::LeftButton, {}, area->rect().center());
        QCOMPARE(view->scale(), 3.0);
        QVERIFY(reset->isVisible());
        view->dragChanged(QPointF(30, -10));
        view->dragEnded();
        view->dragChanged(QPointF(5, 5));
        QCOMPARE(view->offset(), QSizeF(35, -5));
        QTest::mouseClick(reset, Qt::LeftButton);
        QCOMPARE(view->scale(), 1.0);
        QCOMPARE(view->offset(), QSizeF(0, 0));
        QVERIFY(!reset->isVisible());

        view->pinchChanged(0.8);
        QCOMPARE(view->scale(), 0.8);
        view->pinchEnded();
        QCOMPARE(view->scale(), 1.0);
        QCOMPARE(view->lastScale(), 1.0);
        view->pinchChanged(2);
        view->pinchEnded();
        QCOMPARE(view->scale(), 2.0);
        view->pinchChanged(1.5);
        QCOMPARE(view->scale(), 3.0);
        view->pinchEnded();
        view->toggleZoom();
        QCOMPARE(view->scale(), 1.0);
    }

    // A touchpad pinch arrives as native zoom gestures carrying the change since the last event.
    void pinchFromTheTouchpad()
    {
        Steps steps;
        std::unique_ptr<PhotoDetailView> view(makeView(steps, true, true));
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QWidget *area = view->findChild<QWidget *>("imageArea");
        const QPointF at = area->rect().center();
        auto send = [&](Qt::NativeGestureType type, double value) {
            QNativeGestureEvent event(type, QPointingDevice::primaryPointingDevice(), 2, at, area->mapTo(view.get(), at),
                                      area->mapToGlobal(at), value, QPointF());
            QApplication::sendEvent(area, &event);
        };
        send(Qt::BeginNativeGesture, 0);
        send(Qt::ZoomNativeGesture, 0.5);
        send(Qt::ZoomNativeGesture, 0.2);
        QCOMPARE(view->scale(), 1.5 * 1.2);
        send(Qt::EndNativeGesture, 0);
        QCOMPARE(view->lastScale(), 1.5 * 1.2);
        send(Qt::BeginNativeGesture, 0);
        send(Qt::ZoomNativeGesture, -0.7);
        send(Qt::EndNativeGesture, 0);
        QCOMPARE(view->scale(), 1.0);
    }

    void drawer_data()
    {
        QTest::addColumn<bool>("expanded");
        QTest::addColumn<double>("drag");
        QTest::addColumn<bool>("after");
        QTest::newRow("40 down changes nothing") << true << 40.0 << true;
        QTest::newRow("41 down closes") << true << 41.0 << false;
        QTest::newRow("-40 up changes nothing") << false << -40.0 << false;
        QTest::newRow("-41 up opens") << false << -41.0 << true;
        QTest::newRow("up on an open drawer") << true << -100.0 << true;
    }

    void drawer()
    {
        QFETCH(bool, expanded);
        QFETCH(double, drag);
        PhotoDetailView view(basicInfo(), 0, 1, std::nullopt, false, false, expanded, {}, {},
                             new PhotoDetailPreview(QImage()));
        view.drawerDragEnded(drag);
        QTEST(view.drawerExpanded(), "after");
    }

    void drawerClicksAndStateAcrossMoves()
    {
        Steps steps;
        std::unique_ptr<PhotoDetailView> view(makeView(steps, true, true));
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QWidget *drawer = view->findChild<QWidget *>("infoDrawer");
        QCOMPARE(drawer->height(), 150);
        QTest::mouseClick(drawer, Qt::LeftButton, {}, QPoint(drawer->width() / 2, 10));
        QVERIFY(!view->drawerExpanded());
        QTRY_COMPARE(drawer->height(), 28);
        // A drag upwards on the closed drawer opens it.
        const QPoint start(drawer->width() / 2, 10);
        QTest::mousePress(drawer, Qt::LeftButton, {}, start);
        QTest::mouseMove(drawer, start - QPoint(0, 20));
        QTest::mouseRelease(drawer, Qt::LeftButton, {}, start - QPoint(0, 60));
        QVERIFY(view->drawerExpanded());
        view->toggleDrawer();

        // A new photo: zoom resets, the drawer stays as the user left it.
        view->toggleZoom();
        view->present(basicInfo(QStringLiteral("next.jpg")), 3, 12, std::nullopt, true, true, {}, {},
                      new PhotoDetailPreview(picture(100, 100)));
        QCOMPARE(view->scale(), 1.0);
        QVERIFY(!view->drawerExpanded());
        QCOMPARE(view->findChild<QLabel *>("counter")->text(), QStringLiteral("4 of 12"));
        QTRY_COMPARE(view->findChildren<PhotoDetailPreview *>().size(), 1);
    }

    void inspector_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QList<int>>("prefetched");
        QTest::newRow("absent") << 3 << -100 << false << QList<int>{};
        QTest::newRow("negative") << 3 << -1 << false << QList<int>{};
        QTest::newRow("past the end") << 3 << 3 << false << QList<int>{};
        QTest::newRow("no info") << 3 << 1 << false << QList<int>{};
        QTest::newRow("single item") << 1 << 0 << true << QList<int>{0};
        QTest::newRow("first") << 3 << 0 << true << QList<int>{0, 1};
        QTest::newRow("last") << 3 << 2 << true << QList<int>{2, 1};
    }

    void inspector()
    {
        QFETCH(int, count);
        QFETCH(int, index);
        QFETCH(bool, shown);
        QList<int> items;
        for (int i = 0; i < count; ++i)
            items << i;
        std::optional<qint64> presented = index == -100 ? std::nullopt : std::optional<qint64>(index);
        QList<int> prefetched;
        int thumbnails = 0;
        // Item 1 cannot be described in the "no info" row.
        const bool noInfo = QByteArray(QTest::currentDataTag()) == "no info";
        InspectorSheet<int> sheet(
            items, {[&] { return presented; }, [&](std::optional<qint64> v) { presented = v; }},
            [&](const int &i) -> std::optional<UnifiedPhotoInfo> {
                if (noInfo && i == 1)
                    return std::nullopt;
                return basicInfo(QStringLiteral("photo %1").arg(i));
            },
            [&](const int &) { ++thumbnails; return QImage(); }, [&](const int &i) { prefetched << i; });
        sheet.show();
        QTest::qWait(20);
        QCOMPARE(sheet.detailView() != nullptr, shown);
        QTEST(prefetched, "prefetched");
        if (!shown) {
            QCOMPARE(thumbnails, 0);
            return;
        }
        PhotoDetailView *view = sheet.detailView();
        QCOMPARE(view->findChild<QLabel *>("counter")->text(), QStringLiteral("%1 of %2").arg(index + 1).arg(count));
        QCOMPARE(view->canGoPrevious(), index > 0);
        QCOMPARE(view->canGoNext(), index + 1 < count);
    }

    void inspectorMoves()
    {
        const QList<QString> items{"a", "b", "c", "d"};
        std::optional<qint64> presented = 1;
        QList<QString> prefetched;
        InspectorSheet<QString> sheet(
            items, {[&] { return presented; }, [&](std::optional<qint64> v) { presented = v; }},
            [](const QString &s) -> std::optional<UnifiedPhotoInfo> { return basicInfo(s); },
            [](const QString &s) { return s == "c" ? QImage() : picture(400, 300); },
            [&](const QString &s) { prefetched << s; });
        sheet.resize(720, 640);
        sheet.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));
        QTRY_COMPARE(prefetched, QList<QString>({"b", "a", "c"}));
        PhotoDetailView *view = sheet.detailView();
        view->toggleDrawer();
        prefetched.clear();
        QTest::keyClick(view, Qt::Key_Right);
        QCOMPARE(presented, 2);
        QCOMPARE(sheet.detailView(), view); // the same view, its drawer as left
        QVERIFY(!view->drawerExpanded());
        QCOMPARE(view->info().title, QStringLiteral("c"));
        QTRY_COMPARE(prefetched, QList<QString>({"c", "b", "d"}));
        // Without a thumbnail the preview is the grey placeholder; the badge still shows.
        QTRY_COMPARE(view->findChildren<PhotoDetailPreview *>().size(), 1);
        QVERIFY(view->findChild<PhotoDetailPreview *>()->thumbnail().isNull());
        QVERIFY(view->findChild<QLabel *>("rawBadge")->isVisible());
        // Without prefetch moving works and nothing is loaded.
        sheet.setPrefetch({});
        prefetched.clear();
        QTest::keyClick(view, Qt::Key_Left);
        QCOMPARE(presented, 1);
        QTest::qWait(20);
        QVERIFY(prefetched.isEmpty());
        // Nothing shown in between: the next detail view starts afresh.
        presented.reset();
        sheet.render();
        QVERIFY(!sheet.detailView());
        presented = 0;
        sheet.render();
        QVERIFY(sheet.detailView()->drawerExpanded());
    }

    void previewPlaceholder()
    {
        PhotoDetailPreview empty{QImage()};
        empty.resize(436, 336);
        QCOMPARE(empty.photoRect(), QRectF(18, 18, 400, 300));
        PhotoDetailPreview wide(picture(800, 200));
        wide.resize(436, 336);
        QCOMPARE(wide.photoRect(), QRectF(26, 120, 384, 96));
    }

    void screenshot()
    {
        // Without the variable the picture goes to a scratch folder: the drawing still runs.
        QTemporaryDir scratch;
        const QString out = qEnvironmentVariable("PHOTO_SCREENSHOT_DIR", scratch.path());
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        UnifiedPhotoInfo info = basicInfo();
        info.subtitle = QStringLiteral("Sunset over the ridge.CR2");
        info.fileSize = 25123456;
        info.fileType = QStringLiteral("Canon CR2 raw image");
        info.capturedDate = QDateTime(QDate(2024, 9, 14), QTime(19, 42, 5), Qt::UTC);
        info.extraRows = {{"Email", "guest@example.org"}};
        info.compositeRows = {{"Template", "Classic 5x7"}, {"Scale", "1.25"}};
        info.colorRows = {{"Brightness", "0.2"}, {"Warmth", "-0.1"}};
        PhotoDetailView view(info, 2, 12, std::nullopt, true, true, true, {}, {},
                             new PhotoDetailPreview(picture(900, 600)));
        view.resize(720, 640);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTest::qWait(50);
        QVERIFY(view.grab().save(out + QStringLiteral("/photo_detail.png")));
    }
};

QTEST_MAIN(PhotoDetailTest)
#include "tst_photo_detail.moc"
