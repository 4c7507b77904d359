/*
 * Turns data texts into forms that Qt widgets show literally, and breaks texts into lines with
 * QTextLayout. The string functions each counter one reading Qt would make of a text, and the
 * widget setters use them or fix the format to plain. For layout, line breaks become line
 * separators, because QTextLayout does not start a new line at a newline character. A caller of
 * layOutWrapped has to give the layout such a text beforehand, as flowText makes it.
 */
#include "OrvoUIKit/KitText.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QTextLayout>
#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>
#include <QWidget>

namespace KitText {

QString mnemonicSafe(const QString &text)
{
    QString safe = text;
    return safe.replace(u'&', QStringLiteral("&&"));
}

QString oneLine(const QString &text)
{
    QString line = text;
    // The pair goes first so that it becomes one space: "a\r\nb" gives "a b", where the loop alone
    // would leave two.
    line.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    for (QChar &c : line) {
        if (c == u'\n' || c == u'\r' || c == u'\t' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = u' ';
    }
    return line;
}

QString actionText(const QString &text)
{
    return mnemonicSafe(oneLine(text));
}

QString windowTitle(const QString &text)
{
    // Qt drops a lone "[*]" (or shows it as the modified mark) and reads "[*][*]" as "[*]".
    QString title = oneLine(text);
    return title.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
}

QString toolTip(const QString &text)
{
    // Only a text that looks like markup is converted: "<b>x</b>" comes back with its brackets
    // escaped, so the tags are shown as typed.
    if (!Qt::mightBeRichText(text))
        return text;
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

void setToolTip(QWidget *widget, const QString &text)
{
    widget->setToolTip(toolTip(text));
    widget->setAccessibleDescription(text);
}

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    setPlainText(label, text);
    return label;
}

void setPlainText(QLabel *label, const QString &text)
{
    // The format is set before the text, so the label does not get to guess the format of the new
    // text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
}

void setButtonText(QAbstractButton *button, const QString &text)
{
    button->setText(actionText(text));
    // The shown text may hold doubled "&" and flattened line breaks, so the accessible name is set
    // from the original.
    button->setAccessibleName(text);
}

void setMessageTexts(QMessageBox *box, const QString &text, const QString &informativeText)
{
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    box->setInformativeText(informativeText);
    // The informative label is made on first use and does not always take the box's format.
    if (auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
}

QString elidedLines(const QString &text, const QFont &font, int width, int maxLines)
{
    // With maxLines at 0, the index maxLines - 1 further down would be -1.
    if (maxLines < 1 || width < 1)
        return QString();
    QString flow = text;
    // Replacing the pair before the single characters keeps "\r\n" from becoming two separators,
    // which would add an empty line.
    flow.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    flow.replace(u'\n', QChar::LineSeparator);
    flow.replace(u'\r', QChar::LineSeparator);
    QTextLayout layout(flow, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QList<std::pair<int, int>> spans;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        spans.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();

    // A span includes the separator or spaces that end its line. Separators become spaces, so the
    // rest of a text can stand on one line, and trailing space is cut.
    const auto lineText = [](QString part) {
        part.replace(QChar::LineSeparator, u' ');
        while (!part.isEmpty() && part.back().isSpace())
            part.chop(1);
        return part;
    };
    QStringList lines;
    // With maxLines 3 and five spans, this adds spans 0 and 1, and the rest runs from the start of
    // span 2 to the end of the text. With two spans it adds both and nothing is left to elide.
    for (int i = 0; i < spans.size() && i < maxLines - 1; ++i)
        lines << lineText(flow.mid(spans.at(i).first, spans.at(i).second));
    if (spans.size() >= maxLines) {
        // The rest goes on the last line, cut with an ellipsis where it does not fit.
        const QString rest = lineText(flow.mid(spans.at(maxLines - 1).first));
        lines << QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
    }
    return lines.join(u'\n');
}

QString flowText(const QString &text)
{
    QString flow = text;
    for (qsizetype i = 0; i < flow.size(); ++i) {
        if (flow.at(i) == u'\n')
            flow[i] = QChar::LineSeparator;
        else if (flow.at(i) == u'\r')
            flow[i] = i + 1 < flow.size() && flow.at(i + 1) == u'\n' ? QChar(0x200B) : QChar::LineSeparator;
    }
    return flow;
}

// Starting the layout again drops its earlier lines, so the same layout can be laid out anew at
// another width.
qreal layOutWrapped(QTextLayout &layout, int width, Qt::Alignment alignment, Qt::LayoutDirection direction)
{
    QTextOption option(alignment & Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(direction);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(qMax(1, width));
        // Lines as far apart as the font wants (its line spacing), as a QLabel's.
        line.setLeadingIncluded(true);
        line.setPosition(QPointF(0, y));
        // The height is read after the leading is included, so each line starts where the one
        // above ends, its spacing counted.
        y += line.height();
    }
    layout.endLayout();
    return y;
}

} // namespace KitText
