#pragma once

#include <QColor>
#include <QPlainTextEdit>
#include <QStringList>

class LogLineHighlighter;

// A read-only, monospaced view of log lines, each coloured by the level in its level field (the
// "[E]", "[I]" or "[D]" after the time; see LogEntry::levelOfLine) in the error, info or debug
// colour, else in the ordinary text colour. Lines are shown as the file holds them, escapes
// and all: a decoded line break would draw a line the log never wrote. The text is replaced
// only when the lines differ from the last ones. Very long lines are shown shortened.
class LogTextView : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit LogTextView(QWidget *parent = nullptr);

    // Replaces the text when the lines differ from the last ones and then, with auto tail,
    // scrolls to the end. Equal lines change nothing.
    void setLines(const QStringList &lines);
    const QStringList &lines() const { return m_lastLines; }

    void setAutoTail(bool on) { m_autoTail = on; }
    bool autoTail() const { return m_autoTail; }

    // New colours repaint the lines in place, without replacing the text or scrolling.
    void setColors(const QColor &error, const QColor &info, const QColor &debug);

    // The colour a line is drawn in.
    QColor colorOf(const QString &line) const;

    // Laying out one line costs time that grows faster than its length (a line of a few MB
    // took minutes), and servers' messages are logged as they come: a line longer than this
    // is shown as its start and "…". Filtering and copying still see the whole line.
    static constexpr qsizetype longestShownLine = 4000;
    static QString shownForm(const QString &line);

protected:
    void changeEvent(QEvent *event) override;

private:
    QStringList m_lastLines;
    bool m_autoTail = true;
    LogLineHighlighter *m_highlighter = nullptr;
};
