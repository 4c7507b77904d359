#pragma once

#include <QString>
#include <QWidget>

// The highlight over the listing while files are dragged over it: an accent frame and a capsule
// naming the folder they would land in. Transparent for the mouse, so it never takes the drop.
class DropOverlay : public QWidget {
    Q_OBJECT
public:
    explicit DropOverlay(QWidget *parent = nullptr);

    void setText(const QString &text);
    const QString &text() const { return m_text; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
};
