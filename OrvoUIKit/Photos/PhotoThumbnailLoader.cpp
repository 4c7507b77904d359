#include "OrvoUIKit/Photos/PhotoThumbnailLoader.h"

#include "OrvoCore/ImageDecodeBudget.h"
#include "OrvoCore/ImageDecodeWorkers.h"
#include "OrvoCore/ImageUtilities.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QUrl>

#include <algorithm>
#include <limits>

namespace {

QThreadPool *decodePool();

QThreadPool *makeDecodePool()
{
    // Made first, so that they are still there when the pool's last decodes end at exit.
    ImageDecodeBudget::shared();
    ImageDecodeWorkers::shared();
    // Never deleted: its threads stay until the process ends.
    auto *pool = new QThreadPool;
    // A few decoders are enough to keep up with scrolling without starving the machine.
    pool->setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 2, 1, 4));
    // When the application ends, the decodes still running are stopped (their workers killed),
    // and the pool's threads, which only wait for them, end at once.
    qAddPostRoutine([] {
        ImageDecodeWorkers::shared().stop();
        decodePool()->waitForDone();
    });
    return pool;
}

QThreadPool *decodePool()
{
    static QThreadPool *const pool = makeDecodePool();
    return pool;
}

} // namespace

PhotoThumbnailLoader::PhotoThumbnailLoader(int maxPixelSize, qint64 cacheBytes, QObject *parent)
    : QObject(parent), m_maxPixelSize(std::max(1, maxPixelSize))
{
    // Costs are in KiB, so that large budgets fit the cache's int.
    m_cache.setMaxCost(int(std::clamp<qint64>(cacheBytes / 1024, 1, std::numeric_limits<int>::max())));
    m_failed.setMaxCost(4096);
}

PhotoThumbnailLoader::~PhotoThumbnailLoader()
{
    *m_gone = true;
}

QImage PhotoThumbnailLoader::thumbnail(const QString &path) const
{
    const QImage *image = m_cache.object(path);
    return image ? *image : QImage();
}

void PhotoThumbnailLoader::request(const QString &path)
{
    if (path.isEmpty() || m_pending.contains(path) || m_cache.contains(path) || m_failed.contains(path))
        return;
    m_pending.insert(path);
    ++m_decodes;
    QPointer<PhotoThumbnailLoader> self(this);
    const int maxPixelSize = m_maxPixelSize;
    decodePool()->start([self, gone = m_gone, path, maxPixelSize] {
        if (*gone)
            return;
        const auto image = ImageUtilities::thumbnail(QUrl::fromLocalFile(path), maxPixelSize);
        const QImage result = image.value_or(QImage());
        // Back on the loader's thread; dropped if the loader is gone by then.
        QMetaObject::invokeMethod(
            self.data(), [self, path, result] {
                if (self)
                    self->finished(path, result);
            },
            Qt::QueuedConnection);
    });
}

void PhotoThumbnailLoader::finished(const QString &path, const QImage &image)
{
    m_pending.remove(path);
    if (image.isNull()) {
        m_failed.insert(path, new bool(true));
        emit thumbnailFailed(path);
        return;
    }
    const int cost = int(std::max<qint64>(1, image.sizeInBytes() / 1024));
    m_cache.insert(path, new QImage(image), cost);
    emit thumbnailReady(path);
}
