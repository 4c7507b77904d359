/*
 * Shows the login item's state and lets the user change it. refresh() reads LoginItem::status()
 * and hands it to setStatus(), which updates the dot, the texts and the enabled buttons. Register
 * and Unregister run through attempt(), which records either a result or an error, shows it with
 * updateResult() and then reads the status again, so the display follows the system and not the
 * click. A timer that runs between show and hide events repeats the read. Both update paths end in
 * fitWindow(), because each can change the height the rows need.
 */
#include "OrvoUIKit/LoginItemPanel/LoginItemPanel.h"

#include "OrvoUIKit/KitPalette.h"
#include "OrvoUIKit/LoginItemError.h"
#include "OrvoUIKit/SymbolLabel.h"

#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The filled 9 × 9 circle before the status name.
class StatusDot final : public QWidget {
public:
    explicit StatusDot(QWidget *parent)
        : QWidget(parent)
    {
        setFixedSize(9, 9);
    }

    // update() only schedules a repaint, so several calls in a row cost one. The panel's
    // constructor gets here through setStatus(), so the dot has a colour before it is first
    // painted.
    void setColor(const QColor &color)
    {
        m_color = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The default pen would draw a dark outline around the fill.
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_color);
        painter.drawEllipse(rect());
    }

private:
    QColor m_color;
};

} // namespace

