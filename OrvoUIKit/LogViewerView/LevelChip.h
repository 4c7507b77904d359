#pragma once

#include <QAbstractButton>
#include <QColor>

// A capsule switch for one log level: filled with its colour and white content when on,
// outlined with dimmed content when off.
class LevelChip : public QAbstractButton {
    Q_OBJECT

public:
    LevelChip(const QString &title, const QColor &color, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont titleFont() const;
    QFont symbolFont() const;
    int symbolSide() const;

    QColor m_color;
};
