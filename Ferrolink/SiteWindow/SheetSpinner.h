#pragma once

#include <QTimer>
#include <QWidget>

class QPainter;

// A small indeterminate progress spinner; it turns only while visible.
class SheetSpinner : public QWidget {
    Q_OBJECT
public:
    explicit SheetSpinner(QWidget *parent = nullptr);
    QSize sizeHint() const override;

    // Draws one spinner frame into rect (also used inside list rows).
    static void paintFrame(QPainter &painter, const QRectF &rect, const QColor &color, int step);
    // The frame for now, for painters without a timer of their own.
    static int currentStep();

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QTimer m_timer;
};
