/*
 * Offers the login item as a single checkbox whose state is taken from the system. A click goes to
 * flip(), which registers or unregisters, records the error if there was one and then calls
 * refresh(). refresh() reads LoginItem::status() and passes it to setStatus(), which sets the
 * checkbox and the hint. There is no timer: besides clicks, only showing the widget and activating
 * the application trigger a read.
 */
#include "OrvoUIKit/LoginItemPanel/LoginItemToggle.h"

#include "OrvoUIKit/KitPalette.h"
#include "OrvoUIKit/LoginItemError.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

LoginItemToggle::LoginItemToggle(const QString &title, LogCallback onLog, QWidget *parent)
    : QWidget(parent)
    , m_onLog(std::move(onLog))
    , m_status(LoginItem::status())
{
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);

    m_switch = new QCheckBox(title, this);
    m_switch->setObjectName(QStringLiteral("switch"));
    stack->addWidget(m_switch);

    // Text and button share one container, so setStatus() shows or hides them with a single call.
    m_hint = new QWidget(this);
    m_hint->setObjectName(QStringLiteral("approvalHint"));
    auto *hintRow = new QHBoxLayout(m_hint);
    hintRow->setContentsMargins(0, 0, 0, 0);
    hintRow->setSpacing(6);
    auto *hintText = new QLabel(tr("Turned off in Settings."), m_hint);
    hintText->setTextFormat(Qt::PlainText);
    hintText->setFont(KitPalette::caption(this));
    KitPalette::setTextColor(hintText, KitPalette::secondary(this));
    hintRow->addWidget(hintText);
    auto *open = new QPushButton(tr("Open\u2026"), m_hint);
    open->setObjectName(QStringLiteral("openButton"));
    open->setFlat(true);
    open->setCursor(Qt::PointingHandCursor);
    open->setFont(KitPalette::caption(this));
    open->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: palette(link); }"));
    hintRow->addWidget(open);
    hintRow->addStretch(1);
    stack->addWidget(m_hint);

    m_error = new QLabel(this);
    m_error->setTextFormat(Qt::PlainText);
    m_error->setObjectName(QStringLiteral("errorText"));
    m_error->setFont(KitPalette::caption(this));
    m_error->setWordWrap(true);
    KitPalette::setTextColor(m_error, KitPalette::warningText(palette().color(QPalette::Window)));
    stack->addWidget(m_error);

    // clicked is emitted for user action but not for setChecked(), so setStatus() can move the
    // switch without starting another registration.
    connect(m_switch, &QCheckBox::clicked, this, &LoginItemToggle::flip);
    connect(open, &QPushButton::clicked, this, [] { LoginItem::openSystemSettings(); });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            refresh();
    });
    setStatus(m_status);
    m_error->hide();
}

void LoginItemToggle::refresh()
{
    setStatus(LoginItem::status());
}

void LoginItemToggle::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    refresh();
}

// The checkbox has already changed when this runs, and on is its new state. If the call fails, the
// refresh() at the end puts the switch back to what the status says.
void LoginItemToggle::flip(bool on)
{
    try {
        if (on)
            LoginItem::registerItem();
        else
            LoginItem::unregisterItem();
        // Success is the only thing that clears an old error; refresh() leaves it, so the message
        // stays until a later click succeeds or replaces it.
        m_errorText.reset();
        if (m_onLog)
            m_onLog(on ? QStringLiteral("Login item registered.") : QStringLiteral("Login item unregistered."));
    } catch (const LoginItemError &error) {
        m_errorText = error.description();
        if (m_onLog)
            m_onLog(QStringLiteral("Login item %1 failed: %2")
                        .arg(on ? QStringLiteral("register") : QStringLiteral("unregister"), error.debugDescription()));
    }
    m_error->setText(m_errorText.value_or(QString()));
    m_error->setVisible(m_errorText.has_value());
    // The switch shows what the system now says, not what was asked for.
    refresh();
}

void LoginItemToggle::setStatus(LoginItem::Status status)
{
    m_status = status;
    // setChecked() would emit toggled when the state changes; blocking keeps updates from the
    // system silent.
    const QSignalBlocker quiet(m_switch);
    // RequiresApproval shows as unchecked plus the hint, while NotRegistered and NotFound show as
    // unchecked without it.
    m_switch->setChecked(status == LoginItem::Status::Enabled);
    m_hint->setVisible(status == LoginItem::Status::RequiresApproval);
}
