#pragma once

#include "OrvoUIKit/Photos/InspectorSheetBase.h"

#include <QList>

// Browses a list of items in the photo detail view. The caller owns the presented index (through
// the binding) and calls render() when it changes it; moves inside the view change it here.
template <typename Item>
class InspectorSheet : public InspectorSheetBase {
public:
    using InfoFor = std::function<std::optional<UnifiedPhotoInfo>(const Item &)>;
    using ThumbnailFor = std::function<QImage(const Item &)>;
    using Prefetch = std::function<void(const Item &)>;

    InspectorSheet(QList<Item> items, PresentedIndexBinding presentedIndex, InfoFor infoFor, ThumbnailFor thumbnailFor,
                   Prefetch prefetch = {}, QWidget *parent = nullptr)
        : InspectorSheetBase(std::move(presentedIndex), parent), m_items(std::move(items)),
          m_infoFor(std::move(infoFor)), m_thumbnailFor(std::move(thumbnailFor))
    {
        m_count = [this] { return qint64(m_items.size()); };
        m_infoAt = [this](qint64 i) { return m_infoFor(m_items.at(i)); };
        m_thumbnailAt = [this](qint64 i) { return m_thumbnailFor ? m_thumbnailFor(m_items.at(i)) : QImage(); };
        setPrefetch(std::move(prefetch));
        render();
    }

    const QList<Item> &items() const { return m_items; }

    void setPrefetch(Prefetch prefetch)
    {
        m_prefetch = std::move(prefetch);
        if (m_prefetch)
            m_prefetchAt = [this](qint64 i) { m_prefetch(m_items.at(i)); };
        else
            m_prefetchAt = nullptr;
    }

private:
    const QList<Item> m_items;
    const InfoFor m_infoFor;
    const ThumbnailFor m_thumbnailFor;
    Prefetch m_prefetch;
};
