/*
 * Arranges items in rows and keeps child widgets just for the rows near the visible area.
 * relayout() turns the fields, item count and captions into cell size, row positions and content
 * height; updateVisibleCells() then compares these with the scroll position, drops cells that
 * left, builds those that came and queues thumbnail requests. reload() and resizing lay out before
 * they update, while scrolling and reloadItem() rely on the existing layout. Widgets and
 * remembered identities are both keyed by index, and the identities decide whether a rebuilt cell
 * asks for its thumbnail again.
 */
#include "OrvoUIKit/Photos/PhotoGridBase.h"

#include <QFontMetrics>
#include <QScrollBar>
#include <QStyle>
#include <QTextLayout>
#include <QTimer>
#include <QVariantAnimation>

#include <cmath>

namespace {
// Has to match the spacing PhotoGrid::makeCell() leaves above the caption, or the label no longer
// fits its row.
constexpr int captionGap = 6;
// Cells are built this far beyond the visible area, so that scrolling shows no empty slots.
constexpr int overscan = 200;
} // namespace

PhotoGridBase::PhotoGridBase(QWidget *parent) : QAbstractScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
}

PhotoGridBase::~PhotoGridBase() = default;

int PhotoGridBase::inset() const
{
    return includesScrollView ? style()->pixelMetric(QStyle::PM_LayoutLeftMargin) : 0;
}

// Reads m_layout.cellWidth, so the column layout must be up to date. Font, width and line breaking
// are the same as in PhotoGrid::makeCell(), which keeps the reserved height equal to the label's.
int PhotoGridBase::captionHeight(const std::optional<QString> &caption) const
{
    if (!caption)
        return 0;
    const QFont font = captionFont();
    return captionGap + captionTextHeight(captionLines(*caption, font, int(m_layout.cellWidth)), font);
}

int PhotoGridBase::captionTextHeight(const QStringList &lines, const QFont &font)
{
    // Measured as a label measures its text: with a fractional point size a line needs a
    // pixel more than the rounded line spacing.
    constexpr int room = 100000;
    return QFontMetrics(font).boundingRect(QRect(0, 0, room, room), Qt::AlignHCenter | Qt::AlignTop,
                                           lines.join(QLatin1Char('\n'))).height();
}

QStringList PhotoGridBase::captionLines(const QString &caption, const QFont &font, int width)
{
    // A very narrow viewport can leave a cell width of 0.
    width = std::max(1, width);
    QString text = caption;
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QFontMetrics metrics(font);
    QTextLayout layout(text, font);
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    if (!first.isValid()) {
        layout.endLayout();
        return {QString()};
    }
    // Setting the width is what breaks the line; its text length is meaningful only afterwards.
    first.setLineWidth(width);
    const int restStart = first.textStart() + first.textLength();
    layout.endLayout();
    QStringList lines{text.mid(first.textStart(), first.textLength()).trimmed()};
    const QString rest = text.mid(restStart).trimmed();
    // The second line holds what is left, cut with an ellipsis when that is more than a line.
    if (!rest.isEmpty())
        lines.append(metrics.elidedText(rest, Qt::ElideRight, width));
    return lines;
}

QFont PhotoGridBase::captionFont() const
{
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    return small;
}

