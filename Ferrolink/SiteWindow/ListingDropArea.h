#pragma once

#include <QList>
#include <QUrl>
#include <QWidget>

class DropOverlay;

// The connected page of the pane: holds the listing and accepts dragged local files anywhere on
// it. Drags over the listing itself are watched too, so the overlay shows whichever of the two
// takes the drop. Every drop of URLs is accepted; what happens to them is the pane's business.
class ListingDropArea : public QWidget {
    Q_OBJECT
public:
    explicit ListingDropArea(QWidget *parent = nullptr);

    // Puts the listing in place, replacing (and deleting) the one before.
    void setListing(QWidget *listing);
    QWidget *listing() const { return m_listing; }
    DropOverlay *overlay() const { return m_overlay; }

signals:
    // A drag with URLs entered (true) or left or dropped (false).
    void targetedChanged(bool targeted);
    void dropped(const QList<QUrl> &urls);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void watch(QObject *object);

    QWidget *m_listing = nullptr;
    DropOverlay *m_overlay;
};
