#pragma once

#include "FerrolinkKit/DiscoveredServer.h"

#include <QDialog>
#include <QTimer>

#include <functional>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStackedWidget;
class ServerDiscovery;
class SheetSpinner;
class SymbolLabel;

namespace Platform::DnsSd {
class Backend;
}

// The sheet listing SSH and SFTP servers found on the local network. It owns a fresh
// ServerDiscovery, browses while shown and stops when hidden. Picking a row (click, or Return)
// calls onPick once with that server and closes the sheet; "Cancel" closes it without a pick.
class ServerDiscoverySheet : public QDialog {
    Q_OBJECT
public:
    using PickAction = std::function<void(const DiscoveredServer &server)>;

    // backend: null for the system's avahi daemon.
    ServerDiscoverySheet(PickAction onPick, Platform::DnsSd::Backend *backend = nullptr, QWidget *parent = nullptr);
    ~ServerDiscoverySheet() override;

    ServerDiscovery *discovery() const { return m_discovery; }
    QListWidget *list() const { return m_list; }

    // The row's action.
    void pick(int row);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void refreshStatus();
    // Makes the sheet as tall as its texts need at its width, and no shorter after.
    void fitTexts();
    void refreshServers();

    PickAction m_onPick;
    ServerDiscovery *m_discovery = nullptr;
    bool m_picked = false;
    bool m_fitting = false;

    QWidget *m_statusBox = nullptr;
    SymbolLabel *m_statusTitle = nullptr;
    QLabel *m_statusDetail = nullptr;
    QPushButton *m_tryAgain = nullptr;
    SheetSpinner *m_headerSpinner = nullptr;
    QStackedWidget *m_stack = nullptr;
    QListWidget *m_list = nullptr;
    QWidget *m_emptyRow = nullptr;
    SheetSpinner *m_emptySpinner = nullptr;
    QLabel *m_emptyText = nullptr;
    // Turns the spinners of rows whose port is being knocked on.
    QTimer m_rowSpinTimer;
};