// Builds the rows from top to bottom, connects them and applies the state last: setStatus() and
// updateResult() use the label and button pointers unchecked, so those widgets must exist first.
// The two paths and the location warning are read once here; refresh() does not touch them.
LoginItemPanel::LoginItemPanel(LogCallback onLog, QWidget *parent)
    : QWidget(parent)
    , m_onLog(std::move(onLog))
    , m_status(LoginItem::status())
{
    setMinimumWidth(460);
    auto *stack = new QVBoxLayout(this);
    stack->setSpacing(16);
    stack->setContentsMargins(20, 20, 20, 20);

    auto *heading = new QVBoxLayout;
    heading->setSpacing(4);
    auto *title = new QLabel(tr("Launch at Login"), this);
    title->setTextFormat(Qt::PlainText);
    title->setFont(KitPalette::headline(this));
    heading->addWidget(title);
    // Where the registration lives: the autostart entry.
    auto *service = new QLabel(LoginItem::entryPath(), this);
    // QLabel guesses the format by default and could render a path with markup-like characters as
    // rich text; plain text keeps it literal.
    service->setTextFormat(Qt::PlainText);
    service->setObjectName(QStringLiteral("entryPath"));
    service->setFont(KitPalette::caption(this));
    service->setTextInteractionFlags(Qt::TextSelectableByMouse);
    KitPalette::setTextColor(service, KitPalette::secondary(this));
    heading->addWidget(service);
    stack->addLayout(heading);

    auto *box = new QGroupBox(this);
    auto *boxLayout = new QVBoxLayout(box);
    auto *form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    auto *value = new QHBoxLayout;
    value->setSpacing(6);
    auto *dot = new StatusDot(box);
    dot->setObjectName(QStringLiteral("statusDot"));
    m_dot = dot;
    value->addWidget(dot, 0, Qt::AlignVCenter);
    m_statusName = new QLabel(box);
    m_statusName->setTextFormat(Qt::PlainText);
    m_statusName->setObjectName(QStringLiteral("statusName"));
    m_statusName->setFont(KitPalette::monospaced(this));
    m_statusName->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value->addWidget(m_statusName, 1);
    form->addRow(tr("Status"), value);
    boxLayout->addLayout(form);
    m_explanation = new QLabel(box);
    m_explanation->setTextFormat(Qt::PlainText);
    m_explanation->setObjectName(QStringLiteral("explanation"));
    m_explanation->setWordWrap(true);
    m_explanation->setFont(KitPalette::caption(this));
    m_explanation->setContentsMargins(0, 4, 0, 0);
    KitPalette::setTextColor(m_explanation, KitPalette::secondary(this));
    boxLayout->addWidget(m_explanation);
    stack->addWidget(box);

    auto *buttons = new QHBoxLayout;
    m_register = new QPushButton(tr("Register"), this);
    m_register->setObjectName(QStringLiteral("registerButton"));
    m_unregister = new QPushButton(tr("Unregister"), this);
    m_unregister->setObjectName(QStringLiteral("unregisterButton"));
    auto *refreshButton = new QPushButton(tr("Refresh"), this);
    refreshButton->setObjectName(QStringLiteral("refreshButton"));
    buttons->addWidget(m_register);
    buttons->addWidget(m_unregister);
    buttons->addStretch(1);
    buttons->addWidget(refreshButton);
    stack->addLayout(buttons);

    auto *settingsRow = new QHBoxLayout;
    auto *settings = new QPushButton(tr("Open Login Items in File Manager\u2026"), this);
    settings->setObjectName(QStringLiteral("settingsButton"));
    settingsRow->addWidget(settings);
    settingsRow->addStretch(1);
    stack->addLayout(settingsRow);

    m_actionLine = new QLabel(this);
    m_actionLine->setTextFormat(Qt::PlainText);
    m_actionLine->setObjectName(QStringLiteral("lastAction"));
    m_actionLine->setFont(KitPalette::caption(this));
    KitPalette::setTextColor(m_actionLine, KitPalette::secondary(this));
    stack->addWidget(m_actionLine);

    auto *errorRow = new SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), KitPalette::orange(), this);
    errorRow->setObjectName(QStringLiteral("lastError"));
    // The row holds both icon and text, so hiding it removes both, while the message itself is
    // changed through the inner label.
    m_errorRow = errorRow;
    m_errorText = errorRow->label();
    stack->addWidget(errorRow);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    stack->addWidget(divider);

    auto *location = new QVBoxLayout;
    location->setSpacing(4);
    auto *runningFrom = new QLabel(tr("Running from"), this);
    runningFrom->setTextFormat(Qt::PlainText);
    runningFrom->setFont(KitPalette::caption(this, true));
    location->addWidget(runningFrom);
    auto *path = new QLabel(LoginItem::bundlePath(), this);
    path->setTextFormat(Qt::PlainText);
    path->setObjectName(QStringLiteral("bundlePath"));
    path->setFont(KitPalette::monospaced(this, 0.85));
    path->setWordWrap(true);
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    location->addWidget(path);
    if (!LoginItem::isInApplicationsFolder()) {
        auto *warning = new SymbolLabel(
            QStringLiteral("info.circle"), KitPalette::orange(), this,
            QStringLiteral("Not in /usr or /opt \u2014 registration is unreliable from here. Install a build under /usr "
                           "or /opt and test there."));
        warning->setObjectName(QStringLiteral("locationWarning"));
        location->addWidget(warning);
    }
    stack->addLayout(location);
    stack->addStretch(1);

    connect(m_register, &QPushButton::clicked, this,
            [this] { attempt(QStringLiteral("register"), &LoginItem::registerItem); });
    connect(m_unregister, &QPushButton::clicked, this,
            [this] { attempt(QStringLiteral("unregister"), &LoginItem::unregisterItem); });
    connect(refreshButton, &QPushButton::clicked, this, &LoginItemPanel::refresh);
    // Only opens; what the user changes there shows through the polling.
    connect(settings, &QPushButton::clicked, this, [] { LoginItem::openSystemSettings(); });
    // The application object outlives the panel; passing this as context ends the connection when
    // the panel is destroyed. Unlike the timer, this also refreshes a hidden panel.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            refresh();
    });
    // Sets the interval only; showEvent() starts the timer.
    m_poll.setInterval(std::chrono::seconds(2));
    connect(&m_poll, &QTimer::timeout, this, &LoginItemPanel::refresh);

    setStatus(m_status);
    // No action has run yet, so both optionals are empty and this hides the result line and the
    // error row.
    updateResult();
}

void LoginItemPanel::refresh()
{
    setStatus(LoginItem::status());
}

