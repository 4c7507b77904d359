#pragma once

#include "OrvoUIKit/Photos/PhotoGridBase.h"
#include "OrvoUIKit/Photos/PhotoGridCell.h"
#include "OrvoUIKit/Photos/TapGesturesModifier.h"

#include <QImage>
#include <QLabel>
#include <QList>
#include <QVBoxLayout>

#include <functional>
#include <optional>

// A grid of thumbnail cells over the embedder's items. The grid owns no model: items, thumbnails,
// selection, captions and actions come from the fields, which the grid reads again on reload().
// Item must have a member `id` whose type QVariant can hold and compare (ints, strings, QUuid …).
// Thumbnails are asked for, one request per cell that comes into view; the embedder produces them
// (off the main thread, see PhotoThumbnailLoader) and calls reload() or reloadItem() when they
// are ready. A null QImage means "no thumbnail yet".
template <typename Item>
class PhotoGrid : public PhotoGridBase {
public:
    using ThumbnailFor = std::function<QImage(const Item &)>;
    using ItemAction = std::function<void(const Item &)>;
    using OverlayFor = std::function<QWidget *(const Item &)>;
    using DecorateCell = std::function<QWidget *(const Item &, QWidget *cell)>;

    PhotoGrid(QList<Item> items, ThumbnailFor thumbnailFor, ItemAction requestThumbnail, QWidget *parent = nullptr)
        : PhotoGridBase(parent), thumbnailFor(std::move(thumbnailFor)),
          requestThumbnail(std::move(requestThumbnail)), m_items(std::move(items))
    {
    }

    const QList<Item> &items() const { return m_items; }
    void setItems(QList<Item> items)
    {
        m_items = std::move(items);
        reload();
    }

    const ThumbnailFor thumbnailFor;
    const ItemAction requestThumbnail;
    std::function<bool(const Item &)> isSelected;
    ItemAction onTap;
    ItemAction onDoubleTap;
    std::function<std::optional<QString>(const Item &)> caption;
    // Absent: nothing over the cells.
    OverlayFor cellOverlay;
    // Last chance to wrap or replace a finished cell; a replacement loses the cell's clicks.
    DecorateCell decorateCell;

    // For tests: the wait for a second click on cells built from now on.
    int doubleClickInterval = -1;

protected:
    qint64 itemCount() const override { return m_items.size(); }

    QVariant identityAt(qint64 index) const override { return QVariant::fromValue(m_items.at(index).id); }

    void requestThumbnailAt(qint64 index) override
    {
        if (requestThumbnail)
            requestThumbnail(m_items.at(index));
    }

    std::optional<QString> captionAt(qint64 index) const override
    {
        return caption ? caption(m_items.at(index)) : std::nullopt;
    }

    QWidget *makeCell(qint64 index) override
    {
        const Item &item = m_items.at(index);
        auto *stack = new QWidget;
        auto *layout = new QVBoxLayout(stack);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        auto *cell = new PhotoGridCell(thumbnailFor ? thumbnailFor(item) : QImage(), cornerRadius, aspectRatio,
                                       cellContentMode, imagePadding, cellStyle, isSelected ? isSelected(item) : false,
                                       cellOverlay ? cellOverlay(item) : nullptr);
        // Card shadows reach past the cell: the stack grows into the spacing by the bleed.
        const int bleed = cellStyle == PhotoGridCellStyle::Plain ? 0 : cardShadowBleed;
        cell->setShadowBleed(bleed);
        // The row's own cell height: rounding the width again could make the cell a pixel
        // taller than its row and push the caption's last pixels out.
        cell->setFixedHeight(cellHeight() + 2 * bleed);
        layout->setSpacing(std::max(0, 6 - bleed));
        layout->addWidget(cell);
        if (const auto text = captionAt(index)) {
            const QFont small = captionFont();
            const QStringList lines = captionLines(*text, small, int(columnLayout().cellWidth));
            auto *label = new QLabel(lines.join(QLatin1Char('\n')));
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
            label->setFont(small);
            label->setFixedHeight(captionTextHeight(lines, small));
            label->setObjectName(QStringLiteral("caption"));
            layout->addWidget(label);
        }
        layout->addStretch(1);
        std::function<void()> tap;
        std::function<void()> doubleTap;
        if (onTap)
            tap = [this, item] { onTap(item); };
        if (onDoubleTap)
            doubleTap = [this, item] { onDoubleTap(item); };
        if (auto *modifier = TapGesturesModifier::apply(stack, tap, doubleTap); modifier && doubleClickInterval >= 0)
            modifier->setDoubleClickInterval(doubleClickInterval);
        if (decorateCell) {
            QWidget *decorated = decorateCell(item, stack);
            if (decorated != stack && stack->parent() == nullptr)
                delete stack;
            return decorated;
        }
        return stack;
    }

private:
    QList<Item> m_items;
};
