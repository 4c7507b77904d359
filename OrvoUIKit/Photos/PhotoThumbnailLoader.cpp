#include "OrvoUIKit/Photos/PhotoThumbnailLoader.h"

#include "OrvoCore/ImageUtilities.h"

#include <QPointer>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <limits>

PhotoThumbnailLoader::PhotoThumbnailLoader(int maxPixelSize, qint64 cacheBytes, QObject *parent)
    : QObject(parent), m_maxPixelSize(std::max(1, maxPixelSize))
{
    // A few decoders are enough to keep up with scrolling without starving the machine.
    m_pool.setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 2, 1, 4));
    // Costs are in KiB, so that large budgets fit the cache's int.
    m_cache.setMaxCost(int(std::clamp<qint64>(cacheBytes / 1024, 1, std::numeric_limits<int>::max())));
    m_failed.setMaxCost(4096);
}

PhotoThumbnailLoader::~PhotoThumbnailLoader()
{
    m_pool.clear();
    m_pool.waitForDone();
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
    m_pool.start([self, path, maxPixelSize] {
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
