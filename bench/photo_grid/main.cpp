// Times the photo grid on 5,000 photos against a bare QListView in icon mode over the same files,
// in the same run. The photos are JPEG files with EXIF made here (12 MP and 1 MP); a few real
// files stand behind the 5,000 names (symbolic links), so every name is decoded on its own.
//   - first paint: from showing the window until the viewport has painted;
//   - visible thumbnails: until every thumbnail of the first screen is there;
//   - one page: from moving the scroll bar one page until painted and its thumbnails are there;
//   - whole grid: page by page to the end;
//   - longest main-thread stall from the first paint on (a 2 ms timer's longest gap);
//   - live cell widgets after the whole scroll, and resident memory (VmRSS, VmHWM).
// The grid decodes thumbnails on worker threads (PhotoThumbnailLoader); the bare view decodes
// them in its model's data(), on the main thread, as a plain Qt program would.
//
//   bench_photo_grid [count] [folder]
//
// Runs on the platform Qt picks (offscreen when there is no display). Exits 1 when a figure could
// not be taken.

#include "OrvoUIKit/Photos/PhotoGrid.h"
#include "OrvoUIKit/Photos/PhotoGridCell.h"
#include "OrvoUIKit/Photos/PhotoThumbnailLoader.h"

#include <exiv2/exiv2.hpp>

#include <QAbstractListModel>
#include <QApplication>
#include <QCache>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

struct Photo {
    int id = 0;
    QString path;
};

QImage landscape(int w, int h, int seed)
{
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient sky(0, 0, 0, h);
    sky.setColorAt(0, QColor::fromHsv((200 + seed * 37) % 360, 140, 200));
    sky.setColorAt(1, QColor::fromHsv((30 + seed * 23) % 360, 120, 250));
    p.fillRect(image.rect(), sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromHsv((100 + seed * 11) % 360, 90, 70));
    p.drawPolygon(QPolygonF({QPointF(0, h), QPointF(w * 0.25, h * 0.55), QPointF(w * 0.5, h * 0.75),
                             QPointF(w * 0.8, h * 0.45), QPointF(w, h * 0.7), QPointF(w, h)}));
    // Some texture, so the JPEG is not trivially small.
    for (int i = 0; i < 400; ++i) {
        p.setBrush(QColor::fromHsv((seed * 13 + i * 7) % 360, 120, 180, 90));
        p.drawEllipse(QPointF((i * 7919 % w), (i * 104729 % h)), w / 60.0, w / 60.0);
    }
    return image;
}

bool writePhoto(const QString &path, const QImage &image, int seed)
{
    if (!image.save(path, "JPEG", 88))
        return false;
    try {
        auto file = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
        file->readMetadata();
        Exiv2::ExifData &exif = file->exifData();
        exif["Exif.Image.Make"] = "Halvane";
        exif["Exif.Image.Model"] = "Field Camera 7";
        exif["Exif.Photo.DateTimeOriginal"] =
            QDateTime(QDate(2026, 1, 1 + seed % 28), QTime(10, seed % 60)).toString(QStringLiteral("yyyy:MM:dd HH:mm:ss")).toStdString();
        exif["Exif.Photo.PixelXDimension"] = uint32_t(image.width());
        exif["Exif.Photo.PixelYDimension"] = uint32_t(image.height());
        file->setExifData(exif);
        file->writeMetadata();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "exif: %s\n", error.what());
        return false;
    }
    return true;
}

