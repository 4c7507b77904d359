#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

// What a secret field shows, without widgets: the secret, whether it is revealed (masked again
// 2 s after the last reveal), whether the copy confirmation shows (1.5 s after each copy), and
// the texts, symbols and accessible names of its two buttons. Main thread only.
class SecretFieldState : public QObject {
    Q_OBJECT
public:
    // Puts text on the clipboard as plain text, replacing whatever was there.
    using Clipboard = std::function<void(const QString &text)>;

    explicit SecretFieldState(QString title, QObject *parent = nullptr);

    const QString &title() const { return m_title; }
    const QString &text() const { return m_text; }
    void setText(const QString &text);

    bool isRevealed() const { return m_revealed; }
    bool didCopy() const { return m_didCopy; }

    void toggleReveal();
    void copyToPasteboard();

    // "Show"/"Hide", "Copy"/"Copied" (stacked layout); "eye"/"eye.slash", "doc.on.doc"/"checkmark"
    // (compact layout); "Show <title>"/"Hide <title>", "Copy <title>" for both.
    QString revealText() const;
    QString revealSymbol() const;
    QString revealAccessibleName() const;
    QString copyText() const;
    QString copySymbol() const;
    QString copyAccessibleName() const;
    bool canCopy() const { return !m_text.isEmpty(); }

    // Seams: shorter times in tests, and the clipboard (QClipboard by default).
    void setRevealDuration(std::chrono::milliseconds d) { m_revealDuration = d; }
    void setCopyDuration(std::chrono::milliseconds d) { m_copyDuration = d; }
    void setClipboard(Clipboard clipboard) { m_clipboard = std::move(clipboard); }

signals:
    void textChanged(const QString &text);
    // Revealed or copy confirmation changed.
    void presentationChanged();

private:
    void setRevealed(bool revealed);
    void setDidCopy(bool didCopy);

    QString m_title;
    QString m_text;
    bool m_revealed = false;
    bool m_didCopy = false;
    QTimer m_revealTimer;
    std::chrono::milliseconds m_revealDuration{2000};
    std::chrono::milliseconds m_copyDuration{1500};
    Clipboard m_clipboard;
};
