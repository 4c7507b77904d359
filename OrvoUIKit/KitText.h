#pragma once

#include <QString>

#include <Qt>

class QAbstractButton;
class QFont;
class QTextLayout;
class QLabel;
class QMessageBox;
class QWidget;

// Texts that come from data (file, folder, site and device names, server messages) are shown
// exactly as they stand: never read as markup, and never giving up an "&" to a keyboard mnemonic.
namespace KitText {

// For the text of a button, menu entry, tab or toolbar item: "&" doubled, so that "R&D" reads
// "R&D" and not "RD" with an underlined D.
QString mnemonicSafe(const QString &text);

// For places that hold one line (buttons, menu entries, window titles): line breaks and tabs
// become spaces, as Qt's own single-line drawing does.
QString oneLine(const QString &text);

// mnemonicSafe(oneLine(text)): a data text as the label of a button or menu entry.
QString actionText(const QString &text);

// For a window title: one line, and "[*]" kept instead of read as the modified mark.
QString windowTitle(const QString &text);

// For a tooltip: Qt guesses the format of tooltips, so a text that could pass for markup is
// handed over escaped.
QString toolTip(const QString &text);
// Sets a widget's tooltip to a data text, and its accessible description to the same text as it
// stands: assistive technology would otherwise read the tooltip, escaped for Qt's markup guess.
void setToolTip(QWidget *widget, const QString &text);

// A label that never reads its text as markup.
QLabel *plainLabel(const QString &text = QString(), QWidget *parent = nullptr);
void setPlainText(QLabel *label, const QString &text);

// A button whose title is a data text; its accessible name is the text as it stands.
void setButtonText(QAbstractButton *button, const QString &text);

// Plain text for a message box's text and its informative text.
void setMessageTexts(QMessageBox *box, const QString &text, const QString &informativeText);

// The text broken into at most maxLines lines of the given width (line breaks in it kept); when it
// needs more, the last line ends with an ellipsis. Lines are joined by "\n".
QString elidedLines(const QString &text, const QFont &font, int width, int maxLines);

// The text as QTextLayout reads it: each line break a line separator, and the carriage return of
// a "\r\n" an invisible character, so that a position in it is the same position in the text.
QString flowText(const QString &text);

// Lays the layout's text out in lines of this width, one under the other from the top: broken at
// word boundaries and, inside a word wider than a line (a fingerprint, a path, a name without
// spaces), wherever the line ends. Returns the height of the lines.
qreal layOutWrapped(QTextLayout &layout, int width, Qt::Alignment alignment, Qt::LayoutDirection direction);

} // namespace KitText
