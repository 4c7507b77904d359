#pragma once

#include <QString>
#include <QWidget>

class QAbstractButton;
class QLineEdit;
class SecretFieldState;

// A masked entry for a password or passphrase with a reveal button (masks itself again after
// 2 s) and a copy button (confirms for 1.5 s). `compact` is the content of one form row (the row's
// label carries the title); `stacked` carries its own title and puts "Show"/"Hide" and
// "Copy"/"Copied" text buttons on a line below the entry. Stores nothing itself.
class SecretField : public QWidget {
    Q_OBJECT
public:
    enum class Style { Stacked, Compact };

    SecretField(const QString &title, const QString &prompt, Style style, QWidget *parent = nullptr);

    QString title() const;
    Style style() const { return m_style; }
    QString text() const;
    // Sets the text without echoing it back as an edit.
    void setText(const QString &text);

    SecretFieldState *state() const { return m_state; }
    QLineEdit *entry() const { return m_entry; }
    QAbstractButton *revealButton() const { return m_reveal; }
    QAbstractButton *copyButton() const { return m_copy; }

signals:
    // Every edit the user makes, and setText.
    void textChanged(const QString &text);

protected:
    void changeEvent(QEvent *event) override;

private:
    void present();

    Style m_style;
    SecretFieldState *m_state = nullptr;
    QLineEdit *m_entry = nullptr;
    QAbstractButton *m_reveal = nullptr;
    QAbstractButton *m_copy = nullptr;
};
