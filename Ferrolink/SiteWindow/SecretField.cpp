/*
 * Builds the secret entry with its reveal and copy buttons in one of two layouts and binds them to
 * a SecretFieldState, which holds the text and decides what the buttons show. Typing goes from the
 * entry to the state, and the state's textChanged brings it back to the entry and out through the
 * field's own signal. Button clicks go to the state as well, and its presentationChanged leads to
 * present(), which redraws everything from the state. No method here changes the masking, the
 * button texts or the copy confirmation by itself.
 */
#include "Ferrolink/SiteWindow/SecretField.h"

#include "Ferrolink/SiteWindow/SecretFieldState.h"
#include "OrvoUIKit/SymbolIcon.h"
#include "OrvoUIKit/KitPalette.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace {

// "Passphrase" → "passphrase": the stem of the object names of the field's parts.
QString stem(const QString &title)
{
    QString out;
    for (const QChar c : title) {
        // Spaces and punctuation are skipped and only the first kept character is lowered, so "Key
        // Passphrase" gives "keyPassphrase" and its entry is named "keyPassphraseEntry".
        if (c.isLetterOrNumber())
            out.append(out.isEmpty() ? c.toLower() : c);
    }
    // A title without a letter or digit still yields usable object names, such as "secretEntry".
    return out.isEmpty() ? QStringLiteral("secret") : out;
}

} // namespace

SecretField::SecretField(const QString &title, const QString &prompt, Style style, QWidget *parent)
    : QWidget(parent)
    , m_style(style)
    , m_state(new SecretFieldState(title, this))
{
    const QString name = stem(title);
    setObjectName(name + QStringLiteral("Field"));
    m_entry = new QLineEdit(this);
    m_entry->setObjectName(name + QStringLiteral("Entry"));
    m_entry->setAccessibleName(title);
    m_entry->setPlaceholderText(prompt);
    m_entry->setEchoMode(QLineEdit::Password);

    if (style == Style::Compact) {
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        // Leading, as the form's other fields.
        m_entry->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        row->addWidget(m_entry, 1);
        row->addSpacing(4); // with the spacing, the entry's 10 points of room on its trailing edge
        const auto iconButton = [this, row] {
            auto *button = new QToolButton(this);
            button->setAutoRaise(true);
            button->setFixedSize(22, 22);
            button->setIconSize(QSize(16, 16));
            row->addWidget(button);
            return button;
        };
        m_reveal = iconButton();
        m_copy = iconButton();
    } else {
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        auto *entryRow = new QHBoxLayout;
        auto *label = new QLabel(title, this);
        label->setBuddy(m_entry);
        entryRow->addWidget(label);
        entryRow->addWidget(m_entry, 1);
        column->addLayout(entryRow);
        auto *buttons = new QHBoxLayout;
        auto *reveal = new QPushButton(this);
        auto *copy = new QPushButton(this);
        for (QPushButton *b : {reveal, copy})
            b->setFlat(true);
        buttons->addWidget(reveal);
        buttons->addStretch(1);
        buttons->addWidget(copy);
        column->addLayout(buttons);
        m_reveal = reveal;
        m_copy = copy;
    }
    m_reveal->setObjectName(name + QStringLiteral("Reveal"));
    m_copy->setObjectName(name + QStringLiteral("Copy"));

    // Typed, pasted or set by assistive technology alike.
    connect(m_entry, &QLineEdit::textChanged, m_state, &SecretFieldState::setText);
    // For a typed edit the entry already holds this text and is left alone: QLineEdit::setText
    // would move the cursor to the end and clear the undo history. The entry is written only when
    // the change came through setText or straight from the state. The echo this causes ends in the
    // state, which ignores a text equal to its own.
    connect(m_state, &SecretFieldState::textChanged, this, [this](const QString &text) {
        if (m_entry->text() != text)
            m_entry->setText(text);
        emit textChanged(text);
    });
    connect(m_reveal, &QAbstractButton::clicked, m_state, &SecretFieldState::toggleReveal);
    connect(m_copy, &QAbstractButton::clicked, m_state, &SecretFieldState::copyToPasteboard);
    connect(m_state, &SecretFieldState::presentationChanged, this, &SecretField::present);
    // The state signals only changes, so the initial look has to be applied once by hand.
    present();
}

QString SecretField::title() const
{
    return m_state->title();
}

QString SecretField::text() const
{
    return m_state->text();
}

void SecretField::setText(const QString &text)
{
    // Goes through the state rather than the entry, so the entry, the copy button and the
    // listeners follow by the same path as for typing.
    m_state->setText(text);
}

void SecretField::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The compact icons are drawn in a colour taken from the palette at that moment, so they must
    // be made anew when it changes.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        present();
}

void SecretField::present()
{
    m_entry->setEchoMode(m_state->isRevealed() ? QLineEdit::Normal : QLineEdit::Password);
    m_reveal->setAccessibleName(m_state->revealAccessibleName());
    m_copy->setAccessibleName(m_state->copyAccessibleName());
    m_copy->setEnabled(m_state->canCopy());
    if (m_style == Style::Compact) {
        const QColor secondary = KitPalette::secondary(this);
        m_reveal->setIcon(SymbolIcon::icon(m_state->revealSymbol(), secondary));
        m_copy->setIcon(SymbolIcon::icon(m_state->copySymbol(), secondary));
        m_reveal->setToolTip(m_state->revealAccessibleName());
        // The compact button has no text, so the tooltip confirms the copy in words, next to the
        // changed symbol; the accessible name stays the same throughout.
        m_copy->setToolTip(m_state->didCopy() ? QStringLiteral("Copied") : m_state->copyAccessibleName());
    } else {
        m_reveal->setText(m_state->revealText());
        m_copy->setText(m_state->copyText());
    }
}
