/*
 * Works out where the photo, card, selection ring and overlay go inside the widget, and paints
 * from those same rectangles. The geometry starts at contentRect(), which takes off the shadow
 * bleed and applies the aspect ratio; the photo, card and ring rectangles are derived from it.
 * Setters store a value, then refresh what depends on it: layout height, overlay or scaled pixmap.
 * Painting splits into plain tile and framed card, and both draw the photo through drawPhoto(),
 * which keeps one scaled copy.
 */
#include "OrvoUIKit/Photos/PhotoGridCell.h"

#include "OrvoUIKit/Photos/PhotoFrameStyle.h"
#include "OrvoUIKit/SymbolIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>

#include <cmath>

using namespace PhotoPainting;

namespace {
constexpr double symbolSize = 22;
}

PhotoGridCell::PhotoGridCell(QImage thumbnail, double cornerRadius, std::optional<double> aspectRatio,
                             PhotoContentMode contentMode, double imagePadding, PhotoGridCellStyle style,
                             bool selected, QWidget *overlay, QWidget *parent)
    : QWidget(parent), m_thumbnail(std::move(thumbnail)), m_cornerRadius(cornerRadius), m_aspectRatio(aspectRatio),
      m_contentMode(contentMode), m_imagePadding(imagePadding), m_style(style), m_selected(selected),
      m_overlay(overlay)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    if (m_overlay) {
        // setParent() gives the cell ownership but also hides the widget, hence the show() after
        // it.
        m_overlay->setParent(this);
        m_overlay->show();
    }
}

void PhotoGridCell::setCornerRadius(double radius) { m_cornerRadius = radius; placeOverlay(); update(); }
void PhotoGridCell::setAspectRatio(std::optional<double> ratio) { m_aspectRatio = ratio; updateGeometry(); placeOverlay(); update(); }
// An invalid m_scaledFor equals no size that drawPhoto() accepts, so the next paint scales the
// thumbnail afresh.
void PhotoGridCell::setContentMode(PhotoContentMode mode) { m_contentMode = mode; m_scaledFor = {}; update(); }
void PhotoGridCell::setImagePadding(double padding) { m_imagePadding = padding; m_scaledFor = {}; update(); }
void PhotoGridCell::setStyle(PhotoGridCellStyle style) { m_style = style; m_scaledFor = {}; placeOverlay(); update(); }
void PhotoGridCell::setSelected(bool selected) { m_selected = selected; update(); }
void PhotoGridCell::setShadowBleed(double bleed) { m_bleed = std::max(bleed, 0.0); updateGeometry(); placeOverlay(); update(); }

double PhotoGridCell::ratio() const
{
    // An absent, zero, negative, infinite or NaN ratio counts as square, so heightForWidth() can
    // divide by the result.
    return m_aspectRatio && *m_aspectRatio > 0 && std::isfinite(*m_aspectRatio) ? *m_aspectRatio : 1.0;
}

int PhotoGridCell::heightForWidth(int width) const
{
    // The bleed is taken off before the ratio applies and put back afterwards, so the ratio shapes
    // the look and not the widget: width 110, bleed 5 and ratio 2 give 100 / 2 + 10 = 60.
    return int(std::lround((width - 2 * m_bleed) / ratio() + 2 * m_bleed));
}

QSize PhotoGridCell::sizeHint() const
{
    return QSize(110, heightForWidth(110));
}

QRectF PhotoGridCell::contentRect() const
{
    return fitted(QSizeF(ratio(), 1.0), QRectF(rect()).adjusted(m_bleed, m_bleed, -m_bleed, -m_bleed));
}

double PhotoGridCell::cardMargin() const
{
    return std::max(m_imagePadding, 4.0);
}

QRectF PhotoGridCell::photoRect() const
{
    const QRectF content = contentRect();
    if (m_thumbnail.isNull())
        return {};
    const QSizeF image = m_thumbnail.deviceIndependentSize();
    if (m_style == PhotoGridCellStyle::Plain) {
        // The covering rectangle may reach beyond the content; paintPlain() clips it. The image
        // padding plays no part here.
        if (m_contentMode == PhotoContentMode::Fill)
            return filled(image, content);
        const double p = m_imagePadding;
        return fitted(image, content.adjusted(p, p, -p, -p));
    }
    const double m = cardMargin();
    // A polaroid's bottom margin is m + e = 3.5 m. cardRect() repeats this sum, and the two must
    // stay equal for the card to fit round the photo.
    const double e = m_style == PhotoGridCellStyle::Polaroid ? 2.5 * m : 0.0;
    // The photo with its margins is centred in the cell.
    const QRectF available = content.adjusted(m, m, -m, -(m + e));
    QRectF photo = fitted(image, available);
    // The block to centre is the photo plus its margins. With m = 4, e = 10 and content 110 high,
    // a photo 51 high makes a block of 69, so the card's top lies at 20.5 and the photo's at 24.5.
    photo.moveTop(content.top() + (content.height() - (photo.height() + 2 * m + e)) / 2 + m);
    return photo;
}

QRectF PhotoGridCell::cardRect() const
{
    if (m_style == PhotoGridCellStyle::Plain)
        return {};
    const double m = cardMargin();
    const double e = m_style == PhotoGridCellStyle::Polaroid ? 2.5 * m : 0.0;
    // photoRect() is empty without a thumbnail, so the placeholder's card takes the whole content
    // rectangle.
    if (m_thumbnail.isNull())
        return contentRect();
    return photoRect().adjusted(-m, -m, m, m + e);
}