void PhotoGridBase::reload()
{
    setVerticalScrollBarPolicy(includesScrollView ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    // The rows must be current before cells are placed. Rebuilding keeps the identities of items
    // still in view, so unchanged items do not request their thumbnails again.
    relayout();
    updateVisibleCells(true);
}

// The identity stays, so the new cell does not ask again for the thumbnail that just arrived. Row
// heights are not measured again: a changed caption needs reload().
void PhotoGridBase::reloadItem(qint64 index)
{
    if (QWidget *old = m_cells.take(index)) {
        old->hide();
        old->deleteLater();
    }
    updateVisibleCells(false);
}

void PhotoGridBase::relayout()
{
    const int i = inset();
    const double available = std::max(0, viewport()->width() - 2 * i);
    const qint64 count = itemCount();
    m_layout = maximumCellSize
        ? PhotoGridColumnLayout::columnLayout(available, *maximumCellSize, minimumCellSize, cellSpacing, count)
        : PhotoGridColumnLayout::adaptiveLayout(available, minimumCellSize, cellSpacing, fixedCellSize);
    // The ratio is width to height: a 120 wide cell at 1.5 is 80 high. Zero, negative and
    // non-finite ratios give a square.
    const double ratio = aspectRatio && *aspectRatio > 0 && std::isfinite(*aspectRatio) ? *aspectRatio : 1.0;
    m_cellHeight = int(std::lround(m_layout.cellWidth / ratio));

    // Captions of unseen items are measured too, because each row's top depends on the heights of
    // the rows above it.
    m_captionHeights.resize(count);
    for (qint64 index = 0; index < count; ++index)
        m_captionHeights[index] = captionHeight(captionAt(index));

    m_rows.clear();
    // At least one column, or the loop below would never advance.
    const qint64 columns = std::max<qint64>(1, m_layout.columnCount);
    int top = i;
    const int spacing = int(std::lround(cellSpacing));
    for (qint64 first = 0; first < count; first += columns) {
        int height = 0;
        for (qint64 index = first; index < std::min(count, first + columns); ++index)
            height = std::max(height, m_cellHeight + m_captionHeights[index]);
        // Spacing goes between rows only. With no inset, 100 high cells, a 26 high caption in the
        // first row and spacing 8, the second row starts at 134.
        if (!m_rows.isEmpty())
            top += spacing;
        m_rows.append({top, height});
        top += height;
    }
    m_contentHeight = count > 0 ? top + i : 2 * i;

    if (includesScrollView) {
        // A smaller range can clamp the value and so call scrollContentsBy() at once; the rows
        // have to be complete by now.
        verticalScrollBar()->setRange(0, std::max(0, m_contentHeight - viewport()->height()));
        verticalScrollBar()->setPageStep(viewport()->height());
        verticalScrollBar()->setSingleStep(std::max(20, m_cellHeight / 4));
    } else {
        verticalScrollBar()->setRange(0, 0);
        // Only a real change is passed on, since the resize it may cause leads back into
        // relayout().
        if (minimumHeight() != m_contentHeight) {
            setMinimumHeight(m_contentHeight);
            updateGeometry();
        }
    }
}

QRect PhotoGridBase::itemRect(qint64 index) const
{
    const qint64 columns = std::max<qint64>(1, m_layout.columnCount);
    const qint64 row = index / columns;
    if (index < 0 || row >= m_rows.size())
        return {};
    const qint64 column = index % columns;
    const double slotLeft = inset() + m_layout.leadingMargin + column * (m_layout.columnWidth + cellSpacing);
    // Centres a cell that is narrower than its column: a width of 100 in a column of 120 moves it
    // in by 10.
    const double left = slotLeft + (m_layout.columnWidth - m_layout.cellWidth) / 2;
    return QRect(int(std::lround(left)), m_rows[row].top, int(std::lround(m_layout.cellWidth)),
                 m_cellHeight + m_captionHeights.value(index));
}

QRect PhotoGridBase::visibleContentRect() const
{
    const int offset = includesScrollView ? verticalScrollBar()->value() : 0;
    QRect visible = viewport()->rect();
    if (!includesScrollView) {
        // The embedder scrolls us: only the part of the viewport that is on screen counts.
        visible = viewport()->visibleRegion().boundingRect();
    }
    // The overscan is vertical only, so the empty region of a hidden grid keeps its zero width and
    // stays empty; no cells are built for it.
    return visible.translated(0, offset).adjusted(0, -overscan, 0, overscan);
}

QList<qint64> PhotoGridBase::builtIndices() const
{
    QList<qint64> indices = m_cells.keys();
    std::sort(indices.begin(), indices.end());
    return indices;
}

void PhotoGridBase::updateVisibleCells(bool rebuildAll)
{
    const qint64 count = itemCount();
    const QRect visible = visibleContentRect();
    const qint64 columns = std::max<qint64>(1, m_layout.columnCount);
    qint64 firstRow = -1;
    qint64 lastRow = -2;
    if (!visible.isEmpty()) {
        for (qint64 row = 0; row < m_rows.size(); ++row) {
            const Row &r = m_rows[row];
            if (r.top + r.height < visible.top() || r.top > visible.bottom())
                continue;
            if (firstRow < 0)
                firstRow = row;
            lastRow = row;
        }
    }
    const qint64 first = firstRow < 0 ? 0 : firstRow * columns;
    // With 3 columns and 10 items, rows 2 to 3 give indices 6 to 9, cut from 11. Without a visible
    // row the range 0 to -1 is empty and all cells are dropped.
    const qint64 last = firstRow < 0 ? -1 : std::min(count - 1, (lastRow + 1) * columns - 1);

    // Drop what left the view, or everything when rebuilding.
    const QList<qint64> built = m_cells.keys();
    for (qint64 index : built) {
        if (rebuildAll || index < first || index > last) {
            QWidget *cell = m_cells.take(index);
            cell->hide();
            // A click handler of this very cell may still be on the stack.
            cell->deleteLater();
            // Forgetting the identity makes the item ask for its thumbnail again when it comes
            // back into view.
            if (index < first || index > last)
                m_identities.remove(index);
        }
    }
    const int offset = includesScrollView ? verticalScrollBar()->value() : 0;
    QList<qint64> requests;
    for (qint64 index = first; index <= last; ++index) {
        QWidget *cell = m_cells.value(index);
        if (!cell) {
            cell = makeCell(index);
            cell->setParent(viewport());
            m_cells.insert(index, cell);
            const QVariant identity = identityAt(index);
            const auto known = m_identities.constFind(index);
            if (known == m_identities.cend() || *known != identity)
                requests.append(index);
            m_identities.insert(index, identity);
        }
        const int bleed = cellStyle == PhotoGridCellStyle::Plain ? 0 : cardShadowBleed;
        // Cells already built are moved as well, which is how scrolling shifts them. The bottom
        // needs no bleed under a caption: the 6 on top and the caption gap of 6 make up the 12 by
        // which makeCell() enlarges the cell.
        cell->setGeometry(itemRect(index).translated(0, -offset).adjusted(-bleed, -bleed, bleed, 0));
        cell->show();
    }
    // Identities of items no longer in the list.
    for (auto it = m_identities.begin(); it != m_identities.end();) {
        if (it.key() >= count)
            it = m_identities.erase(it);
        else
            ++it;
    }
    if (!requests.isEmpty()) {
        // Requests run after this pass, never inside layout.
        QPointer<PhotoGridBase> self(this);
        QTimer::singleShot(0, this, [self, requests] {
            if (!self)
                return;
            for (qint64 index : requests) {
                // The list may have shrunk or the cell scrolled away since. An index skipped for
                // leaving the view lost its identity too, so it asks again later.
                if (index < self->itemCount() && self->m_cells.contains(index))
                    self->requestThumbnailAt(index);
            }
        });
    }
}

void PhotoGridBase::setScrollToTopTrigger(qint64 value)
{
    if (value == m_scrollToTopTrigger)
        return;
    // Stored even when there is nothing to scroll, so repeating the value later has no effect.
    m_scrollToTopTrigger = value;
    if (!includesScrollView || itemCount() == 0)
        return;
    QScrollBar *bar = verticalScrollBar();
    const int target = std::clamp(itemRect(0).top() - inset(), bar->minimum(), bar->maximum());
    // Two running animations would both write to the scroll bar.
    if (m_scrollAnimation)
        m_scrollAnimation->stop();
    auto *animation = new QVariantAnimation(this);
    animation->setStartValue(bar->value());
    animation->setEndValue(target);
    animation->setDuration(250);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation, &QVariantAnimation::valueChanged, bar, [bar](const QVariant &v) { bar->setValue(v.toInt()); });
    m_scrollAnimation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void PhotoGridBase::scheduleVisibilityCheck()
{
    if (m_checkScheduled)
        return;
    m_checkScheduled = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the update, so that a move during it can schedule another check.
        m_checkScheduled = false;
        updateVisibleCells(false);
    });
}

