#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QLineEdit;
class QPushButton;

// The "Password" prompt of a site: the account as a heading, a masked field and the "Save in
// Keyring" toggle. "Connect" stays disabled while the field is empty (spaces count as text).
class PasswordPromptDialog : public QDialog {
    Q_OBJECT
public:
    PasswordPromptDialog(const QString &heading, const QString &text, bool save, QWidget *parent = nullptr);

    QString text() const;
    bool save() const;
    QLineEdit *field() const { return m_field; }
    QCheckBox *saveToggle() const { return m_save; }
    QPushButton *connectButton() const { return m_connect; }
    QPushButton *cancelButton() const { return m_cancel; }

signals:
    void textChanged(const QString &text);
    void saveToggled(bool on);

private:
    void updateEnabled();

    QLineEdit *m_field;
    QCheckBox *m_save;
    QPushButton *m_connect;
    QPushButton *m_cancel;
};
