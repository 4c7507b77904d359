/*
 * Paints a whole listing row in one cell: background, icon, name with permissions beneath, a
 * chevron for directories, then size and date. The columns are measured from the right edge
 * inwards and the name gets what is left. sizeHint() and paint() use the same fonts and line gap,
 * so a change to the text block in one must be made in the other. Icons go through a pixmap cache
 * shared by all rows.
 */
#include "Ferrolink/SiteWindow/RemoteListingDelegate.h"

#include "Ferrolink/SiteWindow/RemoteListingModel.h"
#include "Ferrolink/SiteWindow/RemoteListingPresentation.h"
#include "OrvoUIKit/SymbolIcon.h"

#include <QApplication>
#include <QPainter>
#include <QWidget>

namespace {

namespace P = RemoteListingPresentation;

constexpr int iconFrame = 18;
constexpr int iconSpacing = 8;

// The style hint lets Qt choose another fixed-width font where no family called "monospace" is
// found.
QFont monospaced(const QFont &base, qreal scale)
{
    QFont font = P::scaledFont(base, scale);
    font.setFamily(QStringLiteral("monospace"));
    font.setStyleHint(QFont::TypeWriter);
    return font;
}

// Multiplies the existing alpha instead of replacing it, so a colour that is already translucent
// becomes fainter still.
QColor faded(QColor color, qreal alpha)
{
    color.setAlphaF(float(color.alphaF() * alpha));
    return color;
}

} // namespace

RemoteListingDelegate::RemoteListingDelegate(QObject *parent) : QStyledItemDelegate(parent) {}

QPixmap RemoteListingDelegate::symbol(const QString &name, const QColor &color, int side,
                                      qreal ratio) const
{
    // Everything that changes the pixels is in the key, alpha included: black at 0.45 with side 10
    // and ratio 2 gives "chevron.right|#73000000|10|2". A new palette or screen scale therefore
    // gets its own entries and never a stale pixmap.
    const QString key = QStringLiteral("%1|%2|%3|%4").arg(name, color.name(QColor::HexArgb)).arg(side).arg(ratio);
    auto found = m_symbols.constFind(key);
    if (found != m_symbols.constEnd())
        return *found;
    // The side is in logical pixels; at ratio 2 a side of 16 asks for 32 device pixels.
    const QPixmap pixmap = SymbolIcon::icon(name, color).pixmap(QSize(side, side), ratio);
    m_symbols.insert(key, pixmap);
    return pixmap;
}

QSize RemoteListingDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    // Two lines for every row, so that all rows share one height.
    const QFontMetrics name(option.font);
    const QFontMetrics permissions(monospaced(option.font, 0.8));
    // The 1 is the gap between the lines that paint() also leaves. Line heights of 17 and 14 give
    // 32; the icon frame only decides with very small fonts.
    const int content = qMax(iconFrame, name.height() + 1 + permissions.height());
    return QSize(P::rowInsetHorizontal * 2 + 200 + m_sizeWidth + m_dateWidth,
                 content + 2 * P::rowInsetVertical + 4);
}

void RemoteListingDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                  const QModelIndex &index) const
{
    // The view uses one painter for many cells, so pen and font changes must be undone at the end.
    painter->save();
    const QPalette &palette = option.palette;
    const QColor text = palette.color(QPalette::Text);
    const QColor secondary = faded(text, 0.62);
    const QColor tertiary = faded(text, 0.45);
    const QColor accent = palette.color(QPalette::Highlight);
    const qreal ratio = option.widget ? option.widget->devicePixelRatioF() : qApp->devicePixelRatio();

    // Only one background is drawn: a flash wins over a fading row, and both win over the focus
    // outline. The strength is tested before the path, so rows skip the path lookup when nothing
    // is fading.
    if (index.data(RemoteListingModel::FlashingRole).toBool())
        painter->fillRect(option.rect, faded(accent, 0.28 * m_flashStrength));
    else if (m_fadingStrength > 0 && index.data(RemoteListingModel::PathRole).toString() == m_fadingPath)
        painter->fillRect(option.rect, faded(accent, 0.28 * m_fadingStrength));
    else if (option.state & QStyle::State_HasFocus && option.widget && option.widget->hasFocus()) {
        // Keyboard focus shows as a quiet outline; rows are never selected.
        painter->setPen(QPen(faded(accent, 0.7), 1));
        // drawRect with a one pixel pen reaches one pixel past the rectangle's size, so the right
        // and bottom are pulled in one more. A 100 by 30 row keeps 2 pixels free at either side
        // and 1 above and below.
        painter->drawRect(option.rect.adjusted(2, 1, -3, -2));
    }

    const QRect content = P::contentRect(option.rect);
    const auto kind = RemoteFile::Kind(index.data(RemoteListingModel::KindRole).toInt());
    const bool isDirectory = kind == RemoteFile::Kind::Directory;

    // QRect::right() is left + width - 1, hence the + 1. With content from 10, 400 wide, and
    // columns of 120 and 70, the date starts at 290 and the size at 220.
    const int dateLeft = content.right() + 1 - m_dateWidth;
    const int sizeLeft = dateLeft - m_sizeWidth;
    // Leaves 8 pixels before the size column, so the example above gives a width of 202. A row too
    // narrow for its columns gets a width of 0, not a negative one.
    const QRect nameColumn(content.left(), content.top(), qMax(0, sizeLeft - content.left() - 8),
                           content.height());

    // Icon.
    const int iconSide = 16;
    const QPixmap icon = symbol(index.data(RemoteListingModel::SymbolRole).toString(),
                                isDirectory ? accent : secondary, iconSide, ratio);
    // The icon sits 1 pixel inside its 18 pixel frame. QRect::center() rounds down for even
    // heights, which the + 1 makes up for: in a 32 pixel row at 0 the centre is 15 and the icon
    // starts at 8.
    painter->drawPixmap(QPoint(nameColumn.left() + (iconFrame - iconSide) / 2,
                               nameColumn.center().y() - iconSide / 2 + 1),
                        icon);

    // Name, with the permissions under it.
    const QFont nameFont = option.font;
    const QFont permissionsFont = monospaced(option.font, 0.8);
    const QFontMetrics nameMetrics(nameFont);
    const QFontMetrics permissionsMetrics(permissionsFont);
    const QString permissions = index.data(RemoteListingModel::PermissionsTextRole).toString();
    const int chevronSide = isDirectory ? 10 : 0;
    const int textLeft = nameColumn.left() + iconFrame + iconSpacing;
    // Directories give up 10 + 8 pixels to the chevron, so it stays inside the name column even
    // after an elided name.
    const int textWidth = qMax(0, nameColumn.right() - textLeft - (isDirectory ? chevronSide + iconSpacing : 0));
    // Without permissions the name alone is centred in the row.
    const int blockHeight = nameMetrics.height() + (permissions.isEmpty() ? 0 : 1 + permissionsMetrics.height());
    int y = nameColumn.top() + (nameColumn.height() - blockHeight) / 2;
    // Eliding in the middle keeps the start of the name and its extension readable.
    const QString name = nameMetrics.elidedText(index.data(Qt::DisplayRole).toString(),
                                                Qt::ElideMiddle, textWidth);
    painter->setFont(nameFont);
    painter->setPen(text);
    painter->drawText(QRect(textLeft, y, textWidth, nameMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, name);
    // Measured after eliding, because the chevron follows the text as drawn.
    const int nameWidth = nameMetrics.horizontalAdvance(name);
    if (!permissions.isEmpty()) {
        y += nameMetrics.height() + 1;
        painter->setFont(permissionsFont);
        painter->setPen(tertiary);
        painter->drawText(QRect(textLeft, y, textWidth, permissionsMetrics.height()),
                          Qt::AlignLeft | Qt::AlignVCenter, permissions);
    }
    if (isDirectory) {
        const QPixmap chevron = symbol(QStringLiteral("chevron.right"), tertiary, chevronSide, ratio);
        // The chevron follows the wider of the two lines, capped at the text width: with a name of
        // 60 and permissions of 80 it starts 88 pixels after textLeft.
        const int textRight = textLeft + qMax(nameWidth,
                                              permissions.isEmpty() ? 0 : permissionsMetrics.horizontalAdvance(permissions));
        painter->drawPixmap(QPoint(qMin(textRight, textLeft + textWidth) + iconSpacing,
                                   nameColumn.center().y() - chevronSide / 2 + 1),
                            chevron);
    }

    // Size and date, right-aligned under their headers.
    const QFont caption = P::captionFont(option.font);
    painter->setFont(caption);
    painter->setPen(secondary);
    const QFontMetrics captionMetrics(caption);
    painter->drawText(QRect(sizeLeft, content.top(), m_sizeWidth, content.height()),
                      Qt::AlignRight | Qt::AlignVCenter,
                      captionMetrics.elidedText(index.data(RemoteListingModel::SizeTextRole).toString(),
                                                Qt::ElideRight, m_sizeWidth));
    // Elided 6 pixels short of the column, so a long date keeps a gap to the size, whose column
    // ends where this one begins.
    painter->drawText(QRect(dateLeft, content.top(), m_dateWidth, content.height()),
                      Qt::AlignRight | Qt::AlignVCenter,
                      captionMetrics.elidedText(index.data(RemoteListingModel::ModifiedTextRole).toString(),
                                                Qt::ElideRight, m_dateWidth - 6));
    painter->restore();
}