qint64 statusKb(const char *field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The longest gap between two ticks of a 2 ms timer: the longest time the main thread was busy.
class StallMeter : public QObject {
public:
    StallMeter()
    {
        m_timer.setInterval(2);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
        });
    }
    void start()
    {
        m_longest = 0;
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    double longestMs() const { return m_longest / 1e6; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

// Runs the event loop until done() or the limit; the time taken in ms, or -1 on time-out.
double runUntil(const std::function<bool()> &done, int limitMs = 120000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return -1;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // processEvents() leaves deferred deletions for the outer loop, which this run never
        // returns to: cells that left the view are deleted here as the application's loop would.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return clock.nsecsElapsed() / 1e6;
}

class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// The plain way: thumbnails decoded in data(), on the main thread, cached by count.
class BareModel : public QAbstractListModel {
public:
    explicit BareModel(QList<Photo> photos) : m_photos(std::move(photos)) { m_cache.setMaxCost(600); }
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_photos.size()); }
    QVariant data(const QModelIndex &index, int role) const override
    {
        const Photo &photo = m_photos.at(index.row());
        if (role == Qt::DisplayRole)
            return QFileInfo(photo.path).fileName();
        if (role != Qt::DecorationRole)
            return {};
        if (QImage *cached = m_cache.object(photo.id))
            return *cached;
        QImageReader reader(photo.path);
        reader.setAutoTransform(true);
        const QSize size = reader.size();
        if (size.isValid())
            reader.setScaledSize(size.scaled(QSize(240, 240), Qt::KeepAspectRatio));
        const QImage image = reader.read();
        ++decodes;
        m_cache.insert(photo.id, new QImage(image));
        return image;
    }
    mutable int decodes = 0;

private:
    QList<Photo> m_photos;
    mutable QCache<int, QImage> m_cache;
};

struct Figures {
    double firstPaint = -1;
    double visibleThumbnails = -1;
    double onePage = -1;
    double wholeGrid = -1;
    double longestStall = -1;
    int liveCells = -1;
    int decodes = 0;
    qint64 rssKb = -1;
};

void print(const char *name, const Figures &f)
{
    std::printf("%-22s first paint %8.1f ms | visible thumbnails %8.1f ms | one page %8.1f ms | whole %9.1f ms | "
                "longest stall %7.1f ms | live cells %5d | decodes %5d | RSS %7lld kB\n",
                name, f.firstPaint, f.visibleThumbnails, f.onePage, f.wholeGrid, f.longestStall, f.liveCells,
                f.decodes, static_cast<long long>(f.rssKb));
}

Figures measureGrid(const QList<Photo> &photos)
{
    Figures f;
    PhotoThumbnailLoader loader(240);
    QHash<QString, qint64> indexOf;
    for (qint64 i = 0; i < photos.size(); ++i)
        indexOf.insert(photos.at(i).path, i);
    PhotoGrid<Photo> grid(
        photos, [&](const Photo &p) { return loader.thumbnail(p.path); }, [&](const Photo &p) { loader.request(p.path); });
    grid.caption = [](const Photo &p) -> std::optional<QString> { return QFileInfo(p.path).fileName(); };
    QObject::connect(&loader, &PhotoThumbnailLoader::thumbnailReady, &grid,
                     [&](const QString &path) { grid.reloadItem(indexOf.value(path)); });
    PaintCounter paints;
    grid.viewport()->installEventFilter(&paints);
    grid.resize(1200, 800);
    StallMeter stalls;
    stalls.start();
    QElapsedTimer clock;
    clock.start();
    grid.show();
    grid.reload();
    if (runUntil([&] { return paints.paints > 0; }) < 0)
        return f;
    f.firstPaint = clock.nsecsElapsed() / 1e6;
    // Stalls count from the first paint on: while the thumbnails load and while scrolling.
    stalls.start();
    const auto thumbnailsSettled = [&] {
        for (QWidget *cell : grid.viewport()->findChildren<PhotoGridCell *>()) {
            if (cell->isVisible() && static_cast<PhotoGridCell *>(cell)->thumbnail().isNull())
                return false;
        }
        return true;
    };
    if (runUntil(thumbnailsSettled) < 0)
        return f;
    f.visibleThumbnails = clock.nsecsElapsed() / 1e6;
    QScrollBar *bar = grid.verticalScrollBar();
    const auto page = [&] {
        const int before = paints.paints;
        bar->setValue(bar->value() + bar->pageStep());
        return runUntil([&] { return paints.paints > before && thumbnailsSettled(); });
    };
    f.onePage = page();
    QElapsedTimer whole;
    whole.start();
    while (bar->value() < bar->maximum()) {
        if (page() < 0)
            return f;
    }
    f.wholeGrid = whole.nsecsElapsed() / 1e6;
    f.longestStall = stalls.longestMs();
    f.liveCells = int(grid.viewport()->findChildren<PhotoGridCell *>().size());
    f.decodes = loader.decodeCount();
    f.rssKb = statusKb("VmRSS:");
    return f;
}

