#pragma once

#include "OrvoUIKit/Photos/PhotoContentMode.h"
#include "OrvoUIKit/Photos/PhotoGridCellStyle.h"

#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <optional>

// One thumbnail cell, plain, matted or polaroid, with its selection ring and an overlay widget
// laid over it. A null thumbnail shows the placeholder symbol. The cell draws in the largest
// rectangle of its aspect ratio that fits its own size.
class PhotoGridCell : public QWidget {
    Q_OBJECT

public:
    PhotoGridCell(QImage thumbnail, double cornerRadius = 8, std::optional<double> aspectRatio = std::nullopt,
                  PhotoContentMode contentMode = PhotoContentMode::Fill, double imagePadding = 2,
                  PhotoGridCellStyle style = PhotoGridCellStyle::Plain, bool selected = false,
                  QWidget *overlay = nullptr, QWidget *parent = nullptr);

    const QImage &thumbnail() const { return m_thumbnail; }
    double cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(double radius);
    std::optional<double> aspectRatio() const { return m_aspectRatio; }
    void setAspectRatio(std::optional<double> ratio);
    PhotoContentMode contentMode() const { return m_contentMode; }
    void setContentMode(PhotoContentMode mode);
    double imagePadding() const { return m_imagePadding; }
    void setImagePadding(double padding);
    PhotoGridCellStyle style() const { return m_style; }
    void setStyle(PhotoGridCellStyle style);
    bool selected() const { return m_selected; }
    void setSelected(bool selected);
    // Room kept free around the look on every side, so a card's shadow is not cut off at the
    // widget's edge; the grid sets it for the card looks. Defaults to 0.
    double shadowBleed() const { return m_bleed; }
    void setShadowBleed(double bleed);
    // The cell takes ownership of the overlay.
    QWidget *overlay() const { return m_overlay; }

    // Geometry of the look, in the cell's coordinates.
    QRectF contentRect() const;  // the aspect-ratio rectangle
    QRectF photoRect() const;    // where the photo is drawn (for fill: the covering rectangle)
    QRectF cardRect() const;     // the white card of the card looks; empty for plain
    QRectF ringRect() const;     // where the selection ring is laid out
    double ringCornerRadius() const;
    double cardMargin() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    double ratio() const;
    void placeOverlay();
    void paintPlain(QPainter &painter);
    void paintCard(QPainter &painter);
    void drawPhoto(QPainter &painter, const QRectF &target);
    void drawPlaceholder(QPainter &painter, const QRectF &bounds);

    QImage m_thumbnail;
    double m_cornerRadius;
    std::optional<double> m_aspectRatio;
    PhotoContentMode m_contentMode;
    double m_imagePadding;
    PhotoGridCellStyle m_style;
    bool m_selected;
    double m_bleed = 0;
    QPointer<QWidget> m_overlay;
    // The thumbnail scaled once for the current size, so painting never rescales a large image.
    QPixmap m_scaled;
    QSize m_scaledFor;
};
