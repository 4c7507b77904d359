/*
 * Keeps at most one detail view in step with an index that the caller owns. render() reads the
 * index, the count and the photo's info through functions the subclass must set first, then
 * creates, updates or removes the view. Previous and next write the new index through the binding
 * and call render() again.
 */
#include "OrvoUIKit/Photos/InspectorSheetBase.h"

#include "OrvoUIKit/Photos/PhotoDetailPreview.h"
#include "OrvoUIKit/Photos/PhotoDetailView.h"

#include <QTimer>
#include <QVBoxLayout>

InspectorSheetBase::InspectorSheetBase(PresentedIndexBinding presentedIndex, QWidget *parent)
    : QWidget(parent), m_presentedIndex(std::move(presentedIndex))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void InspectorSheetBase::clear()
{
    if (m_detail) {
        // Deletion waits for the event loop, because a callback from this very view may have led
        // here; hiding removes it from sight meanwhile.
        m_detail->hide();
        m_detail->deleteLater();
    }
    m_detail = nullptr;
    // Forgetting the index lets the same photo load ahead again when it is next shown.
    m_prefetchedFor.reset();
}

void InspectorSheetBase::render()
{
    const std::optional<qint64> presented = m_presentedIndex.get ? m_presentedIndex.get() : std::nullopt;
    const qint64 count = m_count ? m_count() : 0;
    if (!presented || *presented < 0 || *presented >= count) {
        clear();
        return;
    }
    const qint64 i = *presented;
    std::optional<UnifiedPhotoInfo> info = m_infoAt(i);
    if (!info) {
        clear();
        return;
    }
    QPointer<InspectorSheetBase> self(this);
    // Steps from the index rendered here, so with i = 4 this sets 3 and onNext sets 5; each render
    // passes new callbacks.
    auto onPrevious = [self, i] {
        if (!self)
            return;
        if (self->m_presentedIndex.set)
            self->m_presentedIndex.set(i - 1);
        self->render();
    };
    auto onNext = [self, i] {
        if (!self)
            return;
        if (self->m_presentedIndex.set)
            self->m_presentedIndex.set(i + 1);
        self->render();
    };
    auto *preview = new PhotoDetailPreview(m_thumbnailAt(i));
    if (m_detail) {
        // With a count of 3, index 0 has only a next neighbour and index 2 only a previous one.
        m_detail->present(std::move(*info), i, count, i + 1, i > 0, i + 1 < count, onPrevious, onNext, preview);
    } else {
        m_detail = new PhotoDetailView(std::move(*info), i, count, i + 1, i > 0, i + 1 < count, true, onPrevious,
                                       onNext, preview, this);
        connect(m_detail, &PhotoDetailView::dismissRequested, this, &InspectorSheetBase::dismissRequested);
        layout()->addWidget(m_detail);
        if (isVisible())
            m_detail->show();
        m_detail->setFocus();
    }
    // Rendering the same index again does not repeat the load-ahead.
    if (m_prefetchedFor != i) {
        m_prefetchedFor = i;
        // Load-ahead for this index, after the view is on screen; skipped if the index moved on.
        QPointer<PhotoDetailView> detail(m_detail);
        QTimer::singleShot(0, this, [self, detail, i] {
            if (!self || !detail || self->m_detail != detail || detail->currentIndex() != i)
                return;
            self->prefetchNeighbours(i);
        });
    }
}

// Asks for the shown photo first, then its neighbours: index 0 of 3 loads 0 and 1.
void InspectorSheetBase::prefetchNeighbours(qint64 i)
{
    if (!m_prefetchAt)
        return;
    const qint64 count = m_count();
    m_prefetchAt(i);
    if (i - 1 >= 0 && i - 1 < count)
        m_prefetchAt(i - 1);
    if (i + 1 < count)
        m_prefetchAt(i + 1);
}
