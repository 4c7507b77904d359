#pragma once

#include "OrvoUIKit/LoginItem.h"

#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;

// The compact form of launch at login: one switch, a hint when the user switched the item
// off, and the last error. Reads the status when shown and when the application becomes active.
class LoginItemToggle : public QWidget {
    Q_OBJECT

public:
    using LogCallback = std::function<void(const QString &)>;

    explicit LoginItemToggle(const QString &title, LogCallback onLog = {}, QWidget *parent = nullptr);

    LoginItem::Status status() const { return m_status; }
    const std::optional<QString> &errorText() const { return m_errorText; }

    void refresh();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void flip(bool on);
    void setStatus(LoginItem::Status status);

    LogCallback m_onLog;
    LoginItem::Status m_status;
    std::optional<QString> m_errorText;

    QCheckBox *m_switch = nullptr;
    QWidget *m_hint = nullptr;
    QLabel *m_error = nullptr;
};
