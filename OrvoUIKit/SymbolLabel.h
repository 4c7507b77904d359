#pragma once

#include <QColor>
#include <QWidget>

class QLabel;

// A symbol and a wrapping caption line beside it, both in one colour (warnings, notes). The
// caption wraps inside a word that is wider than a line too.
class SymbolLabel : public QWidget {
    Q_OBJECT

public:
    SymbolLabel(const QString &symbol, const QColor &color, QWidget *parent, const QString &text = {});

    QLabel *label() const { return m_label; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void colourText();

    QLabel *m_label = nullptr;
    QColor m_color;
};
