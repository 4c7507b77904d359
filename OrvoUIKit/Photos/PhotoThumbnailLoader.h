#pragma once

#include <QCache>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>

#include <atomic>
#include <memory>

// Produces grid and inspector thumbnails for an embedder: decodes image files at reduced size on
// worker threads and keeps the results in a cache bounded by bytes. Wire requestThumbnail to
// request(), thumbnailFor to thumbnail(), and thumbnailReady to the grid's reloadItem().
// A file that is already cached, being decoded or known to be unreadable is not decoded again.
// Decodes take their memory from the budget all thumbnail decodes of the process share
// (ImageDecodeBudget), waiting their turn; a file whose decode would cost more than a thumbnail
// ever should is not decoded at all and counts as unreadable.
// The decodes of all loaders run on one pool of the process, each in a worker process
// (ImageDecodeWorkers) that is killed when it runs over its allowance. A loader going away (its
// view closed) does not wait for its running decodes: their results are dropped, and its queued
// ones are skipped. When the application ends the workers are killed, so quitting never waits
// for a decode.
class PhotoThumbnailLoader : public QObject {
    Q_OBJECT

public:
    explicit PhotoThumbnailLoader(int maxPixelSize = 512, qint64 cacheBytes = 96LL * 1024 * 1024,
                                  QObject *parent = nullptr);
    // Skips the queued decodes and drops the results of the running ones, without waiting.
    ~PhotoThumbnailLoader() override;

    // The cached thumbnail, or a null image.
    QImage thumbnail(const QString &path) const;
    void request(const QString &path);
    bool isPending(const QString &path) const { return m_pending.contains(path); }
    int decodeCount() const { return m_decodes; }

signals:
    void thumbnailReady(const QString &path);
    void thumbnailFailed(const QString &path);

private:
    void finished(const QString &path, const QImage &image);

    const int m_maxPixelSize;
    // Set when the loader goes; the decodes it queued read it.
    const std::shared_ptr<std::atomic<bool>> m_gone = std::make_shared<std::atomic<bool>>(false);
    QCache<QString, QImage> m_cache;
    QCache<QString, bool> m_failed;
    QSet<QString> m_pending;
    int m_decodes = 0;
};
