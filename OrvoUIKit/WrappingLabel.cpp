/*
 * Shows plain text wrapped to the label's width and, when made selectable, lets the user select
 * and copy it. The size hints and heightForWidth() get their heights from textHeight(), while
 * painting and hit testing use the lines from layoutAt(). Both keep results in m_cache, which
 * validate() empties when the text, font or alignment has changed. The selection is a pair of
 * character positions that selectedRange() puts in order. They index text() and the laid-out
 * string alike, so KitText::flowText() must not shift characters.
 */
#include "OrvoUIKit/WrappingLabel.h"

#include "OrvoUIKit/KitText.h"

#include <QAction>
#include <QGuiApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace {

// A word wider than this many average characters may be broken anywhere.
constexpr int kShortestLine = 12;
// The width a label asks for when it may have all it wants: a comfortable line to read.
constexpr int kComfortableLine = 80;

bool isSpace(QChar c)
{
    return c.isSpace() || c == QChar::LineSeparator;
}

} // namespace

WrappingLabel::WrappingLabel(QWidget *parent) : WrappingLabel(QString(), parent) {}

WrappingLabel::WrappingLabel(const QString &text, QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setText(text);
    QSizePolicy policy = sizePolicy();
    // Layouts ask heightForWidth() only of a widget whose policy says its height depends on its
    // width.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

WrappingLabel::~WrappingLabel() = default;

void WrappingLabel::setSelectable(bool selectable)
{
    if (m_selectable == selectable)
        return;
    m_selectable = selectable;
    m_anchor = m_cursor = -1;
    // The keys for Copy and Select All arrive only with the focus, so a selectable label takes it
    // on a click.
    setFocusPolicy(selectable ? Qt::ClickFocus : Qt::NoFocus);
    if (selectable)
        setCursor(Qt::IBeamCursor);
    else
        unsetCursor();
    update();
}

// Gives start and length, whichever way the user dragged: anchor 9 and cursor 4 give {4, 5}. If
// the text has since shrunk to 6 characters, the end is cut to 6 and the result is {4, 2}. A
// position of -1 means nothing is selected.
std::pair<int, int> WrappingLabel::selectedRange() const
{
    if (!m_selectable || m_anchor < 0 || m_cursor < 0)
        return {0, 0};
    // The text may have been set anew since the selection was made.
    const int size = int(text().size());
    const int start = std::min({m_anchor, m_cursor, size});
    const int end = std::min(std::max(m_anchor, m_cursor), size);
    return {start, end - start};
}

QString WrappingLabel::selection() const
{
    const auto [start, length] = selectedRange();
    return text().mid(start, length);
}

void WrappingLabel::selectAll()
{
    if (!m_selectable)
        return;
    m_anchor = 0;
    m_cursor = int(text().size());
    update();
}

// QLabel::setText() is not virtual, so a new text is found by comparing at each lookup. The layout
// direction is not compared; changeEvent() empties the cache for that.
void WrappingLabel::validate() const
{
    const int alignment = int(this->alignment());
    if (m_cache.text == text() && m_cache.font == font() && m_cache.alignment == alignment)
        return;
    m_cache.text = text();
    m_cache.font = font();
    m_cache.alignment = alignment;
    forgetLayout();
}

void WrappingLabel::forgetLayout() const
{
    m_cache.layout.reset();
    m_cache.width = -1;
    m_cache.heights.clear();
}

// The returned reference holds only until the cache is emptied or another width is laid out.
// Widths below 1 count as 1, so the -1 left by forgetLayout() never matches.
const QTextLayout &WrappingLabel::layoutAt(int width) const
{
    validate();
    width = std::max(1, width);
    if (m_cache.layout && m_cache.width == width)
        return *m_cache.layout;
    auto layout = std::make_unique<QTextLayout>(KitText::flowText(m_cache.text), m_cache.font, this);
    layout->setCacheEnabled(true);
    const qreal height = KitText::layOutWrapped(*layout, width, alignment(), layoutDirection());
    m_cache.layout = std::move(layout);
    m_cache.width = width;
    // Rounded up, so 33.2 becomes 34 and the last line is not cut.
    m_cache.heights.insert(width, int(std::ceil(height)));
    return *m_cache.layout;
}

int WrappingLabel::textHeight(int width) const
{
    validate();
    width = std::max(1, width);
    const auto known = m_cache.heights.constFind(width);
    if (known != m_cache.heights.cend())
        return *known;
    // Resizing can ask for many widths, so the map is emptied once it holds more than 64. The kept
    // layout must stay untouched here: paintEvent() and positionAt() hold a reference to it while
    // origin() calls this method.
    if (m_cache.heights.size() > 64)
        m_cache.heights.clear();
    // Laid out once for the height alone; the layout kept is the one painted.
    QTextLayout layout(KitText::flowText(m_cache.text), m_cache.font, this);
    const int height = int(std::ceil(KitText::layOutWrapped(layout, width, alignment(), layoutDirection())));
    m_cache.heights.insert(width, height);
    return height;
}

int WrappingLabel::heightForWidth(int width) const
{
    const QMargins margins = contentsMargins();
    const int textWidth = width - margins.left() - margins.right();
    return textHeight(textWidth) + margins.top() + margins.bottom();
}

QSize WrappingLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    int natural = 0;
    for (const QString &paragraph : text().split(u'\n'))
        natural = std::max(natural, metrics.horizontalAdvance(paragraph) + 1);
    // With an average character of 7 pixels the cap is 560: a natural width of 900 wraps at 560,
    // one of 300 stays 300.
    int width = std::min(natural, metrics.averageCharWidth() * kComfortableLine);
    width = std::min(width, maximumWidth() - margins.left() - margins.right());
    width = std::max(width, 1);
    return {width + margins.left() + margins.right(), textHeight(width) + margins.top() + margins.bottom()};
}

