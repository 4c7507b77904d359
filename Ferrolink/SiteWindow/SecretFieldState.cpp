/*
 * Keeps the secret and two flags, revealed and just copied, and derives the button texts and
 * symbols from them on request. Each setter returns early when nothing changes, so listeners hear
 * only real changes. Both flags are switched off again by timers, which need a running event loop.
 */
#include "Ferrolink/SiteWindow/SecretFieldState.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

SecretFieldState::SecretFieldState(QString title, QObject *parent)
    : QObject(parent)
    , m_title(std::move(title))
{
    m_revealTimer.setSingleShot(true);
    connect(&m_revealTimer, &QTimer::timeout, this, [this] { setRevealed(false); });
}

void SecretFieldState::setText(const QString &text)
{
    // Also ends the round trip with an entry that reports the text it has just been given.
    if (text == m_text)
        return;
    // Taken before the text is replaced: only a step between empty and filled alters the copy
    // button, so "" to "a" signals presentationChanged and "a" to "ab" does not.
    const bool couldCopy = canCopy();
    m_text = text;
    emit textChanged(m_text);
    if (couldCopy != canCopy())
        emit presentationChanged();
}

void SecretFieldState::toggleReveal()
{
    // Hiding by hand, or revealing anew, drops the pending re-masking.
    m_revealTimer.stop();
    if (m_revealed) {
        setRevealed(false);
        return;
    }
    setRevealed(true);
    m_revealTimer.start(m_revealDuration);
}

void SecretFieldState::copyToPasteboard()
{
    if (m_text.isEmpty())
        return;
    if (m_clipboard) {
        m_clipboard(m_text);
    } else if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        // Plain text and nothing else: no rich or URL forms of a secret.
        auto *data = new QMimeData;
        data->setText(m_text);
        // The clipboard takes ownership of data, so it is not deleted here.
        clipboard->setMimeData(data);
    }
    setDidCopy(true);
    // Each copy has its own timer; the first to end switches the confirmation off.
    QTimer::singleShot(m_copyDuration, this, [this] { setDidCopy(false); });
}

QString SecretFieldState::revealText() const
{
    return m_revealed ? QStringLiteral("Hide") : QStringLiteral("Show");
}

QString SecretFieldState::revealSymbol() const
{
    return m_revealed ? QStringLiteral("eye.slash") : QStringLiteral("eye");
}

QString SecretFieldState::revealAccessibleName() const
{
    return revealText() + u' ' + m_title;
}

QString SecretFieldState::copyText() const
{
    return m_didCopy ? QStringLiteral("Copied") : QStringLiteral("Copy");
}

QString SecretFieldState::copySymbol() const
{
    return m_didCopy ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc");
}

QString SecretFieldState::copyAccessibleName() const
{
    return QStringLiteral("Copy ") + m_title;
}

void SecretFieldState::setRevealed(bool revealed)
{
    if (revealed == m_revealed)
        return;
    m_revealed = revealed;
    emit presentationChanged();
}

void SecretFieldState::setDidCopy(bool didCopy)
{
    // With copies at 0 s and 1 s, the second timer finds the flag already off and emits nothing.
    if (didCopy == m_didCopy)
        return;
    m_didCopy = didCopy;
    emit presentationChanged();
}