// On a running timer the new interval restarts the countdown at once; on a stopped one it waits
// for the next showEvent().
void LoginItemPanel::setPollInterval(std::chrono::milliseconds interval)
{
    m_poll.setInterval(interval);
}

// Reads at once, since otherwise a panel shown again would display the status from before it was
// hidden until the first tick, 2 seconds later by default.
void LoginItemPanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    refresh();
    m_poll.start();
}

void LoginItemPanel::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_poll.stop();
}

// Setting one of m_lastError and m_lastAction clears the other, so after an attempt just one of
// the two lines is visible. Only LoginItemError is caught; any other exception leaves before
// updateResult() and refresh() run.
void LoginItemPanel::attempt(const QString &operation, const std::function<void()> &action)
{
    try {
        action();
        m_lastError.reset();
        m_lastAction = QStringLiteral("%1() returned without throwing.").arg(operation);
        if (m_onLog)
            m_onLog(QStringLiteral("Login item %1 succeeded.").arg(operation));
    } catch (const LoginItemError &error) {
        // The two-argument arg() fills both places in one pass, so a "%1" inside the description
        // is not replaced in turn. The label gets the user-facing sentence, the log below the
        // detailed form.
        m_lastError = QStringLiteral("%1() failed: %2").arg(operation, error.description());
        m_lastAction.reset();
        if (m_onLog)
            m_onLog(QStringLiteral("Login item %1 failed: %2").arg(operation, error.debugDescription()));
    }
    updateResult();
    // Runs after a failure too, because the status may differ from the one shown when the button
    // was pressed.
    refresh();
}

// The one place that changes the status after construction, so m_status and the widgets stay in
// step. It leaves the last result alone, which is why a poll does not wipe an error message.
void LoginItemPanel::setStatus(LoginItem::Status status)
{
    m_status = status;
    using LoginItem::Status;
    // The secondary colour is the default that NotRegistered keeps; the other three cases replace
    // it.
    QColor color = KitPalette::secondary(this);
    switch (status) {
    case Status::Enabled:
        color = KitPalette::green();
        break;
    case Status::RequiresApproval:
        color = KitPalette::orange();
        break;
    case Status::NotFound:
        color = KitPalette::red();
        break;
    case Status::NotRegistered:
        break;
    }
    // m_dot is a plain QWidget pointer because StatusDot is private to this source file. The cast
    // holds because the constructor stores nothing but a StatusDot there.
    static_cast<StatusDot *>(m_dot)->setColor(color);
    m_statusName->setText(LoginItem::statusName(status));
    const auto explanation = LoginItem::statusDescription(status);
    m_explanation->setText(explanation.value_or(QString()));
    // Without an explanation the label is hidden, not just emptied, so it takes no room in the
    // box.
    m_explanation->setVisible(explanation.has_value());
    // Enabled leaves only Unregister usable and NotRegistered only Register; RequiresApproval and
    // NotFound leave both usable.
    m_register->setEnabled(status != Status::Enabled);
    m_unregister->setEnabled(status != Status::NotRegistered);
    fitWindow();
}

void LoginItemPanel::updateResult()
{
    m_actionLine->setText(m_lastAction.value_or(QString()));
    m_actionLine->setVisible(m_lastAction.has_value());
    m_errorText->setText(m_lastError.value_or(QString()));
    m_errorRow->setVisible(m_lastError.has_value());
    fitWindow();
}

// Only grows the window and keeps its width. With 420 needed and a height of 380 it resizes to
// 420; with 380 needed and a height of 420 it does nothing, so a size chosen by the user is not
// cut back when a line disappears.
void LoginItemPanel::fitWindow()
{
    // A window that is only the panel grows when a line appears, instead of squeezing the rows
    // (wrapped lines need more height than the layout's minimum says).
    if (!isWindow() || !layout())
        return;
    // Applies pending text and visibility changes first, or the height below could be computed
    // from the old rows.
    layout()->activate();
    // Gives -1 when the layout has no width-dependent height; the comparison then fails and the
    // size stays.
    const int needed = heightForWidth(width());
    if (needed > height())
        resize(width(), needed);
}
