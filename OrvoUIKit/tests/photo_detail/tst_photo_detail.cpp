/*
 * Drives the photo detail view, its preview widget and the sheet that hosts them through public
 * calls and synthetic mouse, key, wheel and gesture events, then checks state, geometry and
 * callback counts. Table-driven slots cover pure functions such as the info rows and duration
 * text; tests that read positions or visibility first show the widget and wait for its window,
 * since layout is not settled before that. Child widgets are found by object name, so those names
 * are part of what is tested. The callbacks and bindings hold references to locals of the test,
 * which therefore have to be declared before the view or sheet that calls them.
 */
#include "OrvoUIKit/Photos/InspectorSheet.h"
#include "OrvoUIKit/Photos/PhotoDetailPreview.h"
#include "OrvoUIKit/Photos/PhotoDetailView.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

using Line = PhotoDetailView::InfoLine;
using Kind = PhotoDetailView::InfoLine::Kind;
// Test columns are stored and fetched by metatype, so these types must be declared to it. The
// macro specialises a Qt template and has to stay outside any namespace.
Q_DECLARE_METATYPE(QList<PhotoDetailView::InfoLine>)
Q_DECLARE_METATYPE(std::optional<UnifiedPhotoInfo::Dimensions>)

namespace QTest {
// Lets a failed comparison print the rows as kind:label=value instead of just reporting a
// difference. The specialisation has to come before the first comparison of this list type, or the
// generic template would already be in use there.
template <> char *toString(const QList<PhotoDetailView::InfoLine> &lines)
{
    QStringList parts;
    // Label and value go in with a single arg() call, so a label that itself contains a marker
    // such as %3 is not filled in by the value.
    for (const auto &l : lines)
        parts << QStringLiteral("%1:%2=%3").arg(int(l.kind)).arg(l.label, l.value);
    // The byte array is a temporary that ends with this statement, so the text is copied. QTest
    // frees the result with delete[], which matches qstrdup.
    return qstrdup(parts.join(QStringLiteral(" | ")).toUtf8().constData());
}
} // namespace QTest

namespace {

// Paints an opaque landscape of the given size. Shapes are placed by fractions of width and
// height, so any proportion works; the tests use its size and shape, not its colours.
QImage picture(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, w, h);
    g.setColorAt(0, QColor(30, 90, 160));
    g.setColorAt(0.6, QColor(230, 150, 70));
    g.setColorAt(1, QColor(250, 220, 160));
    // A new QImage has uninitialised pixels; this fill covers the whole rectangle before the
    // shapes go on top.
    p.fillRect(image.rect(), g);
    p.setBrush(QColor(255, 250, 230));
    p.setPen(Qt::NoPen);
    // At 300 x 200 the disc is centred at (216, 60) with a radius of 18. Both radii come from the
    // height, so it stays round in any format.
    p.drawEllipse(QPointF(w * 0.72, h * 0.3), h * 0.09, h * 0.09);
    p.setBrush(QColor(40, 50, 60));
    p.drawPolygon(QPolygonF({QPointF(0, h), QPointF(w * 0.3, h * 0.55), QPointF(w * 0.55, h * 0.8),
                             QPointF(w * 0.8, h * 0.5), QPointF(w, h * 0.75), QPointF(w, h)}));
    return image;
}

// A raw photo of 6000 x 4000, the same 3:2 shape as the 300 x 200 thumbnail used by many tests, so
// fitting by dimensions or by thumbnail gives the same rectangle. The raw flag is what makes the
// badge appear.
UnifiedPhotoInfo basicInfo(const QString &title = QStringLiteral("IMG_0042.CR2"))
{
    UnifiedPhotoInfo info;
    info.title = title;
    info.dimensions = UnifiedPhotoInfo::Dimensions{6000, 4000};
    info.isRaw = true;
    return info;
}

// Counts how often the view called each of its two step callbacks. The view refers to it, so it
// must outlive the view.
struct Steps {
    int previous = 0;
    int next = 0;
};

