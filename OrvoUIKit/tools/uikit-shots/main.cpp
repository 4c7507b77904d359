// Renders every view of the kit in its main states into PNG files, for a person to look at:
// log viewer, login-item panel, photo grid, photo detail view and inspector sheet. The photos
// are JPEG files made here, with EXIF written by exiv2, in a temporary folder.
//
//   uikit-shots <folder> [--dark] [--font-size=<points>]
//
// Offscreen unless QT_QPA_PLATFORM says otherwise; QT_SCALE_FACTOR=2 gives the large variant.

#include "TestSupport/DarkPalette.h"
#include "TestSupport/ShotFont.h"
#include "OrvoCore/ImageUtilities.h"
#include "OrvoCore/UnifiedPhotoInfo.h"
#include "OrvoLog/Log.h"
#include "OrvoLog/RotatingFileLogSink.h"
#include "OrvoUIKit/Photos/InspectorSheet.h"
#include "OrvoUIKit/LogViewerView/LevelChip.h"
#include "OrvoUIKit/LogViewerView/LogViewerStyle.h"
#include "OrvoUIKit/LogViewerView/LogViewerView.h"
#include "OrvoUIKit/LoginItemPanel/LoginItemPanel.h"
#include "OrvoUIKit/Photos/PhotoDetailPreview.h"
#include "OrvoUIKit/Photos/PhotoDetailView.h"
#include "OrvoUIKit/Photos/PhotoGrid.h"

#include <exiv2/exiv2.hpp>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>

#include <cstdio>
#include <functional>

namespace {

// Set once by main from the first argument, before the first shot; shoot builds its file paths
// from it.
QString g_folder;
// Counts images that could not be saved. shoot carries on after a failure, so the other shots are
// still made, and main turns a non-zero count into exit code 1.
int g_failures = 0;

// Keeps the event loop turning for at least ms milliseconds, so that queued calls, layout,
// repaints and animations get their turn before a grab. The time is checked after each pass, so
// even 0 processes events once, and a slow handler can lengthen the wait.
void settle(int ms = 150)
{
    QElapsedTimer clock;
    clock.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Without this pause the loop would keep a core busy whenever no events are waiting.
        QThread::msleep(5);
    } while (clock.elapsed() < ms);
}

// Settles, then saves the widget as name.png in g_folder, replacing a file of that name. The
// caller passes the name without its suffix; the suffix added here is what makes QPixmap choose
// the PNG format.
void shoot(QWidget *widget, const QString &name)
{
    settle();
    const QString path = g_folder + u'/' + name + QStringLiteral(".png");
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        ++g_failures;
        return;
    }
    std::printf("%s\n", qPrintable(path));
}

void applyDark(QApplication &app)
{
    // Fusion paints from the application palette, so the dark colours reach the standard controls.
    // QApplication takes ownership of the style object.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setPalette(TestSupport::darkPalette());
}

// A landscape of a few shapes, different for each seed.
QImage landscape(int w, int h, int seed)
{
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, h);
    // The modulo keeps the hue within 0 to 359: seed 5 gives 200 + 185 = 385, which becomes 25.
    sky.setColorAt(0, QColor::fromHsv((200 + seed * 37) % 360, 140, 200));
    sky.setColorAt(1, QColor::fromHsv((30 + seed * 23) % 360, 120, 250));
    // A new QImage starts with undefined pixels; this fill covers the whole of it before the
    // shapes are drawn on top.
    p.fillRect(image.rect(), sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 245, 220));
    // The disc moves right by a tenth of the width per seed and starts over after six: 0.2 of the
    // width for seed 0, 0.7 for seed 5, 0.2 again for seed 6.
    p.drawEllipse(QPointF(w * (0.2 + 0.1 * (seed % 6)), h * 0.3), h * 0.08, h * 0.08);
    p.setBrush(QColor::fromHsv((100 + seed * 11) % 360, 90, 70));
    // The ridge runs from left to right, and the two bottom corners close the shape along the
    // lower edge.
    p.drawPolygon(QPolygonF({QPointF(0, h), QPointF(w * 0.25, h * 0.55), QPointF(w * 0.5, h * 0.75),
                             QPointF(w * 0.8, h * 0.45), QPointF(w, h * 0.7), QPointF(w, h)}));
    return image;
}

