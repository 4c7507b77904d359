#pragma once

#include "OrvoCore/UnifiedPhotoInfo.h"
#include "OrvoUIKit/Photos/PresentedIndexBinding.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class PhotoDetailView;

// The item-independent half of InspectorSheet: turns the presented index into a detail view,
// moves the index on previous/next and asks the caller to load ahead around the shown photo.
class InspectorSheetBase : public QWidget {
    Q_OBJECT

public:
    // Reads the index and the caller's functions afresh and shows the result.
    void render();
    // The detail view now shown, or none.
    PhotoDetailView *detailView() const { return m_detail; }

signals:
    void dismissRequested();

protected:
    InspectorSheetBase(PresentedIndexBinding presentedIndex, QWidget *parent);

    std::function<qint64()> m_count;
    std::function<std::optional<UnifiedPhotoInfo>(qint64)> m_infoAt;
    std::function<QImage(qint64)> m_thumbnailAt;
    std::function<void(qint64)> m_prefetchAt; // empty when the caller gave none

private:
    void prefetchNeighbours(qint64 index);
    void clear();

    PresentedIndexBinding m_presentedIndex;
    QPointer<PhotoDetailView> m_detail;
    std::optional<qint64> m_prefetchedFor;
};
