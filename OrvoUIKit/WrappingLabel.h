#pragma once

#include <QHash>
#include <QLabel>

#include <memory>
#include <utility>

class QTextLayout;

// A label for a data text (a name, an address, a server's message) that wraps within any width:
// at word boundaries, and inside a word that is wider than a line (a fingerprint, a path, a name
// without spaces). It never asks for more width than a few characters, so no text sets the width
// of the window it is in, and its height follows the width it is given. The text is plain text,
// as it stands; line breaks in it are kept. Optionally selectable with the mouse, with Copy and
// Select All on its menu and from the keyboard.
class WrappingLabel : public QLabel {
    Q_OBJECT
public:
    explicit WrappingLabel(QWidget *parent = nullptr);
    explicit WrappingLabel(const QString &text, QWidget *parent = nullptr);
    ~WrappingLabel() override;

    void setSelectable(bool selectable);
    bool isSelectable() const { return m_selectable; }
    // The selected part of the text as it stands; empty when nothing is selected.
    QString selection() const;
    void selectAll();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent *event) override;
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    // The text laid out at this width of text, cached for the last width asked.
    const QTextLayout &layoutAt(int width) const;
    // The height of the text's lines at this width.
    int textHeight(int width) const;
    // Where the laid-out text starts in the widget.
    QPointF origin() const;
    // The position in the text under a point of the widget.
    int positionAt(const QPoint &point) const;
    // Where the selection starts in the text, and its length; none is {0, 0}.
    std::pair<int, int> selectedRange() const;
    void copySelection(bool toSelectionClipboard) const;
    void forgetLayout() const;

    bool m_selectable = false;
    int m_anchor = -1;
    int m_cursor = -1;
    // Layouts are keyed by what they were made from; a change of text, font or alignment, however
    // made, makes them anew.
    struct Cache {
        QString text;
        QFont font;
        int alignment = 0;
        int width = -1;
        std::unique_ptr<QTextLayout> layout;
        QHash<int, int> heights;
    };
    mutable Cache m_cache;
    void validate() const;
};
