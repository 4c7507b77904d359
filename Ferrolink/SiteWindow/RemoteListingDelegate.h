#pragma once

#include <QHash>
#include <QPixmap>
#include <QStyledItemDelegate>

// Paints one row of the remote listing: icon, name with the permissions under it, a chevron for
// folders, then the size and date columns lined up with the header, and the click highlight.
// All rows have one height, so the view can lay out any number of them at once.
class RemoteListingDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit RemoteListingDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The size and date columns' widths, as the header shows them.
    void setColumnWidths(int size, int date)
    {
        m_sizeWidth = size;
        m_dateWidth = date;
    }

    // Strength of the highlight of the flashing row, 0 to 1, while it fades in.
    void setFlashStrength(qreal strength) { m_flashStrength = strength; }
    // A row whose highlight is fading out after its flash ended.
    void setFading(const QString &path, qreal strength)
    {
        m_fadingPath = path;
        m_fadingStrength = strength;
    }

private:
    QPixmap symbol(const QString &name, const QColor &color, int side, qreal ratio) const;

    int m_sizeWidth = 90;
    int m_dateWidth = 150;
    qreal m_flashStrength = 1.0;
    QString m_fadingPath;
    qreal m_fadingStrength = 0.0;
    mutable QHash<QString, QPixmap> m_symbols;
};
