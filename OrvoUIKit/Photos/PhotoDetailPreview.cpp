/*
 * Paints one photo as a white card with a soft shadow, or a grey placeholder when the image is
 * null. Painting and outside callers take the photo's place from the same geometry, which first
 * removes the shadow's room from the widget and then the mat. The scaled pixmap is kept between
 * paints and rebuilt when its size in device pixels changes.
 */
#include "OrvoUIKit/Photos/PhotoDetailPreview.h"

#include "OrvoUIKit/Photos/PhotoDetailView.h"
#include "OrvoUIKit/Photos/PhotoFrameStyle.h"
#include "OrvoUIKit/SymbolIcon.h"

#include <QPainter>

using namespace PhotoPainting;

namespace {
constexpr double mat = 8;
constexpr double symbolSize = 48;
// The detail view gives the widget this much room for the shadow around the photo's area.
constexpr double shadowRoom = PhotoDetailView::previewShadowRoom;
} // namespace

PhotoDetailPreview::PhotoDetailPreview(QImage thumbnail, QWidget *parent)
    : QWidget(parent), m_thumbnail(std::move(thumbnail))
{
    setObjectName(QStringLiteral("photoDetailPreview"));
}

QRectF PhotoDetailPreview::photoRect() const
{
    return photoRectIn(QRectF(rect()));
}

QRectF PhotoDetailPreview::photoRectIn(const QRectF &widgetRect) const
{
    const QRectF bounds = widgetRect.adjusted(shadowRoom, shadowRoom, -shadowRoom, -shadowRoom);
    if (m_thumbnail.isNull())
        return fitted(QSizeF(placeholderAspectRatio, 1.0), bounds);
    // The mat comes off before fitting, so the card that paintEvent() grows back by the same
    // amount still ends inside the bounds. The placeholder has no mat and uses them whole.
    return fitted(m_thumbnail.deviceIndependentSize(), bounds.adjusted(mat, mat, -mat, -mat));
}

void PhotoDetailPreview::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF photo = photoRect();
    if (photo.isEmpty())
        return;
    if (m_thumbnail.isNull()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgbF(0.5, 0.5, 0.5, 0.15));
        painter.drawRoundedRect(photo, 12, 12);
        // The preview always sits on the black image area: a light symbol, whatever the scheme.
        const QColor light(255, 255, 255, 180);
        QRectF symbol(0, 0, symbolSize, symbolSize);
        symbol.moveCenter(photo.center());
        SymbolIcon::icon(QStringLiteral("photo"), light).paint(&painter, symbol.toAlignedRect());
        return;
    }
    const QRectF card = photo.adjusted(-mat, -mat, mat, mat);
    paintSoftShadow(painter, card, 0, 12, QPointF(0, 6), QColor(0, 0, 0, int(0.35 * 255)));
    painter.fillRect(card, Qt::white);
    const qreal dpr = devicePixelRatioF();
    // Device pixels, not widget units: a photo drawn at 300 x 200 with a ratio of 2 is cached at
    // 600 x 400. m_thumbnail is set only in the constructor, so the cached pixels depend on this
    // size alone.
    const QSize pixels = (photo.size() * dpr).toSize();
    if (m_scaled.size() != pixels) {
        // Scaled once per size: a large photo is not resampled on every repaint.
        m_scaled = QPixmap::fromImage(m_thumbnail.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        m_scaled.setDevicePixelRatio(dpr);
    }
    painter.drawPixmap(photo, m_scaled, QRectF(QPointF(0, 0), QSizeF(m_scaled.size())));
}
