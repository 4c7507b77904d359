#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;

// A small modal prompt for one name ("New Folder", "Rename"): a "Name" field, "Cancel" and the
// action button. The action is never disabled and the text is handed on exactly as typed, not
// trimmed: the server decides what a valid name is and the listing shows its refusal.
class NamePromptDialog : public QDialog {
    Q_OBJECT
public:
    NamePromptDialog(const QString &title, const QString &actionTitle, const QString &text,
                     QWidget *parent = nullptr);

    QString text() const;
    QLineEdit *field() const { return m_field; }
    QPushButton *actionButton() const { return m_action; }
    QPushButton *cancelButton() const { return m_cancel; }

signals:
    void textEdited(const QString &text);

private:
    QLineEdit *m_field;
    QPushButton *m_action;
    QPushButton *m_cancel;
};