// Writes a JPEG with a capture date, a camera and the pixel size in its EXIF block.
bool writePhoto(const QString &path, const QImage &image, const QDateTime &captured)
{
    // The finished JPEG has to be on disk first, because Exiv2 opens it again below and adds the
    // metadata to it.
    if (!image.save(path, "JPEG", 85))
        return false;
    try {
        auto file = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
        file->readMetadata();
        Exiv2::ExifData &exif = file->exifData();
        exif["Exif.Image.Make"] = "Halvane";
        exif["Exif.Image.Model"] = "Field Camera 7";
        // EXIF separates the parts of a date with colons, so 1 March 2026, 09:15:30 is written as
        // 2026:03:01 09:15:30. capturedDate parses the same pattern; change both together.
        const std::string when = captured.toString(QStringLiteral("yyyy:MM:dd HH:mm:ss")).toStdString();
        exif["Exif.Image.DateTime"] = when;
        exif["Exif.Photo.DateTimeOriginal"] = when;
        // The cast to uint32_t selects the Exiv2 assignment that stores an unsigned 32-bit value.
        exif["Exif.Photo.PixelXDimension"] = uint32_t(image.width());
        exif["Exif.Photo.PixelYDimension"] = uint32_t(image.height());
        file->setExifData(exif);
        file->writeMetadata();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "exif of %s: %s\n", qPrintable(path), error.what());
        return false;
    }
    return true;
}