QRectF PhotoGridCell::ringRect() const
{
    if (m_style != PhotoGridCellStyle::Plain)
        return cardRect();
    // With a thumbnail, paintPlain() strokes the ring by the same rule: round the photo for Fit,
    // round the tile for Fill. Change it together with this and ringCornerRadius().
    if (!m_thumbnail.isNull() && m_contentMode == PhotoContentMode::Fit)
        return photoRect();
    return contentRect();
}

double PhotoGridCell::ringCornerRadius() const
{
    switch (m_style) {
    case PhotoGridCellStyle::Plain:
        return !m_thumbnail.isNull() && m_contentMode == PhotoContentMode::Fit ? 4.0 : m_cornerRadius;
    case PhotoGridCellStyle::Matted:
        return m_cornerRadius;
    case PhotoGridCellStyle::Polaroid:
        return 0.0;
    }
    return 0.0;
}

void PhotoGridCell::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeOverlay();
}

void PhotoGridCell::placeOverlay()
{
    if (!m_overlay)
        return;
    const QRect area = contentRect().toAlignedRect();
    m_overlay->setGeometry(area);
    if (m_style == PhotoGridCellStyle::Plain && m_cornerRadius > 0) {
        // The plain tile clips everything to its rounded shape, the overlay included.
        QPainterPath path;
        // A mask is in the overlay's own coordinates, so the path starts at 0, 0 and not at the
        // area's corner.
        path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(area.size())), m_cornerRadius, m_cornerRadius);
        m_overlay->setMask(QRegion(path.toFillPolygon().toPolygon()));
    } else {
        m_overlay->clearMask();
    }
}

void PhotoGridCell::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (m_style == PhotoGridCellStyle::Plain)
        paintPlain(painter);
    else
        paintCard(painter);
}

void PhotoGridCell::drawPhoto(QPainter &painter, const QRectF &target)
{
    const qreal dpr = devicePixelRatioF();
    // Scaling to device pixels keeps the photo sharp on dense screens: a 100 by 100 target at
    // ratio 2 needs 200 by 200. The size is also the cache key, so a resize rescales once and
    // later paints reuse the pixmap.
    const QSize pixels = (target.size() * dpr).toSize();
    if (pixels.isEmpty())
        return;
    if (m_scaledFor != pixels || m_scaled.isNull()) {
        m_scaled = QPixmap::fromImage(
            m_thumbnail.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        m_scaled.setDevicePixelRatio(dpr);
        m_scaledFor = pixels;
    }
    painter.drawPixmap(target, m_scaled, QRectF(QPointF(0, 0), QSizeF(m_scaled.size())));
}

void PhotoGridCell::drawPlaceholder(QPainter &painter, const QRectF &bounds)
{
    // On the white card of the card looks the symbol is dark whatever the scheme; on the plain
    // tile it follows the text colour.
    QColor secondary = m_style == PhotoGridCellStyle::Plain ? palette().color(QPalette::WindowText) : QColor(Qt::black);
    secondary.setAlphaF(m_style == PhotoGridCellStyle::Plain ? 0.5 : 0.35);
    QRectF symbol(0, 0, symbolSize, symbolSize);
    symbol.moveCenter(bounds.center());
    SymbolIcon::icon(QStringLiteral("photo"), secondary).paint(&painter, symbol.toAlignedRect());
}

void PhotoGridCell::paintPlain(QPainter &painter)
{
    const QRectF tile = contentRect();
    QPainterPath clip;
    clip.addRoundedRect(tile, m_cornerRadius, m_cornerRadius);
    painter.setClipPath(clip);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(0.5, 0.5, 0.5, 0.15));
    painter.drawRoundedRect(tile, m_cornerRadius, m_cornerRadius);
    const QColor accent = palette().color(QPalette::Highlight);
    if (m_thumbnail.isNull()) {
        drawPlaceholder(painter, tile);
        return;
    }
    if (m_contentMode == PhotoContentMode::Fill) {
        painter.save();
        painter.setClipRect(tile, Qt::IntersectClip);
        drawPhoto(painter, photoRect());
        painter.restore();
        if (m_selected)
            strokeInside(painter, tile, m_cornerRadius, 3, accent);
    } else {
        const QRectF photo = photoRect();
        drawPhoto(painter, photo);
        if (m_selected)
            strokeInside(painter, photo, 4, 3, accent);
    }
}

void PhotoGridCell::paintCard(QPainter &painter)
{
    const bool polaroid = m_style == PhotoGridCellStyle::Polaroid;
    const double m = cardMargin();
    PhotoFrameStyle frame = polaroid ? PhotoFrameStyle::polaroidFrame(m, true, m_selected)
                                     : PhotoFrameStyle::mattedFrame(m, m_cornerRadius, true, m_selected);
    const QRectF card = cardRect();
    // The frame is laid out from the rectangle inside its margins. With a thumbnail this matches
    // photoRect() only while frame.margins() equals the margins that cardRect() adds.
    const QRectF content = card.marginsRemoved(frame.margins());
    // The order is the stacking: card below, then photo or placeholder, then what the frame paints
    // on top in the highlight colour.
    frame.paintBehind(painter, content);
    if (m_thumbnail.isNull())
        drawPlaceholder(painter, content);
    else
        drawPhoto(painter, photoRect());
    frame.paintAbove(painter, content, palette().color(QPalette::Highlight));
}