Figures measureBare(const QList<Photo> &photos)
{
    Figures f;
    BareModel model(photos);
    QListView view;
    view.setViewMode(QListView::IconMode);
    view.setResizeMode(QListView::Adjust);
    view.setUniformItemSizes(true);
    view.setIconSize(QSize(110, 110));
    view.setGridSize(QSize(128, 150));
    view.setModel(&model);
    PaintCounter paints;
    view.viewport()->installEventFilter(&paints);
    view.resize(1200, 800);
    StallMeter stalls;
    stalls.start();
    QElapsedTimer clock;
    clock.start();
    view.show();
    if (runUntil([&] { return paints.paints > 0; }) < 0)
        return f;
    f.firstPaint = clock.nsecsElapsed() / 1e6;
    stalls.start();
    // The bare view has its thumbnails as soon as it has painted: it decoded them while painting.
    f.visibleThumbnails = f.firstPaint;
    QScrollBar *bar = view.verticalScrollBar();
    const auto page = [&] {
        const int before = paints.paints;
        bar->setValue(bar->value() + bar->pageStep());
        return runUntil([&] { return paints.paints > before; });
    };
    f.onePage = page();
    QElapsedTimer whole;
    whole.start();
    while (bar->value() < bar->maximum()) {
        if (page() < 0)
            return f;
    }
    f.wholeGrid = whole.nsecsElapsed() / 1e6;
    f.longestStall = stalls.longestMs();
    f.decodes = model.decodes;
    f.rssKb = statusKb("VmRSS:");
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int count = args.size() > 1 ? args.at(1).toInt() : 5000;
    QTemporaryDir temporary;
    const QString folder = args.size() > 2 ? args.at(2) : temporary.path();
    QDir().mkpath(folder);

    // A few real files, big and small; the names point at them in turn.
    QStringList sources;
    QElapsedTimer made;
    made.start();
    for (int i = 0; i < 24; ++i) {
        const bool big = i % 2 == 0;
        const QString path = folder + QStringLiteral("/source-%1.jpg").arg(i);
        if (!QFile::exists(path) && !writePhoto(path, landscape(big ? 4000 : 1200, big ? 3000 : 900, i), i))
            return 1;
        sources.append(path);
    }
    QList<Photo> photos;
    for (int i = 0; i < count; ++i) {
        const QString path = folder + QStringLiteral("/IMG_%1.JPG").arg(10000 + i);
        if (!QFile::exists(path) && !QFile::link(sources.at(i % sources.size()), path))
            return 1;
        photos.append({i + 1, path});
    }
    std::printf("%d photos (%lld real files, 12 MP and 1 MP) ready in %.1f s\n", count,
                static_cast<long long>(sources.size()), made.elapsed() / 1000.0);

    const Figures grid = measureGrid(photos);
    const Figures bare = measureBare(photos);
    print("PhotoGrid", grid);
    print("QListView (icon mode)", bare);
    std::printf("peak RSS of the run (VmHWM) %lld kB\n", static_cast<long long>(statusKb("VmHWM:")));
    const bool taken = grid.wholeGrid >= 0 && bare.wholeGrid >= 0;
    if (taken) {
        std::printf("grid / bare: first paint %.2f, one page %.2f, whole %.2f, longest stall %.2f\n",
                    grid.firstPaint / bare.firstPaint, grid.onePage / bare.onePage, grid.wholeGrid / bare.wholeGrid,
                    grid.longestStall / bare.longestStall);
        std::printf("goal: no stall over 50 ms while thumbnails load: %s (%.1f ms)\n",
                    grid.longestStall <= 50 ? "met" : "missed", grid.longestStall);
    }
    return taken ? 0 : 1;
}