// Builds an unparented view that the caller has to own or give a parent. The photo is at index 2,
// which the counter shows as "3 of 12" with the default total. The flags for stepping are
// independent of the index and of the callbacks, so a test can allow a step that has no action
// behind it.
PhotoDetailView *makeView(Steps &steps, bool canGoPrevious, bool canGoNext, bool withNext = true,
                          qint64 totalCount = 12)
{
    // The empty optional leaves the display number to be derived from the index; the last flag
    // opens the drawer at the start. Without withNext the next callback is an empty function, not
    // one that does nothing.
    return new PhotoDetailView(basicInfo(), 2, totalCount, std::nullopt, canGoPrevious, canGoNext, true,
                               [&steps] { ++steps.previous; },
                               withNext ? std::function<void()>([&steps] { ++steps.next; }) : nullptr,
                               new PhotoDetailPreview(picture(300, 200)));
}

} // namespace

// QTest runs the private slots in the order declared; one ending in _data fills the table for its
// namesake and does not run as a test. There are no fields and no init or cleanup slots, so each
// test builds its own widgets.
class PhotoDetailTest : public QObject {
    Q_OBJECT

private slots:
    // Each case pairs an info with the complete list of rows expected, in order. The cases start
    // from a copy of the bare one, so a difference in the result comes from the fields set here.
    void rows_data()
    {
        QTest::addColumn<UnifiedPhotoInfo>("info");
        QTest::addColumn<QList<Line>>("lines");

        UnifiedPhotoInfo bare;
        bare.title = QStringLiteral("a.jpg");
        QTest::newRow("name only") << bare << QList<Line>{{Kind::Row, "Name", "a.jpg"}};

        // Each field set here is present but carries nothing worth a row: a subtitle equal to the
        // title, a width of 0, a size and duration of 0, a null type. The name alone must remain.
        UnifiedPhotoInfo sameSubtitle = bare;
        sameSubtitle.subtitle = QStringLiteral("a.jpg");
        sameSubtitle.dimensions = UnifiedPhotoInfo::Dimensions{0, 300};
        sameSubtitle.fileSize = 0;
        sameSubtitle.duration = 0;
        sameSubtitle.fileType = QString();
        QTest::newRow("rows left out") << sameSubtitle << QList<Line>{{Kind::Row, "Name", "a.jpg"}};

        // The captured date is an optional that holds a value, but a null one; month 13 with day
        // 40 makes the other invalid. Testing for presence alone would let such dates through.
        UnifiedPhotoInfo invalidDates = bare;
        invalidDates.capturedDate = QDateTime();
        invalidDates.modifiedDate = QDateTime(QDate(2024, 13, 40), QTime(10, 0));
        UnifiedPhotoInfo oddDurations = bare;
        oddDurations.duration = qQNaN();
        QTest::newRow("duration not a number") << oddDurations << QList<Line>{{Kind::Row, "Name", "a.jpg"}};
        // The row above already took its own copy when streamed in, so changing the variable here
        // does not alter it.
        oddDurations.duration = qInf();
        QTest::newRow("infinite duration") << oddDurations << QList<Line>{{Kind::Row, "Name", "a.jpg"}};

        QTest::newRow("invalid dates are absent") << invalidDates << QList<Line>{{Kind::Row, "Name", "a.jpg"}};

        // Fixes the order of the rows and two finer rules: a repeated label such as "Email" keeps
        // both entries in their given order, and the composite and colour groups each get a
        // section line before their indented rows. The subtitle appears here because it differs
        // from the title.
        UnifiedPhotoInfo full = bare;
        full.subtitle = QStringLiteral("orig.jpg");
        full.dimensions = UnifiedPhotoInfo::Dimensions{4000, 3000};
        full.fileType = QStringLiteral("JPEG image");
        // 3725 is 62 x 60 + 5, shown as 62:05: minutes run on past 59 instead of turning into
        // hours.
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
        // Compares with the "lines" column of the current case, as a whole list, so an extra,
        // missing or reordered row fails.
        QTEST(PhotoDetailView::infoRows(info), "lines");
    }

