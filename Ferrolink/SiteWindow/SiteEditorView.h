#pragma once

#include "Ferrolink/SiteWindow/SiteDetailController.h"
#include "FerrolinkKit/DiscoveredServer.h"
#include "FerrolinkKit/TransferSite.h"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <optional>

class QAbstractButton;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QToolButton;
class SecretField;
class ServerDiscoverySheet;
class SiteEditorModel;
class SheetNote;

namespace Platform::DnsSd {
class Backend;
}

// The sheet in which a site is created or edited: window-modal over its parent, opened with
// open(). "Cancel" (or closing it) changes nothing. "Save" removes the site's stored secrets when
// the secret field was cleared, then calls onSave with the edited site and the secret to store
// (none: leave the keyring alone) and closes; storing the secret and the site is onSave's work.
class SiteEditorView : public QDialog {
    Q_OBJECT
public:
    using SaveCallback = std::function<void(const TransferSite &site, std::optional<QString> newSecret)>;
    // What Save asks before saving this draft (the transfers it would end); none: save at once.
    using SaveCheck = std::function<std::optional<SiteDetailController::Confirmation>(const TransferSite &draft)>;
    // Asks the user for a private-key file, starting from the given path; none when cancelled.
    using KeyFileChooser = std::function<std::optional<QString>(QWidget *parent, const QString &current)>;

    SiteEditorView(const TransferSite &site, bool isNew, SaveCallback onSave, QWidget *parent = nullptr);
    ~SiteEditorView() override;

    SiteEditorModel *model() const { return m_model; }

    // The pick action of the nearby-servers sheet.
    void applyDiscoveredServer(const DiscoveredServer &server);

    // Seams for tests and screenshots: the key-file dialog (a QFileDialog by default), and the
    // DNS-SD backend of the nearby-servers sheet (the system's avahi by default).
    void setKeyFileChooser(KeyFileChooser chooser) { m_chooseKeyFile = std::move(chooser); }
    void setDiscoveryBackend(Platform::DnsSd::Backend *backend) { m_discoveryBackend = backend; }
    // Save asks what the check returns first; "Cancel" there goes back to the form unchanged.
    void setSaveCheck(SaveCheck check) { m_saveCheck = std::move(check); }
    // The nearby-servers sheet while it is open.
    ServerDiscoverySheet *discoverySheet() const;

    // Opens the nearby-servers sheet (the antenna button's action).
    void showDiscovery();

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void build();
    void refresh();
    // Soon: the footnotes styled for what they are drawn on, and the sheet as tall as its texts.
    void scheduleFit();
    void save();
    // Save without asking again.
    void saveNow();
    void chooseKeyFile();

    SiteEditorModel *m_model = nullptr;
    SaveCallback m_onSave;
    SaveCheck m_saveCheck;
    QPointer<QMessageBox> m_saveConfirmation;
    KeyFileChooser m_chooseKeyFile;
    Platform::DnsSd::Backend *m_discoveryBackend = nullptr;
    QPointer<ServerDiscoverySheet> m_discoverySheet;

    QLineEdit *m_name = nullptr;
    QComboBox *m_protocol = nullptr;
    SheetNote *m_protocolNote = nullptr;
    QLineEdit *m_host = nullptr;
    QToolButton *m_discover = nullptr;
    QLineEdit *m_port = nullptr;
    SheetNote *m_portNote = nullptr;
    QGroupBox *m_auth = nullptr;
    QLineEdit *m_username = nullptr;
    QWidget *m_methodRow = nullptr;
    QLabel *m_methodLabel = nullptr;
    QAbstractButton *m_methodPassword = nullptr;
    QAbstractButton *m_methodKey = nullptr;
    SheetNote *m_identityWarning = nullptr;
    QWidget *m_keyRow = nullptr;
    QLabel *m_keyLabel = nullptr;
    QLineEdit *m_keyPath = nullptr;
    SheetNote *m_keyFileNote = nullptr;
    QLabel *m_keyNote = nullptr;
    SecretField *m_passphrase = nullptr;
    SecretField *m_password = nullptr;
    QLabel *m_storedNote = nullptr;
    QLineEdit *m_remotePath = nullptr;
    QPushButton *m_saveButton = nullptr;
    bool m_fitPending = false;
};
