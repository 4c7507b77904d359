#include "OrvoUIKit/LogViewerView/LogTextView.h"

#include "OrvoUIKit/KitPalette.h"

#include "OrvoLog/LogEntry.h"

#include <QFontDatabase>
#include <QScrollBar>
#include <QSyntaxHighlighter>

// Colours each block by the level its line states in its level field.
class LogLineHighlighter final : public QSyntaxHighlighter {
public:
    LogLineHighlighter(QTextDocument *document, const QWidget *owner)
        : QSyntaxHighlighter(document)
        , m_owner(owner)
    {
    }

    QColor error;
    QColor info;
    QColor debug;

    QColor colorOf(const QString &line) const
    {
        if (const std::optional<LogLevel> level = LogEntry::levelOfLine(line)) {
            switch (*level) {
            case LogLevel::Error: return error;
            case LogLevel::Info: return info;
            case LogLevel::Debug: return debug;
            }
        }
        return m_owner->palette().color(QPalette::Text);
    }

protected:
    void highlightBlock(const QString &text) override
    {
        if (!text.isEmpty())
            setFormat(0, static_cast<int>(text.size()), colorOf(text));
    }

private:
    const QWidget *m_owner;
};

LogTextView::LogTextView(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setUndoRedoEnabled(false);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // No background of its own: the viewer's shows through.
    // Only the base is made clear; every other colour, the scroll bar's included, comes from
    // the viewer's palette (a style sheet here would pin the text view to its own palette).
    viewport()->setAutoFillBackground(false);
    QPalette clear = palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    setPalette(clear);
    document()->setDocumentMargin(8);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (font.pointSizeF() > 0 && this->font().pointSizeF() > 0)
        font.setPointSizeF(this->font().pointSizeF() * 0.85);
    setFont(font);
    m_highlighter = new LogLineHighlighter(document(), this);
    m_highlighter->error = KitPalette::red();
    m_highlighter->info = KitPalette::blue();
    m_highlighter->debug = KitPalette::gray();
}

void LogTextView::setLines(const QStringList &lines)
{
    if (lines == m_lastLines)
        return;
    m_lastLines = lines;
    QString text;
    qsizetype size = 0;
    for (const QString &line : lines)
        size += qMin(line.size(), longestShownLine + 1) + 1;
    text.reserve(size);
    for (const QString &line : lines) {
        text += line.size() > longestShownLine ? shownForm(line) : line;
        text += QLatin1Char('\n');
    }
    setPlainText(text);
    if (m_autoTail) {
        moveCursor(QTextCursor::End);
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    }
}

QString LogTextView::shownForm(const QString &line)
{
    if (line.size() <= longestShownLine)
        return line;
    qsizetype cut = longestShownLine;
    // Never half a surrogate pair.
    if (line.at(cut - 1).isHighSurrogate())
        --cut;
    return line.left(cut) + QChar(0x2026);
}

void LogTextView::setColors(const QColor &error, const QColor &info, const QColor &debug)
{
    if (m_highlighter->error == error && m_highlighter->info == info && m_highlighter->debug == debug)
        return;
    m_highlighter->error = error;
    m_highlighter->info = info;
    m_highlighter->debug = debug;
    m_highlighter->rehighlight();
}

QColor LogTextView::colorOf(const QString &line) const
{
    return m_highlighter->colorOf(line);
}

void LogTextView::changeEvent(QEvent *event)
{
    QPlainTextEdit::changeEvent(event);
    // Lines without a marker follow the text colour of the palette.
    if (event->type() == QEvent::PaletteChange && m_highlighter)
        m_highlighter->rehighlight();
}
