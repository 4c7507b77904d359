/*
 * Holds one listing widget and reports URL drags over it by two routes: its own drag handlers, for
 * drags that reach this widget, and an event filter on the listing's widget tree, for drags the
 * listing handles itself. Both routes emit targetedChanged, but dropped comes only from this
 * widget's own drop handler.
 */
#include "Ferrolink/SiteWindow/ListingDropArea.h"

#include "Ferrolink/SiteWindow/DropOverlay.h"

#include <QChildEvent>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QVBoxLayout>

ListingDropArea::ListingDropArea(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("listingDropArea"));
    setAccessibleName(QStringLiteral("Remote Files"));
    setAcceptDrops(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_overlay = new DropOverlay(this);
    m_overlay->hide();
}

void ListingDropArea::setListing(QWidget *listing)
{
    if (m_listing == listing)
        return;
    // Deleting the old listing also takes it out of the layout and ends its event filter. A null
    // listing leaves the area empty.
    delete m_listing;
    m_listing = listing;
    if (!m_listing)
        return;
    layout()->addWidget(m_listing);
    m_listing->show();
    watch(m_listing);
    // The listing just added stacks above older siblings, so without this it would cover the
    // overlay made in the constructor.
    m_overlay->raise();
}

void ListingDropArea::watch(QObject *object)
{
    object->installEventFilter(this);
    for (QObject *child : object->children()) {
        if (child->isWidgetType())
            watch(child);
    }
}

void ListingDropArea::dragEnterEvent(QDragEnterEvent *event)
{
    if (!event->mimeData()->hasUrls())
        return;
    event->acceptProposedAction();
    emit targetedChanged(true);
}

void ListingDropArea::dragMoveEvent(QDragMoveEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void ListingDropArea::dragLeaveEvent(QDragLeaveEvent *)
{
    emit targetedChanged(false);
}

void ListingDropArea::dropEvent(QDropEvent *event)
{
    // No leave event follows a drop, so the targeted state has to end here.
    emit targetedChanged(false);
    if (!event->mimeData()->hasUrls())
        return;
    event->acceptProposedAction();
    emit dropped(event->mimeData()->urls());
}

void ListingDropArea::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The overlay is not in the layout, so nothing else here keeps it covering the area.
    m_overlay->setGeometry(rect());
}

bool ListingDropArea::eventFilter(QObject *watched, QEvent *event)
{
    // Only watches: a listing that takes drops itself still gets them.
    switch (event->type()) {
    case QEvent::DragEnter:
        if (static_cast<QDragEnterEvent *>(event)->mimeData()->hasUrls())
            emit targetedChanged(true);
        break;
    case QEvent::DragLeave:
    case QEvent::Drop:
        emit targetedChanged(false);
        break;
    case QEvent::ChildAdded:
        // Widgets the listing creates later are watched as well, with their own child widgets.
        if (QObject *child = static_cast<QChildEvent *>(event)->child(); child && child->isWidgetType())
            watch(child);
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}
