/*
 * Builds a modal password prompt whose state lives entirely in its widgets: text() and save() read
 * the field and the checkbox directly. Changes are passed on as signals while the dialog is open,
 * and the dialog itself stores nothing in a keyring. The initial values are set before the signals
 * are connected, so they are not reported as changes.
 */
#include "Ferrolink/SiteWindow/PasswordPromptDialog.h"

#include "OrvoUIKit/KitText.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

PasswordPromptDialog::PasswordPromptDialog(const QString &heading, const QString &text, bool save,
                                           QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("passwordPrompt"));
    setWindowTitle(QStringLiteral("Password"));
    setAccessibleName(QStringLiteral("Password"));
    setModal(true);
    setMinimumWidth(380);

    // The heading is the site's user and host: no mnemonic taken from it.
    auto *group = new QGroupBox(KitText::actionText(heading), this);
    group->setObjectName(QStringLiteral("passwordHeading"));
    // Assistive technology gets the heading as given, not the form prepared for display.
    group->setAccessibleName(heading);
    m_field = new QLineEdit(text, group);
    m_field->setObjectName(QStringLiteral("passwordField"));
    m_field->setAccessibleName(QStringLiteral("Password"));
    // Masks only the display; text() still returns what was typed.
    m_field->setEchoMode(QLineEdit::Password);
    m_save = new QCheckBox(QStringLiteral("Save in Keyring"), group);
    m_save->setObjectName(QStringLiteral("saveInKeyring"));
    m_save->setAccessibleName(QStringLiteral("Save in Keyring"));
    m_save->setChecked(save);
    auto *form = new QFormLayout(group);
    form->addRow(QStringLiteral("Password"), m_field);
    form->addRow(QString(), m_save);

    auto *buttons = new QDialogButtonBox(this);
    // The row of buttons is a group of its own to assistive technology: it has a name too.
    buttons->setObjectName(QStringLiteral("promptButtons"));
    buttons->setAccessibleName(QStringLiteral("Actions"));
    m_cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_cancel->setAccessibleName(QStringLiteral("Cancel"));
    m_connect = buttons->addButton(QStringLiteral("Connect"), QDialogButtonBox::AcceptRole);
    m_connect->setObjectName(QStringLiteral("connectButton"));
    m_connect->setAccessibleName(QStringLiteral("Connect"));
    m_connect->setDefault(true);
    // Checks the text again rather than relying on the button being disabled, so an accepted
    // dialog never has an empty password.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (!m_field->text().isEmpty())
            accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Typed, pasted or set by assistive technology alike.
    connect(m_field, &QLineEdit::textChanged, this, [this](const QString &value) {
        updateEnabled();
        emit textChanged(value);
    });
    connect(m_save, &QCheckBox::toggled, this, &PasswordPromptDialog::saveToggled);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addStretch(1);
    layout->addWidget(buttons);
    // The initial text triggered no handler, so the button's first state is set here: off for an
    // empty text, on for a prefilled one.
    updateEnabled();
    m_field->setFocus();
}

QString PasswordPromptDialog::text() const
{
    return m_field->text();
}

bool PasswordPromptDialog::save() const
{
    return m_save->isChecked();
}

void PasswordPromptDialog::updateEnabled()
{
    // Nothing is trimmed, so a password of spaces alone can be submitted.
    m_connect->setEnabled(!m_field->text().isEmpty());
}
