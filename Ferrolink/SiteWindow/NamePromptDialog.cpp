/*
 * Builds a modal prompt around one line edit and reads its result straight from that field. Each
 * text change first refreshes the action button and then emits textChanged, so a listener already
 * sees the button in its new state. Accepting or rejecting ends the dialog through QDialog, and
 * the caller reads text() afterwards.
 */
#include "Ferrolink/SiteWindow/NamePromptDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

NamePromptDialog::NamePromptDialog(const QString &title, const QString &actionTitle, const QString &text,
                                   QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(title);
    setModal(true);
    setAccessibleName(title);

    auto *heading = new QLabel(title, this);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);

    m_field = new QLineEdit(text, this);
    m_field->setObjectName(QStringLiteral("nameField"));
    m_field->setAccessibleName(QStringLiteral("Name"));
    m_field->setMinimumWidth(260);
    // Connected after the initial text is set, so that text emits nothing. The handler uses
    // m_action, so the field must not change until the button exists further down.
    connect(m_field, &QLineEdit::textChanged, this, [this](const QString &value) {
        updateEnabled();
        emit textChanged(value);
    });

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Name"), m_field);

    auto *buttons = new QDialogButtonBox(this);
    // The row of buttons is a group of its own to assistive technology: it has a name too.
    buttons->setObjectName(QStringLiteral("promptButtons"));
    buttons->setAccessibleName(QStringLiteral("Actions"));
    m_cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_cancel->setAccessibleName(QStringLiteral("Cancel"));
    m_action = buttons->addButton(actionTitle, QDialogButtonBox::AcceptRole);
    m_action->setObjectName(QStringLiteral("actionButton"));
    m_action->setAccessibleName(actionTitle);
    m_action->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addLayout(form);
    layout->addWidget(buttons);
    // The given text starts out selected, so typing replaces it.
    m_field->selectAll();
    m_field->setFocus();
}

QString NamePromptDialog::text() const
{
    return m_field->text();
}

void NamePromptDialog::setRequiresText(bool on)
{
    m_requiresText = on;
    // Applied at once, because the field may already be empty when the rule is switched on.
    updateEnabled();
}

void NamePromptDialog::updateEnabled()
{
    // With the rule on, "" turns the button off while a single space keeps it on.
    m_action->setEnabled(!m_requiresText || !m_field->text().isEmpty());
}
