#pragma once

#include "OrvoUIKit/Photos/PhotoContentMode.h"
#include "OrvoUIKit/Photos/PhotoGridCellStyle.h"
#include "OrvoUIKit/Photos/PhotoGridColumnLayout.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QVariant>

#include <optional>

class QVariantAnimation;

// The item-independent half of PhotoGrid: layout, lazy cells and scrolling. Only the cells near
// the visible area exist as widgets; each one that comes into view, or that shows another item
// than before, asks for its thumbnail once.
class PhotoGridBase : public QAbstractScrollArea {
    Q_OBJECT

public:
    explicit PhotoGridBase(QWidget *parent = nullptr);
    ~PhotoGridBase() override;

    double minimumCellSize = 110;
    std::optional<double> maximumCellSize;
    bool fixedCellSize = false;
    double cellSpacing = 8;
    double cornerRadius = 8;
    std::optional<double> aspectRatio;
    PhotoContentMode cellContentMode = PhotoContentMode::Fill;
    double imagePadding = 2;
    PhotoGridCellStyle cellStyle = PhotoGridCellStyle::Plain;
    // Without its own scroll view the grid is as tall as its content and the embedder scrolls it.
    bool includesScrollView = true;

    // Margin around card-look cells that their shadows may use.
    static constexpr int cardShadowBleed = 6;

    // Reads every field afresh and rebuilds the visible cells.
    void reload();
    // Rebuilds the cell of one item if it is visible (for instance when its thumbnail arrived).
    void reloadItem(qint64 index);

    qint64 scrollToTopTrigger() const { return m_scrollToTopTrigger; }
    // Any new value scrolls to the first item; the same value does nothing.
    void setScrollToTopTrigger(qint64 value);

    // Layout, in content coordinates (for tests and embedders).
    PhotoGridColumnLayout columnLayout() const { return m_layout; }
    // Height of a cell without its caption, as the rows are laid out.
    int cellHeight() const { return m_cellHeight; }
    QRect itemRect(qint64 index) const;
    int contentHeight() const { return m_contentHeight; }
    // The widget shown for an item, when it is built (near the visible area).
    QWidget *cellWidget(qint64 index) const { return m_cells.value(index); }
    QList<qint64> builtIndices() const;

    // The caption line's font, smaller than the grid's own.
    QFont captionFont() const;
    // A caption wrapped at word boundaries into at most two lines of this width; a second line
    // that cannot hold the rest ends in "…".
    static QStringList captionLines(const QString &caption, const QFont &font, int width);
    // The height those lines take on screen.
    static int captionTextHeight(const QStringList &lines, const QFont &font);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    virtual qint64 itemCount() const = 0;
    // A finished cell for the item (decorated, click handling attached).
    virtual QWidget *makeCell(qint64 index) = 0;
    virtual QVariant identityAt(qint64 index) const = 0;
    virtual void requestThumbnailAt(qint64 index) = 0;
    virtual std::optional<QString> captionAt(qint64 index) const = 0;

    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void moveEvent(QMoveEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    struct Row {
        int top = 0;
        int height = 0;
    };
    void relayout();
    void updateVisibleCells(bool rebuildAll);
    void scheduleVisibilityCheck();
    QRect visibleContentRect() const;
    int inset() const;
    int captionHeight(const std::optional<QString> &caption) const;

    PhotoGridColumnLayout m_layout;
    QList<Row> m_rows;
    QList<int> m_captionHeights;
    int m_cellHeight = 0;
    int m_contentHeight = 0;
    QHash<qint64, QWidget *> m_cells;
    QHash<qint64, QVariant> m_identities;
    qint64 m_scrollToTopTrigger = 0;
    bool m_checkScheduled = false;
    QPointer<QVariantAnimation> m_scrollAnimation;
};
