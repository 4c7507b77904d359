#include "Ferrolink/Shell/SiteRowDelegate.h"

#include "OrvoUIKit/SymbolIcon.h"
#include "Ferrolink/Shell/SitesListModel.h"
#include "OrvoUIKit/KitPalette.h"
#include "OrvoUIKit/KitText.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

namespace {

QFont captionFont(const QStyleOptionViewItem &option)
{
    QFont font = option.font;
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * 0.85);
    else
        font.setPixelSize(qMax(8, qRound(font.pixelSize() * 0.85)));
    return font;
}

// The width the text gets in a row of the view.
int textWidth(const QStyleOptionViewItem &option)
{
    int rowWidth = option.rect.width();
    // The room a scroll bar would take is kept free, so that rows measured before one appears
    // still hold their text after: the view lays itself out again only when it is resized.
    if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget)) {
        rowWidth = view->contentsRect().width()
            - view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view);
    }
    if (rowWidth <= 0)
        rowWidth = 260;
    return qMax(40, rowWidth - 2 * SiteRowDelegate::margin - SiteRowDelegate::iconBox - SiteRowDelegate::spacing);
}

// The name wraps onto as many lines as it needs, inside a word that is wider than the row too;
// only the summary is held to one line.
qreal layOutName(QTextLayout &layout, int width, Qt::LayoutDirection direction)
{
    return KitText::layOutWrapped(layout, width, Qt::AlignLeft, direction);
}

// The height of a name laid out in lines of this width.
int wrappedHeight(const QFont &font, int width, const QString &name, Qt::LayoutDirection direction)
{
    QTextLayout layout(KitText::flowText(name), font);
    return qMax(QFontMetrics(font).lineSpacing(), int(std::ceil(layOutName(layout, width, direction))));
}

} // namespace

void SiteRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    background.icon = QIcon();
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

    const bool selected = option.state & QStyle::State_Selected;
    const QPalette::ColorGroup group = option.state & QStyle::State_Enabled
        ? (option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive)
        : QPalette::Disabled;
    const QColor text = option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    QColor quiet = text;
    quiet.setAlphaF(selected ? 0.8f : 0.6f);
    // The lock keeps the accent's hue at a strength that stands out from the row it is drawn on.
    const QColor accent = selected ? text
                                   : KitPalette::readableOn(option.palette.color(group, QPalette::Highlight),
                                                            option.palette.color(group, QPalette::Base),
                                                            KitPalette::minimumSymbolContrast);

    const QRect area = option.rect.adjusted(margin, 2, -margin, -2);
    const bool secure = index.data(SitesListModel::IsSecureRole).toBool();
    const QRect iconRect(area.left(), area.top() + (area.height() - iconBox) / 2, iconBox, iconBox);
    const QIcon icon = SymbolIcon::icon(secure ? QStringLiteral("lock.fill") : QStringLiteral("network"),
                                          secure ? accent : quiet);
    icon.paint(painter, iconRect.adjusted(1, 1, -1, -1));

    const int textLeft = iconRect.right() + 1 + spacing;
    const QRect textArea(textLeft, area.top(), area.right() - textLeft + 1, area.height());
    const QFont nameFont = option.font;
    const QFont summaryFont = captionFont(option);
    const QFontMetrics summaryMetrics(summaryFont);
    const QString name = index.data(Qt::DisplayRole).toString();
    // Laid out at the width the row was measured at, so that it takes the lines it was given.
    QTextLayout nameLayout(KitText::flowText(name), nameFont);
    const int nameHeight = qMax(QFontMetrics(nameFont).lineSpacing(),
                                int(std::ceil(layOutName(nameLayout, qMin(textArea.width(), textWidth(option)),
                                                         option.direction))));
    const int block = nameHeight + 2 + summaryMetrics.height();
    const int top = textArea.top() + (textArea.height() - block) / 2;

    painter->save();
    painter->setPen(text);
    nameLayout.draw(painter, QPointF(textArea.left(), top));
    painter->setFont(summaryFont);
    painter->setPen(quiet);
    const QString summary = index.data(SitesListModel::SummaryRole).toString();
    painter->drawText(QRect(textArea.left(), top + nameHeight + 2, textArea.width(), summaryMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, summaryMetrics.elidedText(summary, Qt::ElideRight, textArea.width()));
    painter->restore();
}

QSize SiteRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const int width = textWidth(option);
    if (m_measures.lineHeight == 0 || m_measures.font != option.font) {
        m_measures.font = option.font;
        m_measures.lineHeight = QFontMetrics(option.font).lineSpacing();
        m_measures.fixedHeight = 2 + QFontMetrics(captionFont(option)).height();
        m_measures.nameWidths.clear();
        m_measures.wrappedHeights.clear();
    }
    if (m_measures.width != width) {
        m_measures.width = width;
        m_measures.wrappedHeights.clear();
    }
    // Bounded: names come and go with imports and edits.
    if (m_measures.nameWidths.size() > 200000)
        m_measures.nameWidths.clear();
    if (m_measures.wrappedHeights.size() > 200000)
        m_measures.wrappedHeights.clear();
    const QString name = index.data(Qt::DisplayRole).toString();
    // One line when it fits, which most names do: only a longer one is laid out.
    auto known = m_measures.nameWidths.constFind(name);
    if (known == m_measures.nameWidths.constEnd()) {
        const bool breaks = name.contains(QLatin1Char('\n')) || name.contains(QLatin1Char('\r'));
        known = m_measures.nameWidths.insert(name, breaks ? -1 : QFontMetrics(option.font).horizontalAdvance(name));
    }
    int nameHeight = m_measures.lineHeight;
    if (*known < 0 || *known > width) {
        auto wrapped = m_measures.wrappedHeights.constFind(name);
        if (wrapped == m_measures.wrappedHeights.constEnd())
            wrapped = m_measures.wrappedHeights.insert(name, wrappedHeight(option.font, width, name, option.direction));
        nameHeight = *wrapped;
    }
    const int height = qMax(iconBox, nameHeight + m_measures.fixedHeight) + 2 * 2 + 8;
    return {margin * 2 + iconBox + spacing + width, height};
}
