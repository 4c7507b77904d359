#pragma once

#include "OrvoUIKit/LoginItem.h"

#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;

// A diagnostic panel for launch at login: the status with a coloured dot and its explanation,
// Register, Unregister, Refresh, a way to the autostart entry, the result of the last action
// and where the application runs from. While shown it reads the status every 2 seconds and
// whenever the application becomes active.
class LoginItemPanel : public QWidget {
    Q_OBJECT

public:
    using LogCallback = std::function<void(const QString &)>;

    explicit LoginItemPanel(LogCallback onLog = {}, QWidget *parent = nullptr);

    LoginItem::Status status() const { return m_status; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    const std::optional<QString> &lastAction() const { return m_lastAction; }

    void refresh();

    // Tests poll faster; 2 seconds by default.
    void setPollInterval(std::chrono::milliseconds interval);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void fitWindow();
    void attempt(const QString &operation, const std::function<void()> &action);
    void setStatus(LoginItem::Status status);
    void updateResult();

    LogCallback m_onLog;
    LoginItem::Status m_status;
    std::optional<QString> m_lastError;
    std::optional<QString> m_lastAction;
    QTimer m_poll;

    QWidget *m_dot = nullptr;
    QLabel *m_statusName = nullptr;
    QLabel *m_explanation = nullptr;
    QPushButton *m_register = nullptr;
    QPushButton *m_unregister = nullptr;
    QLabel *m_actionLine = nullptr;
    QWidget *m_errorRow = nullptr;
    QLabel *m_errorText = nullptr;
};
