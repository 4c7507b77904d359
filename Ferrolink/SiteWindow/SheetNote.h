#pragma once

#include <QColor>
#include <QWidget>

class QLabel;

// A symbol and a wrapping line of text beside it, both in one colour: the notes and warnings of
// the site editor and the sheets, with any symbol of the kit's map.
class SheetNote : public QWidget {
    Q_OBJECT
public:
    SheetNote(const QString &symbol, const QColor &color, QWidget *parent = nullptr);

    QLabel *label() const { return m_label; }
    // Sets the text and the accessible name together.
    void setText(const QString &text);

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void paintSymbol();
    // The text takes the shade of the colour that reads on what the note is drawn on (a group
    // box's fill, say), not on the window's colour alone.
    void colourText();

    QString m_symbol;
    QColor m_color;
    QLabel *m_icon = nullptr;
    QLabel *m_label = nullptr;
};