    void fileSizeAndDates()
    {
        // Digit grouping, decimal point and date wording depend on the default locale, so it is
        // fixed before the rows are made.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        UnifiedPhotoInfo info;
        info.title = QStringLiteral("x");
        info.fileSize = 1234567;
        // The time is given in UTC but shown in local time. The expected text is converted in the
        // same way below, so the test holds in any time zone.
        info.capturedDate = QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC);
        const auto lines = PhotoDetailView::infoRows(info);
        QCOMPARE(lines.at(1).label, QStringLiteral("File size"));
        QCOMPARE(lines.at(1).value, QStringLiteral("1.2 MB (1,234,567 bytes)"));
        QCOMPARE(lines.at(2).label, QStringLiteral("Date captured"));
        // Medium date and medium time: month name, four-digit year, seconds.
        const QDateTime local = info.capturedDate->toLocalTime();
        QCOMPARE(lines.at(2).value, QLocale().toString(local, QStringLiteral("MMM d, yyyy h:mm:ss AP")));
        // The default locale belongs to the whole process, and the tests that follow share it.
        QLocale::setDefault(QLocale::system());
    }

    void durations_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        // Rounding comes before the split into minutes and seconds: 59.5 becomes 60 and then 1:00.
        // Splitting first could give 0:60. By the same rule 61.4 becomes 61 and 1:01.
        QTest::newRow("half rounds up") << 59.5 << "1:00";
        QTest::newRow("no hours") << 3725.0 << "62:05";
        QTest::newRow("below a half") << 61.4 << "1:01";
        QTest::newRow("infinite") << qInf() << QString();
        // Finite, but far beyond the range of a 64-bit integer, so it needs a check of its own
        // besides those for infinity and not-a-number. An empty text in this table stands for no
        // result.
        QTest::newRow("too large") << 1e30 << QString();
        QTest::newRow("not a number") << qQNaN() << QString();
        QTest::newRow("minus infinity") << -qInf() << QString();
    }

    void durations()
    {
        QFETCH(double, seconds);
        // The function returns an optional; its absence is turned into an empty string so that one
        // text column can describe both outcomes.
        QTEST(PhotoDetailView::durationText(seconds).value_or(QString()), "text");
    }

    void badgeSitsAtThePhotoCorner()
    {
        // The height limits the fit: 368 x 3 / 2 is 552. Centred in the area, that leaves (600 -
        // 552) / 2 = 24 on the left and (400 - 368) / 2 = 16 above.
        UnifiedPhotoInfo info = basicInfo();
        // 600 x 400 area: available 568 x 368; a 3:2 photo fits 552 x 368.
        QCOMPARE(PhotoDetailView::rawBadgeOrigin(info, QSizeF(600, 400)), QPointF(24, 16));
        // A width of 0 gives no usable proportion, so the origin falls back to the corner of the
        // padded area, 16 in from each side.
        info.dimensions = UnifiedPhotoInfo::Dimensions{0, 300};
        QCOMPARE(PhotoDetailView::rawBadgeOrigin(info, QSizeF(600, 400)), QPointF(16, 16));
        // With the same unusable dimensions the fitted size is the size passed in. The padding is
        // not taken off here, as a 10 x 10 area would not survive it.
        QCOMPARE(PhotoDetailView::fittedImageSize(info, QSizeF(10, 10)), QSizeF(10, 10));
    }

    void badgeOnThePhoto_data()
    {
        QTest::addColumn<std::optional<UnifiedPhotoInfo::Dimensions>>("dimensions");
        QTest::addColumn<QSize>("picture");
        QTest::newRow("dimensions match the preview") << std::optional(UnifiedPhotoInfo::Dimensions{6000, 4000})
                                                      << QSize(300, 200);
        QTest::newRow("no dimensions") << std::optional<UnifiedPhotoInfo::Dimensions>() << QSize(300, 200);
        // The stated dimensions are landscape while the thumbnail is portrait. A badge placed by
        // the dimensions would land beside the photo, so the position has to follow the picture
        // really drawn.
        QTest::newRow("preview turned upright") << std::optional(UnifiedPhotoInfo::Dimensions{6000, 4000})
                                                << QSize(200, 300);
    }

    // The badge lies on the photo itself, not on the white mat or the black area around it.
    void badgeOnThePhoto()
    {
        QFETCH(std::optional<UnifiedPhotoInfo::Dimensions>, dimensions);
        QFETCH(QSize, picture);
        UnifiedPhotoInfo info = basicInfo();
        info.dimensions = dimensions;
        // The fetched variable hides the helper of the same name, so the helper is reached through
        // the global scope.
        auto *preview = new PhotoDetailPreview(::picture(picture.width(), picture.height()));
        PhotoDetailView view(info, 0, 3, std::nullopt, false, true, false, {}, {}, preview);
        view.resize(720, 640);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto *badge = view.findChild<QLabel *>(QStringLiteral("rawBadge"));
        QVERIFY(badge && badge->isVisible());
        // The photo's rectangle is in the preview's coordinates and the badge's position in its
        // parent's; both are mapped to the view before they are compared.
        const QRectF photo = preview->photoRect().translated(preview->mapTo(&view, QPoint(0, 0)));
        const QRect shown(badge->mapTo(&view, QPoint(0, 0)), badge->size());
        QVERIFY2(photo.contains(QRectF(shown)), qPrintable(QStringLiteral("badge %1,%2 photo %3,%4")
                                                               .arg(shown.x()).arg(shown.y())
                                                               .arg(photo.x()).arg(photo.y())));
        // The badge sits 8 pixels in from the photo's corner both ways. The corner can be
        // fractional, so it is rounded to the whole pixels a widget is placed on.
        QCOMPARE(shown.topLeft(), (photo.topLeft() + QPointF(8, 8)).toPoint());
    }

    // The empty preview's symbol must stand out on the black area, also in a light scheme.
    void placeholderIsLightOnBlack()
    {
        // A null image makes the preview draw its placeholder.
        auto *preview = new PhotoDetailPreview(QImage());
        PhotoDetailView view(basicInfo(), 0, 1, std::nullopt, false, false, false, {}, {}, preview);
        view.resize(720, 640);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // On a high-density screen the grab has more pixels than the view has units. The loop
        // scales each point by that ratio: with a view 720 wide and a grab 1440 wide, x = 360
        // reads pixel 720.
        const QImage shot = view.grab().toImage();
        const QPoint centre = preview->mapTo(&view, preview->photoRect().center().toPoint());
        // The lightest pixel in a 48 x 48 square around the centre is enough to tell whether the
        // symbol is light; the black around it cannot raise the value.
        int lightest = 0;
        for (int y = centre.y() - 24; y < centre.y() + 24; ++y)
            for (int x = centre.x() - 24; x < centre.x() + 24; ++x)
                lightest = std::max(lightest, shot.pixelColor(x * shot.width() / view.width(), y * shot.height() / view.height()).lightness());
        QVERIFY2(lightest > 160, qPrintable(QString::number(lightest)));
    }

    // The counter does not change width while stepping, so the buttons beside it stay put.
    void counterKeepsItsWidth()
    {
        Steps steps;
        PhotoDetailView view(basicInfo(), 10, 20, std::nullopt, true, true, true, {}, {},
                             new PhotoDetailPreview(picture(300, 200)));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto *counter = view.findChild<QLabel *>(QStringLiteral("counter"));
        const int narrow = counter->sizeHint().width();
        // The explicit number 88 takes the place of the index in the text, which would give 18. In
        // many proportional fonts 88 is wider than the 11 shown before, so a width taken from the
        // text itself would change here.
        view.present(basicInfo(), 17, 20, 88, true, true, {}, {}, view.preview());
        QCOMPARE(counter->text(), QStringLiteral("88 of 20"));
        QCOMPARE(counter->sizeHint().width(), narrow);
        view.present(basicInfo(), 10, 20, 11, true, true, {}, {}, view.preview());
        QCOMPARE(counter->sizeHint().width(), narrow);
    }

    // Without a touch pad, Ctrl and the wheel zoom the photo; the wheel alone does not.
    void controlWheelZooms()
    {
        Steps steps;
        std::unique_ptr<PhotoDetailView> view(makeView(steps, true, true));
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QWidget *area = view->findChild<QWidget *>(QStringLiteral("imageArea"));
        const QPointF at = QRectF(area->rect()).center();
        // Sends one wheel event straight to the image area. It is handled before the call returns,
        // so the scale can be read at once. A delta of 120 is one notch of an ordinary wheel; the
        // pixel delta is left empty, as with a plain mouse.
        const auto wheel = [&](int delta, Qt::KeyboardModifiers modifiers) {
            QWheelEvent event(at, area->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, modifiers,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(area, &event);
        };
        wheel(120, Qt::NoModifier);
        QCOMPARE(view->scale(), 1.0);
        wheel(120, Qt::ControlModifier);
        QVERIFY(view->scale() > 1.0);
        // Unlike a pinch, a wheel has no closing event, so each notch must be committed to
        // lastScale straight away.
        QCOMPARE(view->lastScale(), view->scale());
        QVERIFY(view->findChild<QToolButton *>(QStringLiteral("resetZoomButton"))->isVisible());
        // Ten notches out against one in would go well below 1 if nothing stopped them.
        for (int i = 0; i < 10; ++i)
            wheel(-120, Qt::ControlModifier);
        // Zooming out stops at the fitted photo.
        QCOMPARE(view->scale(), 1.0);
        QCOMPARE(view->lastScale(), 1.0);
    }

    void header()
    {
        Steps steps;
        std::unique_ptr<PhotoDetailView> view(makeView(steps, false, true));
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QCOMPARE(view->findChild<QLabel *>("counter")->text(), QStringLiteral("3 of 12"));
        // Index 2 does have a photo before it; the button follows the flag passed in, not the
        // index.
        QVERIFY(!view->findChild<QToolButton *>("previousButton")->isEnabled());
        QVERIFY(view->findChild<QToolButton *>("nextButton")->isEnabled());
        QTest::mouseClick(view->findChild<QToolButton *>("nextButton"), Qt::LeftButton);
        QCOMPARE(steps.next, 1);

        Steps none;
        // With a total of 0 the stepping buttons and counter are hidden even though both flags
        // allow stepping, while Done stays. The explicit display number 7 is kept although no
        // counter shows it.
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
        // Counts the key presses that reach the host. Keys are sent to the view, and Qt hands one
        // on to the parent only if the view ignores it, so the count tells an accepted key from an
        // ignored one. Returning false lets the event go on as usual.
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
        // The direct call runs the callback although canGoPrevious is false. The Left key does
        // respect the flag, so the count is still 1 after it.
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
        // Unchanged from before, so the view accepted the Right key even with no action to run.
        QCOMPARE(hostKeys, 1);
        QSignalSpy dismissed(view, &PhotoDetailView::dismissRequested);
        QTest::keyClick(view, Qt::Key_Escape);
        QCOMPARE(dismissed.count(), 1);
    }

    void keysWhereverFocusIs_data()
    {
        // QDialog handles Escape itself and a plain widget does not, so the keys are tried inside
        // both.
        QTest::addColumn<bool>("inDialog");
        QTest::newRow("plain window") << false;
        QTest::newRow("dialog") << true;
    }

    // A click on a drawer row gives the selectable value label focus; the keys must still work.
    void keysWhereverFocusIs()
    {
        QFETCH(bool, inDialog);
        Steps steps;
        std::unique_ptr<QWidget> host(inDialog ? new QDialog : new QWidget);
        auto *layout = new QVBoxLayout(host.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto *view = makeView(steps, true, true);
        layout->addWidget(view);
        host->resize(720, 640);
        host->show();
        // A widget can have the application's focus only in an active window, so the click below
        // has to wait for activation and not merely for exposure.
        QApplication::setActiveWindow(host.get());
        QVERIFY(QTest::qWaitForWindowActive(host.get()));
        auto *value = view->findChild<QLabel *>(QStringLiteral("rowValue"));
        QVERIFY(value);
        // The point lies near the left edge, where even a short value has text under it.
        QTest::mouseClick(value, Qt::LeftButton, {}, QPoint(4, value->height() / 2));
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(value));

        // Goes to the label and not to the view, so the view must act on keys that arrive at one
        // of its descendants.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left);
        QCOMPARE(steps.previous, 1);
        QVERIFY(!view->goingForward());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
        QCOMPARE(steps.next, 1);
        QVERIFY(view->goingForward());
        QSignalSpy dismissed(view, &PhotoDetailView::dismissRequested);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        // Exactly one signal, also where the dialog reacts to Escape. The dialog must close as
        // well, so neither may swallow the key for the other.
        QCOMPARE(dismissed.count(), 1);
        if (inDialog)
            QVERIFY(!host->isVisible());
    }

    void swipes_data()
    {
        QTest::addColumn<QPointF>("translation");
        QTest::addColumn<bool>("zoomed");
        QTest::addColumn<int>("previous");
        QTest::addColumn<int>("next");
        QTest::newRow("towards leading: next") << QPointF(-80, 10) << false << 0 << 1;
        QTest::newRow("towards trailing: previous") << QPointF(80, 10) << false << 1 << 0;
        // Equal travel sideways and upwards counts as no swipe in either direction.
        QTest::newRow("diagonal") << QPointF(60, -60) << false << 0 << 0;
        QTest::newRow("zoomed pans instead") << QPointF(-80, 0) << true << 0 << 0;
    }

    void swipes()
    {
        QFETCH(QPointF, translation);
        QFETCH(bool, zoomed);
        Steps steps;
        std::unique_ptr<PhotoDetailView> view(makeView(steps, true, true));
        // This takes the view away from the fitted scale, where a horizontal drag moves the photo
        // and must not step.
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
        // Rightward travel asks for the previous photo, which the flag rules out; the same
        // distance leftwards then steps forward once.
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
        // dragChanged takes the travel since the drag began, and dragEnded adds it to the kept
        // offset. After (30, -10) is kept, a running drag of (5, 5) gives (35, -5).
        view->dragChanged(QPointF(30, -10));
        view->dragEnded();
        view->dragChanged(QPointF(5, 5));
        QCOMPARE(view->offset(), QSizeF(35, -5));
        // Reset clears the offset together with the scale, even with the last drag not yet ended.
        QTest::mouseClick(reset, Qt::LeftButton);
        QCOMPARE(view->scale(), 1.0);
        QCOMPARE(view->offset(), QSizeF(0, 0));
        QVERIFY(!reset->isVisible());

        // The pinch factor applies to the last committed scale. During the gesture it may go below
        // 1; ending it brings both scales back to 1.
        view->pinchChanged(0.8);
        QCOMPARE(view->scale(), 0.8);
        view->pinchEnded();
        QCOMPARE(view->scale(), 1.0);
        QCOMPARE(view->lastScale(), 1.0);
        view->pinchChanged(2);
        view->pinchEnded();
        QCOMPARE(view->scale(), 2.0);
        // The earlier pinch left 2 committed, so a factor of 1.5 gives 3. Had the factor replaced
        // the scale, it would be 1.5.
        view->pinchChanged(1.5);
        QCOMPARE(view->scale(), 3.0);
        view->pinchEnded();
        // Toggling from a zoomed scale returns to the fitted photo, whether a double click or a
        // pinch led there.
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
        // Builds a two-finger gesture event with its position in area, view and global
        // coordinates. For a zoom the value is a relative change: 0.5 means 1.5 times as large.
        auto send = [&](Qt::NativeGestureType type, double value) {
            QNativeGestureEvent event(type, QPointingDevice::primaryPointingDevice(), 2, at, area->mapTo(view.get(), at),
                                      area->mapToGlobal(at), value, QPointF());
            QApplication::sendEvent(area, &event);
        };
        send(Qt::BeginNativeGesture, 0);
        send(Qt::ZoomNativeGesture, 0.5);
        send(Qt::ZoomNativeGesture, 0.2);
        // The changes multiply: 1.5 x 1.2 = 1.8, not 1 + 0.5 + 0.2 = 1.7.
        QCOMPARE(view->scale(), 1.5 * 1.2);
        send(Qt::EndNativeGesture, 0);
        QCOMPARE(view->lastScale(), 1.5 * 1.2);
        send(Qt::BeginNativeGesture, 0);
        // 1.8 x 0.3 is 0.54, below the fitted size, so the end of the gesture returns the scale to
        // 1.
        send(Qt::ZoomNativeGesture, -0.7);
        send(Qt::EndNativeGesture, 0);
        QCOMPARE(view->scale(), 1.0);
    }

    void drawer_data()
    {
        QTest::addColumn<bool>("expanded");
        QTest::addColumn<double>("drag");
        QTest::addColumn<bool>("after");
        // Positive travel is downwards. The limit is strict: exactly 40 changes nothing, 41 does.
        // The direction decides the result, so a long drag up on an open drawer leaves it open
        // instead of toggling it.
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
        // Ten pixels from the top is within the strip of 28 that stays visible when closed, so the
        // same spot also works for the drag below.
        QTest::mouseClick(drawer, Qt::LeftButton, {}, QPoint(drawer->width() / 2, 10));
        QVERIFY(!view->drawerExpanded());
        // The state changes at once but the height may reach its final value later, so only the
        // height is polled.
        QTRY_COMPARE(drawer->height(), 28);
        // A drag upwards on the closed drawer opens it.
        const QPoint start(drawer->width() / 2, 10);
        // The release is 60 above the press, beyond the limit of 40, and outside the drawer
        // itself.
        QTest::mousePress(drawer, Qt::LeftButton, {}, start);
        QTest::mouseMove(drawer, start - QPoint(0, 20));
        QTest::mouseRelease(drawer, Qt::LeftButton, {}, start - QPoint(0, 60));
        QVERIFY(view->drawerExpanded());
        // Closes the drawer again. It was open at the start, so a closed one after the next photo
        // shows that the state was kept and not set anew.
        view->toggleDrawer();

        // A new photo: zoom resets, the drawer stays as the user left it.
        view->toggleZoom();
        view->present(basicInfo(QStringLiteral("next.jpg")), 3, 12, std::nullopt, true, true, {}, {},
                      new PhotoDetailPreview(picture(100, 100)));
        QCOMPARE(view->scale(), 1.0);
        QVERIFY(!view->drawerExpanded());
        QCOMPARE(view->findChild<QLabel *>("counter")->text(), QStringLiteral("4 of 12"));
        // The replaced preview may be deleted only once the event loop runs, so the count is
        // polled until one is left.
        QTRY_COMPARE(view->findChildren<PhotoDetailPreview *>().size(), 1);
    }

    void inspector_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QList<int>>("prefetched");
        // -100 is a marker of this table for no index at all, whereas -1 is passed on as a real
        // index out of range.
        QTest::newRow("absent") << 3 << -100 << false << QList<int>{};
        QTest::newRow("negative") << 3 << -1 << false << QList<int>{};
        QTest::newRow("past the end") << 3 << 3 << false << QList<int>{};
        QTest::newRow("no info") << 3 << 1 << false << QList<int>{};
        QTest::newRow("single item") << 1 << 0 << true << QList<int>{0};
        // The current item is loaded first, then its existing neighbours; there is nothing before
        // the first or after the last.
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
        // The braced pair reads and writes the presented index, which stays in the test's own
        // variable. The functions after it supply the info, the thumbnail and the prefetch.
        InspectorSheet<int> sheet(
            items, {[&] { return presented; }, [&](std::optional<qint64> v) { presented = v; }},
            [&](const int &i) -> std::optional<UnifiedPhotoInfo> {
                if (noInfo && i == 1)
                    return std::nullopt;
                return basicInfo(QStringLiteral("photo %1").arg(i));
            },
            [&](const int &) { ++thumbnails; return QImage(); }, [&](const int &i) { prefetched << i; });
        sheet.show();
        // A fixed wait, because some cases expect no prefetch: polling for an empty list would
        // succeed before a late call could arrive.
        QTest::qWait(20);
        QCOMPARE(sheet.detailView() != nullptr, shown);
        QTEST(prefetched, "prefetched");
        if (!shown) {
            // An item that is not shown must not cost a thumbnail either, including one that is in
            // range but has no info.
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
        // For an item in the middle the order is itself, the one before, the one after.
        QTRY_COMPARE(prefetched, QList<QString>({"b", "a", "c"}));
        PhotoDetailView *view = sheet.detailView();
        view->toggleDrawer();
        prefetched.clear();
        QTest::keyClick(view, Qt::Key_Right);
        // The key travels from the view through the sheet to the setter, so the test's own
        // variable has moved on.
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
        // Gives a late prefetch time to arrive, so that the empty list means something.
        QTest::qWait(20);
        QVERIFY(prefetched.isEmpty());
        // Nothing shown in between: the next detail view starts afresh.
        presented.reset();
        // Changing the variable does not notify the sheet; it reads the value again when rendered.
        sheet.render();
        QVERIFY(!sheet.detailView());
        presented = 0;
        sheet.render();
        // The previous view was left with its drawer closed, so an open one shows that this view
        // is new.
        QVERIFY(sheet.detailView()->drawerExpanded());
    }

    void previewPlaceholder()
    {
        PhotoDetailPreview empty{QImage()};
        empty.resize(436, 336);
        // A margin of 18 on each side leaves 436 - 36 = 400 by 336 - 36 = 300, which the
        // placeholder fills.
        QCOMPARE(empty.photoRect(), QRectF(18, 18, 400, 300));
        PhotoDetailPreview wide(picture(800, 200));
        wide.resize(436, 336);
        // A real photo lies another 8 inside that, so at most 400 - 16 = 384 wide. At 4:1 this
        // gives a height of 96, centred at (436 - 384) / 2 = 26 and (336 - 96) / 2 = 120.
        QCOMPARE(wide.photoRect(), QRectF(26, 120, 384, 96));
    }

};

// Creates the application object that widgets need before any slot runs. The moc output is
// included after it because the class with Q_OBJECT is defined in a source file and not in a
// header.
QTEST_MAIN(PhotoDetailTest)
#include "tst_photo_detail.moc"