void PhotoGridBase::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    const int columnsBefore = int(m_layout.columnCount);
    const double widthBefore = m_layout.cellWidth;
    relayout();
    // Cell heights and caption breaks depend on the cell width, so cells are rebuilt when it
    // changes; a change of height alone keeps them.
    updateVisibleCells(columnsBefore != m_layout.columnCount || widthBefore != m_layout.cellWidth);
}

void PhotoGridBase::scrollContentsBy(int, int)
{
    // The deltas are not needed, as cells are placed from the scroll bar's value.
    updateVisibleCells(false);
}

void PhotoGridBase::moveEvent(QMoveEvent *event)
{
    QAbstractScrollArea::moveEvent(event);
    // When the embedder scrolls, the grid itself moves and another part of it becomes visible.
    if (!includesScrollView)
        scheduleVisibilityCheck();
}

void PhotoGridBase::showEvent(QShowEvent *event)
{
    QAbstractScrollArea::showEvent(event);
    // Fields may have been set since the last layout.
    relayout();
    scheduleVisibilityCheck();
}

QSize PhotoGridBase::sizeHint() const
{
    // Four columns and three gaps: the defaults give 110 * 4 + 8 * 3 = 464 plus the insets.
    const int width = int(std::max(minimumCellSize, 110.0) * 4 + cellSpacing * 3) + 2 * inset();
    return QSize(width, includesScrollView ? 480 : m_contentHeight);
}

QSize PhotoGridBase::minimumSizeHint() const
{
    return QSize(int(minimumCellSize) + 2 * inset(), includesScrollView ? 100 : m_contentHeight);
}