QSize WrappingLabel::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    // Its longest word, as a wrapping QLabel asks, but no more than a short line: a longer word
    // breaks where the line ends.
    int longestWord = 0;
    int natural = 0;
    for (const QString &paragraph : text().split(u'\n')) {
        natural = std::max(natural, metrics.horizontalAdvance(paragraph) + 1);
        for (const QString &word : paragraph.split(u' ', Qt::SkipEmptyParts))
            longestWord = std::max(longestWord, metrics.horizontalAdvance(word) + 1);
    }
    // With an average character of 7 pixels the cap is 84, so a word of 140 asks for 84. Text
    // without words asks for the margins alone.
    const int width = std::min({natural, longestWord, metrics.averageCharWidth() * kShortestLine});
    // As tall as its lines at their natural length; layouts ask the height for the width they give.
    return {width + margins.left() + margins.right(),
            textHeight(std::max(natural, 1)) + margins.top() + margins.bottom()};
}

// Painting and hit testing share this point, so clicks land on the characters drawn. In an area 50
// high, centred text of 30 starts 10 down; text of 70 would start 10 above the area, so it is held
// at the top and its first lines stay visible.
QPointF WrappingLabel::origin() const
{
    const QRect area = contentsRect();
    const int height = textHeight(area.width());
    qreal top = area.top();
    if (alignment() & Qt::AlignVCenter)
        top += (area.height() - height) / 2.0;
    else if (alignment() & Qt::AlignBottom)
        top += area.height() - height;
    return {qreal(area.left()), std::max(qreal(area.top()), top)};
}

void WrappingLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // QLabel's own painting is not called, so the frame has to be drawn here too.
    drawFrame(&painter);
    const QTextLayout &layout = layoutAt(contentsRect().width());
    painter.setPen(palette().color(foregroundRole()));
    QList<QTextLayout::FormatRange> selections;
    if (const auto [start, length] = selectedRange(); length > 0) {
        QTextLayout::FormatRange range;
        range.start = start;
        range.length = length;
        range.format.setBackground(palette().brush(QPalette::Highlight));
        range.format.setForeground(palette().brush(QPalette::HighlightedText));
        selections << range;
    }
    layout.draw(&painter, origin(), selections);
}

