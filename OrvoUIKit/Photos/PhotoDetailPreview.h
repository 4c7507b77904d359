#pragma once

#include <QImage>
#include <QPixmap>
#include <QWidget>

// The photo fitted on a white mat with a drop shadow, or a grey 4 : 3 placeholder with the
// "photo" symbol when there is no thumbnail (a null image).
class PhotoDetailPreview : public QWidget {
    Q_OBJECT

public:
    static constexpr double placeholderAspectRatio = 4.0 / 3.0;

    explicit PhotoDetailPreview(QImage thumbnail, QWidget *parent = nullptr);

    const QImage &thumbnail() const { return m_thumbnail; }
    // Where the photo (or the placeholder) is drawn, in the widget's coordinates.
    QRectF photoRect() const;
    // The same for the widget laid out at this rectangle (in its parent's coordinates).
    QRectF photoRectIn(const QRectF &widgetRect) const;
    QSize sizeHint() const override { return QSize(480, 360); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_thumbnail;
    QPixmap m_scaled;
};
