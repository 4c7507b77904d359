/*
 * Builds the window-modal warning boxes of the site pane and returns them unshown, so the caller
 * opens them and connects to their buttons. A confirmation gets its buttons first and then its
 * texts through the same update function that later refreshes it while open; the one-button boxes
 * set their texts once. Titles and message widths are styled by looking up QMessageBox's inner
 * labels by their Qt object names. Each box deletes itself on close, so a pointer kept for a later
 * update must not outlive it.
 */
#include "Ferrolink/SiteWindow/SiteDialogs.h"

#include "OrvoUIKit/KitText.h"

#include <QFontInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>

namespace SiteDialogs {

namespace {

void setMessageWidth(QMessageBox *box, int pixels)
{
    // Replaces the box's whole style sheet, so the last width set wins. The rule matches by object
    // name and therefore also applies to a label created afterwards.
    box->setStyleSheet(QStringLiteral("QLabel#qt_msgbox_informativelabel { min-width: %1px; }").arg(pixels));
}

// Room for a sentence per line rather than a narrow column of words.
int sentenceWidth(const QWidget *widget)
{
    // QFontInfo gives a resolved pixel size even for a font set in points, where
    // QFont::pixelSize() would return -1. A 13 px font gives 13 * 22 = 286 px.
    return QFontInfo(widget->font()).pixelSize() * 22;
}

void setBoldTitle(QMessageBox *box)
{
    // Without a label of this name the title just keeps its normal weight.
    if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
        // A long name wraps rather than widening the box past the window.
        label->setWordWrap(true);
    }
}

// A window-modal warning that deletes itself once closed.
QMessageBox *warningBox(const QString &objectName, QWidget *parent)
{
    auto *box = new QMessageBox(parent);
    box->setObjectName(objectName);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setWindowModality(Qt::WindowModal);
    // Room for a sentence per line rather than a narrow column of words.
    box->setStyleSheet(QStringLiteral("QLabel#qt_msgbox_informativelabel { min-width: 22em; }"));
    return box;
}

} // namespace

QMessageBox *confirmation(const SiteDetailController::Confirmation &confirmation,
                          const QString &objectName, QWidget *parent)
{
    QMessageBox *box = warningBox(objectName, parent);
    QPushButton *cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setAccessibleName(QStringLiteral("Cancel"));
    QPushButton *destructive = box->addButton(confirmation.destructiveButton, QMessageBox::DestructiveRole);
    destructive->setObjectName(QStringLiteral("destructiveButton"));
    // Return and Escape both land on Cancel, so the destructive action takes a deliberate choice.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // Must follow the naming of the destructive button, which update finds by that name.
    update(box, confirmation);
    return box;
}

QMessageBox *alert(const QString &title, const QString &message, const QString &objectName, QWidget *parent)
{
    QMessageBox *box = warningBox(objectName, parent);
    QPushButton *ok = box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setAccessibleName(QStringLiteral("OK"));
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    box->setWindowTitle(KitText::windowTitle(title));
    KitText::setMessageTexts(box, title, message);
    if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
        label->setWordWrap(true);
    }
    box->setAccessibleName(title);
    box->setAccessibleDescription(message);
    return box;
}

void update(QMessageBox *box, const SiteDetailController::Confirmation &confirmation)
{
    box->setWindowTitle(KitText::windowTitle(confirmation.title));
    // Names in the title and the message are shown as they stand; the title is bold by its font.
    KitText::setMessageTexts(box, confirmation.title, confirmation.message);
    setBoldTitle(box);
    box->setAccessibleName(confirmation.title);
    box->setAccessibleDescription(confirmation.message);
    if (auto *destructive = box->findChild<QPushButton *>(QStringLiteral("destructiveButton"))) {
        // The visible text goes through KitText::actionText, while the accessible name keeps the
        // wording as given.
        destructive->setText(KitText::actionText(confirmation.destructiveButton));
        destructive->setAccessibleName(confirmation.destructiveButton);
    }
}

QMessageBox *notice(const QString &title, const QString &message, const QString &objectName, QWidget *parent)
{
    auto *box = new QMessageBox(parent);
    box->setObjectName(objectName);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setWindowModality(Qt::WindowModal);
    setMessageWidth(box, sentenceWidth(box));
    box->setWindowTitle(KitText::windowTitle(title));
    KitText::setMessageTexts(box, title, message);
    setBoldTitle(box);
    box->setAccessibleName(title);
    box->setAccessibleDescription(message);
    QPushButton *ok = box->addButton(QMessageBox::Ok);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setAccessibleName(QStringLiteral("OK"));
    // Escape needs no setting here: QMessageBox uses a lone button as its escape button.
    box->setDefaultButton(ok);
    return box;
}

void fitWord(QMessageBox *box, const QString &word)
{
    const auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    const QFontMetrics metrics = label ? label->fontMetrics() : box->fontMetrics();
    // Never narrower than the usual sentence width, with one average character to spare. With a
    // 286 px sentence width, a 400 px word and 7 px characters, the minimum becomes 407 px; a 200
    // px word leaves it at 286.
    setMessageWidth(box, std::max(sentenceWidth(box), metrics.horizontalAdvance(word) + metrics.averageCharWidth()));
}

} // namespace SiteDialogs