int WrappingLabel::positionAt(const QPoint &point) const
{
    const QTextLayout &layout = layoutAt(contentsRect().width());
    const QPointF at = QPointF(point) - origin();
    if (layout.lineCount() == 0)
        return 0;
    if (at.y() < 0)
        return 0;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        if (at.y() < line.y() + line.height())
            return line.xToCursor(at.x());
    }
    return int(text().size());
}

void WrappingLabel::copySelection(bool toSelectionClipboard) const
{
    const QString selected = selection();
    // Without this, a plain click, which selects nothing, would replace what the clipboard holds.
    if (selected.isEmpty())
        return;
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!toSelectionClipboard)
        clipboard->setText(selected);
    else if (clipboard->supportsSelection())
        clipboard->setText(selected, QClipboard::Selection);
}

bool WrappingLabel::event(QEvent *event)
{
    // Copy and Select All belong to the label while it has the focus, not to a window's shortcut.
    if (event->type() == QEvent::ShortcutOverride && m_selectable) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::SelectAll)) {
            // Once accepted, the key comes back as an ordinary key press, which keyPressEvent()
            // handles.
            event->accept();
            return true;
        }
    }
    return QLabel::event(event);
}

void WrappingLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ContentsRectChange
        || event->type() == QEvent::LayoutDirectionChange) {
        forgetLayout();
        // The size hints depend on these too, so the parent layout has to ask for them again.
        updateGeometry();
    }
}

void WrappingLabel::mousePressEvent(QMouseEvent *event)
{
    // An ignored press goes on to the parent, so a row around the label can still be clicked. A
    // right press leaves the selection as it is, ready for the context menu's Copy.
    if (!m_selectable || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    m_anchor = m_cursor = positionAt(event->position().toPoint());
    update();
    event->accept();
}

void WrappingLabel::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_selectable || !(event->buttons() & Qt::LeftButton) || m_anchor < 0) {
        event->ignore();
        return;
    }
    m_cursor = positionAt(event->position().toPoint());
    update();
    event->accept();
}

void WrappingLabel::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_selectable || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    copySelection(true);
    event->accept();
}

void WrappingLabel::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (!m_selectable || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // The run of text between spaces: a whole fingerprint, path or address, as it is copied.
    const QString flow = KitText::flowText(text());
    // The clamp keeps the indexing below within the string. In "id ab:cd ok" a double click at 5
    // moves start back to 3 and end on to 8, selecting "ab:cd".
    int start = std::clamp(positionAt(event->position().toPoint()), 0, int(flow.size()));
    int end = start;
    while (start > 0 && !isSpace(flow.at(start - 1)))
        --start;
    while (end < flow.size() && !isSpace(flow.at(end)))
        ++end;
    m_anchor = start;
    m_cursor = end;
    update();
    copySelection(true);
    event->accept();
}

void WrappingLabel::keyPressEvent(QKeyEvent *event)
{
    if (m_selectable && event->matches(QKeySequence::Copy)) {
        copySelection(false);
        event->accept();
        return;
    }
    if (m_selectable && event->matches(QKeySequence::SelectAll)) {
        selectAll();
        event->accept();
        return;
    }
    QLabel::keyPressEvent(event);
}

void WrappingLabel::contextMenuEvent(QContextMenuEvent *event)
{
    if (!m_selectable) {
        event->ignore();
        return;
    }
    // exec() returns only when the menu has closed, so a local menu lives long enough for its
    // actions.
    QMenu menu(this);
    QAction *copy = menu.addAction(tr("&Copy"));
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(!selection().isEmpty());
    connect(copy, &QAction::triggered, this, [this] { copySelection(false); });
    QAction *all = menu.addAction(tr("Select All"));
    all->setShortcut(QKeySequence::SelectAll);
    all->setEnabled(!text().isEmpty());
    connect(all, &QAction::triggered, this, &WrappingLabel::selectAll);
    menu.exec(event->globalPos());
    event->accept();
}