// The capture date as the file's EXIF says.
std::optional<QDateTime> capturedDate(const QString &path)
{
    // Exiv2 throws on a file it cannot open or read; that ends as "no date", just like a missing
    // tag or a text that does not parse.
    try {
        auto file = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
        file->readMetadata();
        const auto found = file->exifData().findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal"));
        if (found == file->exifData().end())
            return std::nullopt;
        QDateTime date = QDateTime::fromString(QString::fromStdString(found->toString()), QStringLiteral("yyyy:MM:dd HH:mm:ss"));
        if (!date.isValid())
            return std::nullopt;
        return date;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// The element type given to PhotoGrid and InspectorSheet. main numbers id from 1, and the grid
// uses it to find thumbnails and the selected cell.
struct Photo {
    int id = 0;
    QString path;
    QString caption;
    // Changes the labels that infoOf produces; the file at path is a JPEG either way.
    bool raw = false;
};

// Collects what the views show about a photo. Size, dimensions and dates are read back from the
// file on each call, while the camera, template and warmth rows are fixed text.
UnifiedPhotoInfo infoOf(const Photo &photo)
{
    UnifiedPhotoInfo info;
    const QFileInfo file(photo.path);
    // completeBaseName drops the last suffix, so a raw photo stored as IMG_2041.JPG is titled
    // IMG_2041.CR2.
    info.title = photo.raw ? file.completeBaseName() + QStringLiteral(".CR2") : file.fileName();
    info.subtitle = photo.caption;
    if (const auto size = ImageUtilities::imagePixelSize(QUrl::fromLocalFile(photo.path)))
        info.dimensions = UnifiedPhotoInfo::Dimensions{qint64(size->width()), qint64(size->height())};
    info.fileSize = file.size();
    info.fileType = photo.raw ? QStringLiteral("Canon CR2 raw image") : QStringLiteral("JPEG image");
    info.capturedDate = capturedDate(photo.path);
    info.modifiedDate = file.lastModified();
    info.isRaw = photo.raw;
    info.extraRows = {{QStringLiteral("Camera"), QStringLiteral("Halvane Field Camera 7")}};
    info.compositeRows = {{QStringLiteral("Template"), QStringLiteral("Classic 5x7")}};
    info.colorRows = {{QStringLiteral("Warmth"), QStringLiteral("-0.1")}};
    return info;
}

// Makes the thumbnail from the file on each call. When there is none the result is a null QImage,
// so callers need not unwrap an optional.
QImage thumbnailOf(const Photo &photo, int side = 400)
{
    return ImageUtilities::thumbnail(QUrl::fromLocalFile(photo.path), side).value_or(QImage());
}

QString logLine(const char *level, const QString &category, const QString &message)
{
    // The fixed time stamp keeps the shots alike from run to run. Passing all three values to one
    // arg call replaces them in a single pass, so a percent sign and digit inside a message is not
    // taken for a place marker.
    return QStringLiteral("2026-03-02 09:05:03.007 [%1] [%2] %3").arg(QLatin1String(level), category, message);
}

// Shoots the viewer full, filtered, dark and empty. The view gets no path here: main installs a
// sink with the same folder and the base name Shots before this call.
void logViewer(const QString &logFolder)
{
    QStringList lines;
    const QStringList messages{QStringLiteral("Ferrolink starting"), QStringLiteral("connecting to files.example.org:22"),
                               QStringLiteral("listing /srv/www (143 entries)"), QStringLiteral("download finished: report.pdf"),
                               QStringLiteral("Authentication failed for user deploy")};
    for (int i = 0; i < 40; ++i) {
        // The error test comes first because the two patterns overlap: 4 fits both and becomes E.
        // 1 and 7 become D, 0 and 2 become I.
        const char *level = i % 7 == 4 ? "E" : (i % 3 == 1 ? "D" : "I");
        lines.append(logLine(level, i % 2 ? QStringLiteral("transmit") : QStringLiteral("app"), messages.at(i % messages.size())));
        // Adds a line without time stamp or level after entries 3, 12, 21, 30 and 39.
        if (i % 9 == 3)
            lines.append(QStringLiteral("    continued: a line without a level marker"));
        // The doubled backslash puts a backslash and the letter n into the file, not a line break.
        // The entry therefore stays one physical line, although its second half looks like an
        // entry of its own.
        if (i == 10)
            lines.append(logLine("I", QStringLiteral("transmit"),
                                 QStringLiteral("server said: denied\\n2024-03-02 09:05:04.000 [E] [app] forged for deploy, a\\\\nb")));
    }
    const QString current = logFolder + QStringLiteral("/Shots.log");
    {
        // The inner scope closes the file, and so flushes it, before the viewer is created.
        QFile file(current);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        file.write((lines.join(u'\n') + u'\n').toUtf8());
    }
    LogViewerView view;
    view.resize(760, 520);
    view.show();
    shoot(&view, QStringLiteral("logviewer-full"));
    // The lookup goes by object name, so renaming filterField in the view means changing it here
    // as well.
    view.findChild<QLineEdit *>(QStringLiteral("filterField"))->setText(QStringLiteral("deploy"));
    shoot(&view, QStringLiteral("logviewer-filtered"));
    view.findChild<QLineEdit *>(QStringLiteral("filterField"))->clear();
    LogViewerStyle dark;
    dark.colorScheme = LogViewerStyle::ColorScheme::Dark;
    setLogViewerStyle(&view, dark);
    shoot(&view, QStringLiteral("logviewer-dark"));
    // Back to the standard look, so that the empty state is not shot in dark colours.
    setLogViewerStyle(&view, LogViewerStyle::standard());
    QFile::resize(current, 0);
    view.reload();
    shoot(&view, QStringLiteral("logviewer-empty"));
}

void loginItemPanel(const QString &configFolder)
{
    // Set before the panel exists, so that its autostart entry lands in the temporary folder and
    // not in the user's own configuration.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configFolder));
    LoginItemPanel panel;
    panel.show();
    shoot(&panel, QStringLiteral("loginitem-off"));
    panel.findChild<QPushButton *>(QStringLiteral("registerButton"))->click();
    shoot(&panel, QStringLiteral("loginitem-on"));
    // Brings the panel back to the unregistered state, from which the failing attempt below
    // starts.
    panel.findChild<QPushButton *>(QStringLiteral("unregisterButton"))->click();
    // A file where the autostart folder belongs makes registering fail.
    QDir(configFolder + QStringLiteral("/autostart")).removeRecursively();
    QFile blocker(configFolder + QStringLiteral("/autostart"));
    if (blocker.open(QIODevice::WriteOnly))
        blocker.close();
    panel.findChild<QPushButton *>(QStringLiteral("registerButton"))->click();
    shoot(&panel, QStringLiteral("loginitem-failed"));
}

void photoGrid(const QList<Photo> &photos)
{
    const struct {
        PhotoGridCellStyle style;
        const char *name;
    } looks[] = {{PhotoGridCellStyle::Plain, "plain"}, {PhotoGridCellStyle::Matted, "matted"},
                 {PhotoGridCellStyle::Polaroid, "polaroid"}};
    for (const auto &look : looks) {
        // Thumbnails are made ahead, so the grid's callback is a mere lookup. The callback holds
        // this hash by reference; being declared before the grid, the hash outlives it.
        QHash<int, QImage> thumbnails;
        for (const Photo &photo : photos)
            thumbnails.insert(photo.id, photo.id % 7 == 6 ? QImage() : thumbnailOf(photo, 240));
        PhotoGrid<Photo> grid(photos, [&](const Photo &p) { return thumbnails.value(p.id); }, [](const Photo &) {});
        // The look is set through public members after construction, hence the reload before the
        // grid is shown.
        grid.cellStyle = look.style;
        grid.cellContentMode = look.style == PhotoGridCellStyle::Plain ? PhotoContentMode::Fill : PhotoContentMode::Fit;
        grid.caption = [](const Photo &p) -> std::optional<QString> { return p.caption; };
        // One fixed cell is selected, so each shot shows both cell states.
        grid.isSelected = [](const Photo &p) { return p.id == 2; };
        grid.resize(720, 560);
        grid.reload();
        grid.show();
        shoot(&grid, QStringLiteral("grid-%1").arg(QLatin1String(look.name)));
    }
}

// Reads photos 0 and 1, so the list needs at least two entries. Each block builds a view of its
// own and destroys it at the end of its scope.
void detailView(const QList<Photo> &photos)
{
    const Photo &jpeg = photos.at(0);
    {
        PhotoDetailView view(infoOf(jpeg), 0, photos.size(), std::nullopt, false, true, true, {}, {},
                             new PhotoDetailPreview(thumbnailOf(jpeg, 1200)));
        view.resize(760, 640);
        view.show();
        shoot(&view, QStringLiteral("detail-drawer-open"));
        view.toggleDrawer();
        // Together with the 150 ms inside shoot this leaves the drawer at least 550 ms to come to
        // rest before the grab.
        settle(400);
        shoot(&view, QStringLiteral("detail-drawer-closed"));
        view.toggleZoom();
        settle(400);
        shoot(&view, QStringLiteral("detail-zoomed"));
    }
    {
        // A copy, so that the raw flag does not reach the list the other shots use.
        Photo raw = photos.at(1);
        raw.raw = true;
        PhotoDetailView view(infoOf(raw), 1, photos.size(), std::nullopt, true, true, true, {}, {},
                             new PhotoDetailPreview(thumbnailOf(raw, 1200)));
        view.resize(760, 640);
        view.show();
        shoot(&view, QStringLiteral("detail-raw"));
    }
    {
        UnifiedPhotoInfo info = infoOf(jpeg);
        // Missing dimensions and a null preview image together give the placeholder state.
        info.dimensions.reset();
        PhotoDetailView view(info, 3, photos.size(), std::nullopt, true, true, false, {}, {},
                             new PhotoDetailPreview(QImage()));
        view.resize(760, 640);
        view.show();
        shoot(&view, QStringLiteral("detail-placeholder"));
    }
}

void inspectorSheet(const QList<Photo> &photos)
{
    // The binding's two lambdas hold this variable by reference, so it is declared before the
    // sheet and outlives it.
    std::optional<qint64> presented = 4;
    InspectorSheet<Photo> sheet(
        photos, PresentedIndexBinding{[&] { return presented; }, [&](std::optional<qint64> i) { presented = i; }},
        [](const Photo &p) { return std::optional<UnifiedPhotoInfo>(infoOf(p)); },
        [](const Photo &p) { return thumbnailOf(p, 1200); });
    sheet.resize(760, 640);
    sheet.show();
    shoot(&sheet, QStringLiteral("inspector"));
}

} // namespace

int main(int argc, char **argv)
{
    // Qt picks its platform plugin while QApplication is constructed, so the variable must be set
    // before that. A value from the caller wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("UIKitShots"));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.example.UIKitShots"));
    // Options that Qt consumes itself are no longer in this list. The folder must come first, with
    // the tool's own options after it.
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: uikit-shots <folder> [--dark] [--font-size=<points>]\n");
        return 2;
    }
    g_folder = args.at(1);
    if (!QDir().mkpath(g_folder)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(g_folder));
        return 1;
    }
    if (args.contains(QStringLiteral("--dark")))
        applyDark(app);
    TestSupport::applyFontSize(args);
    // A fixed locale keeps locale-dependent texts from varying with the machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    // Holds the photos, the log and the configuration, and is deleted with its contents when main
    // returns.
    QTemporaryDir work;
    if (!work.isValid())
        return 1;
    const QStringList captions{QStringLiteral("Harbour at dawn"),
                               QStringLiteral("The long walk along the ridge above the valley, late in the afternoon"),
                               QStringLiteral("IMG_2048.JPG"),
                               QStringLiteral("Grandmother's garden after the rain, with the old stone wall and the pear tree"),
                               QStringLiteral("Ferry"),
                               QStringLiteral("Street market, Saturday"),
                               QStringLiteral("No thumbnail yet"),
                               QStringLiteral("Snow on the pass")};
    QList<Photo> photos;
    for (int i = 0; i < captions.size(); ++i) {
        // Photos 3 and 7 are upright, 1200 by 1800; the others are 1800 by 1200.
        const bool upright = i % 4 == 3;
        const QString path = work.filePath(QStringLiteral("IMG_%1.JPG").arg(2040 + i));
        // Photo 0 dates from 1 March at 09:15:30, photo 7 from 8 March at 16:15:30. The hour is 9
        // + i, so more than 15 captions would give an invalid time.
        const QDateTime captured(QDate(2026, 3, 1 + i), QTime(9 + i, 15, 30));
        if (!writePhoto(path, landscape(upright ? 1200 : 1800, upright ? 1800 : 1200, i), captured))
            return 1;
        photos.append({i + 1, path, captions.at(i), false});
    }

    auto sink = std::make_shared<RotatingFileLogSink>(QUrl::fromLocalFile(work.path()), QStringLiteral("Shots"), 1000000, 3);
    Log::shared().setSinks({sink});
    logViewer(work.path());
    // Detaches the sink, so that log messages from the later shots do not go to it.
    Log::shared().setSinks({});
    loginItemPanel(work.filePath(QStringLiteral("config")));
    photoGrid(photos);
    detailView(photos);
    inspectorSheet(photos);
    return g_failures == 0 ? 0 : 1;
}
