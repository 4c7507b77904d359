#pragma once

#include <QFont>
#include <QHash>
#include <QStyledItemDelegate>

// Draws a site row: the protocol's symbol (the lock in the accent colour for SFTP, the network
// in grey otherwise) in an 18-point box, the display name, and under it the one-line summary in
// the caption font, cut to fit. A list of thousands of sites is measured row by row each time the
// view lays itself out (a selection scrolled to, an import, a new width): the one-line width of
// each name is remembered for the font, and the height of a longer one for the width.
class SiteRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    static constexpr int iconBox = 18;
    static constexpr int spacing = 10;
    static constexpr int margin = 8;

private:
    struct Measures {
        QFont font;
        int width = -1;
        int lineHeight = 0;
        int fixedHeight = 0; // everything of a row but its name
        QHash<QString, int> nameWidths;      // on one line, at this font; -1 with a line break
        QHash<QString, int> wrappedHeights;  // of names wider than a line, at this width
    };
    mutable Measures m_measures;
};
