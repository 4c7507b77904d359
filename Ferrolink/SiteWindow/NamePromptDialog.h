#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;

// A small modal prompt for one name ("New Folder", "Rename"): a "Name" field, "Cancel" and the
// action button. The text is handed on exactly as it stands, not trimmed: the server decides what
// a valid name is and the listing shows its refusal. The field's text counts however it was set
// (typing, paste, assistive technology).
class NamePromptDialog : public QDialog {
    Q_OBJECT
public:
    NamePromptDialog(const QString &title, const QString &actionTitle, const QString &text,
                     QWidget *parent = nullptr);

    QString text() const;
    QLineEdit *field() const { return m_field; }
    QPushButton *actionButton() const { return m_action; }
    QPushButton *cancelButton() const { return m_cancel; }

    // The action stays off while the field is empty.
    void setRequiresText(bool on);

signals:
    void textChanged(const QString &text);

private:
    void updateEnabled();

    bool m_requiresText = false;
    QLineEdit *m_field;
    QPushButton *m_action;
    QPushButton *m_cancel;
};
